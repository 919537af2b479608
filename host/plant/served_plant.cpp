/*
 * Binds a plant, its register map and the caches holding each point's latest outcome into one
 * object, and gives each PointId a slot that names a cache and an index in it. With per-channel
 * caches, a channel's points are numbered from 0 in that channel's cache, starting from the
 * channel's first_point. With one shared cache, the index is the PointId itself. Load just follows
 * the slot. ServeAsIs wraps objects the caller owns without taking ownership of them.
 */
#include "host/plant/served_plant.h"

namespace plant {

// map_ is built from *plant_ in the initializer list, which works only because plant_ is declared
// before map_; reordering the members would dereference an empty pointer.
ServedPlant::ServedPlant(std::shared_ptr<const Plant> plant,
                         std::vector<std::shared_ptr<const ValueCache>> channel_caches)
    : plant_(std::move(plant)), map_(*plant_), caches_(std::move(channel_caches)) {
    // Slots are sized first and filled with .at(), so a channel whose points run past the plant's
    // points, or that has no cache, throws std::out_of_range.
    slots_.resize(plant_->points.size());
    for (size_t channel = 0; channel < plant_->channels.size(); ++channel) {
        const Channel& config = plant_->channels[channel];
        for (PointId index = 0; index < config.point_count; ++index) {
            slots_.at(config.first_point + index) = {caches_.at(channel).get(), index};
        }
    }
}

// In the single-cache form, each point's slot index is its own PointId.
ServedPlant::ServedPlant(std::shared_ptr<const Plant> plant, std::shared_ptr<const ValueCache> cache)
    : plant_(std::move(plant)), map_(*plant_), caches_{std::move(cache)} {
    slots_.reserve(plant_->points.size());
    for (PointId point = 0; point < plant_->points.size(); ++point) slots_.push_back({caches_.front().get(), point});
}

// There is no bounds check, so `point` must be below plant().points.size().
ReadOutcome ServedPlant::Load(PointId point) const {
    const Slot& slot = slots_[point];
    return slot.cache->Load(slot.index);
}

// The aliasing constructor with an empty owner gives a non-null pointer that deletes nothing when
// the last copy goes.
std::shared_ptr<const ServedPlant> ServeAsIs(const Plant& plant, const ValueCache& cache) {
    // Aliasing pointers that own nothing: the caller keeps both alive.
    return std::make_shared<const ServedPlant>(std::shared_ptr<const Plant>(std::shared_ptr<void>(), &plant),
                                               std::shared_ptr<const ValueCache>(std::shared_ptr<void>(), &cache));
}

}  // namespace plant
