// What the gateway serves at one moment: a plant, its register map and
// where each point's latest outcome is kept. A reload builds a new one and
// the gateway swaps it in whole, so a request is answered from one map and
// one plant, never half of each.
#pragma once

#include <memory>
#include <vector>

#include "host/plant/plant.h"
#include "host/plant/read_outcome.h"
#include "host/plant/register_map.h"
#include "host/plant/value_cache.h"

namespace plant {

class ServedPlant {
public:
    // One cache per channel, in the plant's channel order, each indexed by
    // the point's place in its channel: the caches of channels that a reload
    // kept polling go into the next ServedPlant unchanged.
    ServedPlant(std::shared_ptr<const Plant> plant, std::vector<std::shared_ptr<const ValueCache>> channel_caches);
    // One cache for the whole plant, indexed by PointId.
    ServedPlant(std::shared_ptr<const Plant> plant, std::shared_ptr<const ValueCache> cache);

    const Plant& plant() const { return *plant_; }
    const RegisterMap& map() const { return map_; }
    ReadOutcome Load(PointId point) const;

private:
    struct Slot {
        const ValueCache* cache;
        PointId index;
    };

    std::shared_ptr<const Plant> plant_;
    RegisterMap map_;
    std::vector<std::shared_ptr<const ValueCache>> caches_;  // kept alive while served
    std::vector<Slot> slots_;                               // by PointId
};

// A plant, map and cache that the caller keeps alive, served as they are.
std::shared_ptr<const ServedPlant> ServeAsIs(const Plant& plant, const ValueCache& cache);

}  // namespace plant
