// Opcodes 3 and 4: PLC address texts checked and decoded into an AddressBlock.
#pragma once

#include "kenelec/mox.h"

namespace kenelec {

ResultCode ParseMoxAddress(MoxRequest* request);
ResultCode ParseMoxBitAddress(MoxRequest* request);

}  // namespace kenelec
