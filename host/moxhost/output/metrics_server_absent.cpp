// moxhost built without prometheus-cpp (the i386 build): no metrics page,
// and a Start that says why.
#include "host/moxhost/output/metrics_server.h"

namespace moxhost {

struct MetricsServer::Serving {};

bool MetricsServer::Available() { return false; }

MetricsServer::MetricsServer(Source source) : source_(std::move(source)) {}

MetricsServer::~MetricsServer() = default;

bool MetricsServer::Start(const std::string& /*host*/, uint16_t /*port*/, std::string* error) {
    *error = "this moxhost was built without metrics (prometheus-cpp)";
    return false;
}

uint16_t MetricsServer::port() const { return 0; }

}  // namespace moxhost
