/*
 * Counts heap allocations per thread by defining malloc, calloc, realloc and the aligned
 * allocators, each bumping a thread-local counter before passing the call on to glibc's __libc_
 * functions. Start zeroes and arms the counter, and Stop disarms it and returns the total. free is
 * forwarded without being counted. With ALLOC_COUNTER_DISABLED none of the replacements is
 * compiled and Available reports false.
 */
#include "tests/support/alloc_counter.h"

#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

// Thread-local, so allocations made on other threads never reach a count started on this one.
thread_local bool t_counting = false;
thread_local uint64_t t_allocations = 0;

// Marked maybe_unused because with ALLOC_COUNTER_DISABLED no replacement is compiled to call it.
[[maybe_unused]] void Count() {
    if (t_counting) ++t_allocations;
}

}  // namespace

namespace alloc_counter {

#ifdef ALLOC_COUNTER_DISABLED
bool Available() { return false; }
#else
bool Available() { return true; }
#endif

void Start() {
    t_allocations = 0;
    t_counting = true;
}

uint64_t Stop() {
    t_counting = false;
    return t_allocations;
}

}  // namespace alloc_counter

#ifndef ALLOC_COUNTER_DISABLED
// operator new and std containers end up here too.
extern "C" {

void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}

void* realloc(void* pointer, size_t size) {
    Count();
    return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
    Count();
    *out = __libc_memalign(alignment, size);
    return *out != nullptr ? 0 : 12;  // ENOMEM
}

void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

void free(void* pointer) { __libc_free(pointer); }

}  // extern "C"
#endif
