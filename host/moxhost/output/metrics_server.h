// The plant's figures as a Prometheus metrics page: GET /metrics on a port
// of its own, beside the Modbus gateway. Each scrape takes one snapshot, so
// the counts on a page agree with each other and with the poll summary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/moxhost/polling/plant_figures.h"

namespace moxhost {

class MetricsServer {
public:
    // Called once per scrape on one of the server's threads, never twice at
    // once; it must stay callable until the server is destroyed.
    using Source = std::function<PlantFigures()>;

    // False in a moxhost built without prometheus-cpp: Start always fails.
    static bool Available();

    explicit MetricsServer(Source source);
    ~MetricsServer();  // stops serving; a scrape under way is finished first
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    // Serves GET /metrics on host:port (port 0: any free port); false with
    // the reason ("cannot bind to 127.0.0.1:9100: 98 (Address already in use)").
    bool Start(const std::string& host, uint16_t port, std::string* error);
    uint16_t port() const;  // the bound port; 0 before Start succeeds

private:
    struct Serving;
    Source source_;
    std::unique_ptr<Serving> serving_;
};

}  // namespace moxhost
