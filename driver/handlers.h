// Request handlers of the opcode table. Each takes the host's request and
// answers a ResultCode; MoxMain has checked the pointers the handler reads.
#pragma once

#include "kenelec/mox.h"

namespace kenelec {

using MoxHandler = ResultCode (*)(MoxRequest* request);

ResultCode RejectMoxRequest(MoxRequest* request);
ResultCode DescribeMoxDriver(MoxRequest* request);

// Channel lifecycle: opcodes 1, 2, 11, 12, 13 and 15.
ResultCode OpenMoxChannel(MoxRequest* request);
ResultCode FlushMoxInput(MoxRequest* request);
ResultCode CloseMoxPort(MoxRequest* request);
ResultCode ReopenMoxPort(MoxRequest* request);
ResultCode ChangeMoxParams(MoxRequest* request);

// Address texts: opcodes 3 (word) and 4 (bit).
ResultCode ParseMoxAddress(MoxRequest* request);
ResultCode ParseMoxBitAddress(MoxRequest* request);

// Reads: opcodes 5 ("S" and "C" only) and 6 (any type).
ResultCode ReadMoxSC(MoxRequest* request);
ResultCode ReadMoxAny(MoxRequest* request);

}  // namespace kenelec
