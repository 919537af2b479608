// Counts heap allocations made on the calling thread while counting is on.
// Linked into a test or benchmark binary, it replaces malloc and friends for
// the whole process, shared libraries included.
#pragma once

#include <cstdint>

namespace alloc_counter {

// False in builds whose runtime owns malloc (the sanitizers).
bool Available();

void Start();          // resets and starts counting on this thread
uint64_t Stop();       // stops, returns the allocations seen

class Scope {
public:
    Scope() { Start(); }
    ~Scope() { Stop(); }
};

}  // namespace alloc_counter
