/*
 * Keeps each open port in a fixed table of slots, reached through a handle whose low 8 bits hold
 * the slot number plus one and whose upper 24 bits hold the slot's generation. A claimer moves a
 * slot from free to claiming by compare-and-swap, fills its fields, then publishes the handle;
 * lookups accept the slot only while it still holds that exact handle, so a released or reused
 * slot turns an old handle away. Release goes back through the claiming state to free.
 */
#include "serial/posix/handle_table.h"

#include <atomic>

namespace kenelec::posix {
namespace {

constexpr uint32_t kSlotBits = 8;
constexpr uint32_t kSlotMask = (1u << kSlotBits) - 1;
constexpr uint32_t kGenerationMask = 0x00FFFFFFu;
constexpr uint32_t kFree = 0;
constexpr uint32_t kClaiming = 1;  // never a valid handle: slot bits 1, generation 0

static_assert(kPortSlots < kSlotMask, "slot numbers must fit their bits");

// A cache line or more per slot: channels on different threads write their
// own read-ahead without taking each other's line.
struct alignas(64) PortSlot {
    std::atomic<uint32_t> handle{kFree};  // kFree, kClaiming or the live handle
    std::atomic<int> fd{-1};
    std::atomic<uint32_t> read_timeout_ms{0};
    std::atomic<bool> null_device{false};
    uint32_t generation = 0;  // written only by the slot's claimer
    ReadAhead read_ahead;     // used only by the handle's owner, between claim and release
};

PortSlot g_slots[kPortSlots];
std::atomic<uint32_t> g_next_slot{0};

PortSlot* LiveSlot(ComHandle handle) {
    // Handle 0 gives index 0xFFFFFFFF and kComInvalidHandle gives 254, both at or beyond
    // kPortSlots by the static_assert, so neither finds a slot.
    const uint32_t index = (handle & kSlotMask) - 1;
    if (index >= kPortSlots) return nullptr;
    PortSlot& slot = g_slots[index];
    return slot.handle.load(std::memory_order_acquire) == handle ? &slot : nullptr;
}

ComHandle MakeHandle(uint32_t index, uint32_t generation) {
    // Index 2 at generation 3 gives (3 << 8) | 3 = 771.
    return (generation & kGenerationMask) << kSlotBits | (index + 1);
}

}  // namespace

ComHandle ClaimPortSlot(int fd, bool null_device) {
    for (uint32_t tries = 0; tries < kPortSlots; ++tries) {
        // Slots are tried round-robin from a shared counter; after kPortSlots tries without
        // winning a free one the claim returns 0.
        const uint32_t index = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kPortSlots;
        PortSlot& slot = g_slots[index];
        uint32_t expected = kFree;
        if (!slot.handle.compare_exchange_strong(expected, kClaiming, std::memory_order_acquire)) {
            continue;
        }
        // Generations run 1..2^24-1, so no live handle equals kClaiming.
        slot.generation = (slot.generation % kGenerationMask) + 1;
        slot.fd.store(fd, std::memory_order_relaxed);
        slot.read_timeout_ms.store(kComDefaultReadTimeoutMs, std::memory_order_relaxed);
        slot.null_device.store(null_device, std::memory_order_relaxed);
        slot.read_ahead.Clear();
        const ComHandle handle = MakeHandle(index, slot.generation);
        // Published last, after the relaxed stores above, so a thread whose acquire load sees this
        // handle also sees the slot's fields.
        slot.handle.store(handle, std::memory_order_release);
        return handle;
    }
    return 0;
}

int PortDescriptor(ComHandle handle) {
    PortSlot* slot = LiveSlot(handle);
    return slot != nullptr ? slot->fd.load(std::memory_order_relaxed) : -1;
}

bool PortIsNullDevice(ComHandle handle) {
    PortSlot* slot = LiveSlot(handle);
    return slot != nullptr && slot->null_device.load(std::memory_order_relaxed);
}

ReadAhead* PortReadAhead(ComHandle handle) {
    PortSlot* slot = LiveSlot(handle);
    return slot != nullptr ? &slot->read_ahead : nullptr;
}

bool PortReadTimeout(ComHandle handle, uint32_t* timeout_ms) {
    PortSlot* slot = LiveSlot(handle);
    if (slot == nullptr) return false;
    *timeout_ms = slot->read_timeout_ms.load(std::memory_order_relaxed);
    return true;
}

bool SetPortReadTimeout(ComHandle handle, uint32_t timeout_ms) {
    PortSlot* slot = LiveSlot(handle);
    if (slot == nullptr) return false;
    slot->read_timeout_ms.store(timeout_ms, std::memory_order_relaxed);
    return true;
}

int ReleasePortSlot(ComHandle handle) {
    PortSlot* slot = LiveSlot(handle);
    if (slot == nullptr) return -1;
    uint32_t expected = handle;
    // Moving to claiming before taking fd lets only one of two racing releases win and makes
    // lookups with this handle fail at once.
    if (!slot->handle.compare_exchange_strong(expected, kClaiming, std::memory_order_acq_rel)) {
        return -1;  // another thread released it first
    }
    const int fd = slot->fd.exchange(-1, std::memory_order_relaxed);
    slot->read_ahead.Clear();
    slot->handle.store(kFree, std::memory_order_release);
    return fd;
}

}  // namespace kenelec::posix
