// Request handlers of the opcode table. Each takes the host's request and
// answers a ResultCode; MoxMain has checked the pointers the handler reads.
#pragma once

#include "kenelec/mox.h"
#include "protocol/address.h"
#include "protocol/read_transaction.h"

namespace kenelec {

using MoxHandler = ResultCode (*)(MoxRequest* request);

ResultCode RejectMoxRequest(MoxRequest* request);
ResultCode DescribeMoxDriver(MoxRequest* request);

ResultCode OpenMoxChannel(MoxRequest* request);
ResultCode FlushMoxInput(MoxRequest* request);
ResultCode CloseMoxPort(MoxRequest* request);
ResultCode ReopenMoxPort(MoxRequest* request);
ResultCode ChangeMoxParams(MoxRequest* request);

}  // namespace kenelec
