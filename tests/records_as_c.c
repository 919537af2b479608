/* The shared records must stay usable from C. */
#include "kenelec/korvex.h"
#include "kenelec/mox.h"

int records_as_c_size(void) { return (int)(sizeof(ChannelRecord) + sizeof(MoxRequest)); }
