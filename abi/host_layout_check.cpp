// Compiled into every build: where pointers are 4 bytes wide, as in the
// host's own process, each record's size and field offsets must be the
// host's, or the build stops here naming the field.
#include "abi/host_layout.h"

#if UINTPTR_MAX == 0xFFFFFFFFu
#define KENELEC_CHECK_SIZE(type, host_size, pointers) \
    static_assert(sizeof(type) == host_size, #type " must be " #host_size " bytes, as in the host's records");
#define KENELEC_CHECK_OFFSET(type, field, host_offset)   \
    static_assert(offsetof(type, field) == host_offset, \
                  #type "." #field " must start at byte " #host_offset ", as in the host's records");
KENELEC_HOST_LAYOUT(KENELEC_CHECK_SIZE, KENELEC_CHECK_OFFSET)
#endif
