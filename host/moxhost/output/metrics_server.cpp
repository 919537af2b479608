/*
 * Serves the plant's figures as a Prometheus page through civetweb. Start resolves the host,
 * builds civetweb's options and an Exposer with one FiguresCollectable; on each scrape, that
 * collectable fetches a snapshot from the source and turns it into metric families with Page, one
 * family after another. Serving holds the collectable, exposer and listener together, and its
 * destructor stops the exposer while knocking on its port. A second Start while serving is
 * refused.
 */
#include "host/moxhost/output/metrics_server.h"

#include <CivetServer.h>
#include <civetweb.h>
#include <fmt/core.h>
#include <netdb.h>
#include <prometheus/collectable.h>
#include <prometheus/exposer.h>
#include <prometheus/metric_family.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <exception>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "host/moxhost/polling/plant_poller.h"
#include "host/moxhost/polling/report_kinds.h"
#include "host/plant/register_read.h"

namespace moxhost {
namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;
using Labels = std::vector<ClientMetric::Label>;
using Clock = std::chrono::system_clock;

// The families of one page, filled one after the other.
class Page {
public:
    // Every Add goes into the family begun last, so Begin must come before a family's first Add,
    // and all of a family's samples must be added before the next Begin.
    void Begin(const char* name, const char* help, MetricType type) { families_.push_back({name, help, type, {}}); }

    // A Counter family sets the counter field, any other type the gauge field; histograms come
    // through the other Add.
    void Add(Labels labels, double value) {
        ClientMetric& sample = NewSample(std::move(labels));
        (families_.back().type == MetricType::Counter ? sample.counter.value : sample.gauge.value) = value;
    }

    void Add(Labels labels, const LatencyHistogram& latency) {
        ClientMetric::Histogram& histogram = NewSample(std::move(labels)).histogram;
        histogram.sample_count = latency.count();  // the serializer's +Inf bucket
        histogram.sample_sum = latency.sum_s;
        // Each bound's count adds to those below it: counts 2, 3 and 1 give buckets of 2, 5 and 6.
        uint64_t cumulative = 0;
        for (size_t i = 0; i < LatencyHistogram::kUpperBoundsS.size(); ++i) {
            cumulative += latency.counts[i];
            histogram.bucket.push_back({cumulative, LatencyHistogram::kUpperBoundsS[i]});
        }
    }

    // A family without samples says nothing: left out.
    std::vector<MetricFamily> Take() {
        // For instance, the last-good families while no point has yet been read well.
        std::erase_if(families_, [](const MetricFamily& family) { return family.metric.empty(); });
        // Moves the families out, so one Page serves one page only.
        return std::move(families_);
    }

private:
    // Appends to the last family. The returned reference is usable only until another sample is
    // added to that family's vector.
    ClientMetric& NewSample(Labels labels) {
        ClientMetric& sample = families_.back().metric.emplace_back();
        sample.label = std::move(labels);
        return sample;
    }

    std::vector<MetricFamily> families_;
};

// "no answer" as a label value: "no_answer".
std::string KindLabel(FailureKind kind) {
    std::string label = KindName(kind);
    // Other characters pass through unchanged; tolower is given an unsigned char, so bytes above
    // 127 are valid arguments.
    for (char& c : label) c = c == ' ' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return label;
}

// Every channel gets one line_state sample per entry here, 1 for the entry whose name equals the
// channel's line_state.
constexpr LineState kLineStates[] = {LineState::kAbsent, LineState::kOpen, LineState::kReopening};

// Each family is begun once and then filled for every channel, because a family's samples must
// follow its own Begin.
void AddChannels(const std::vector<ChannelFigures>& channels, Page* page) {
    page->Begin("moxhost_reads_total", "Reads on a channel, by result.", MetricType::Counter);
    for (const ChannelFigures& channel : channels) {
        page->Add({{"port", channel.port}, {"result", "ok"}}, channel.totals.succeeded);
        page->Add({{"port", channel.port}, {"result", "failed"}}, channel.totals.failed);
    }
    page->Begin("moxhost_read_failures_total", "Failed reads on a channel, by the kind of their last failed attempt.",
                MetricType::Counter);
    for (const ChannelFigures& channel : channels) {
        // Every kind has a sample on every channel, zero counts included, so a kind's series
        // exists before its first failure.
        for (int kind = 0; kind < kFailureKinds; ++kind) {
            page->Add({{"port", channel.port}, {"kind", KindLabel(static_cast<FailureKind>(kind))}},
                      channel.totals.failures[kind]);
        }
    }
    page->Begin("moxhost_late_answers_total", "Answers that came after their read had given up on them, discarded.",
                MetricType::Counter);
    for (const ChannelFigures& channel : channels) {
        page->Add({{"port", channel.port}}, channel.totals.late_answers.totals().discarded);
    }
    page->Begin("moxhost_port_reopens_total", "Tries to open a channel's port again after failed reads, by result.",
                MetricType::Counter);
    for (const ChannelFigures& channel : channels) {
        page->Add({{"port", channel.port}, {"result", "ok"}}, channel.totals.reopens);
        page->Add({{"port", channel.port}, {"result", "failed"}}, channel.totals.failed_reopens);
    }
    page->Begin("moxhost_line_state", "1 for the state a channel's line is in, 0 for the others.", MetricType::Gauge);
    for (const ChannelFigures& channel : channels) {
        for (LineState state : kLineStates) {
            const std::string_view name = LineStateName(state);
            // A line_state that matches none of the three names gives all zeros.
            page->Add({{"port", channel.port}, {"state", std::string(name)}}, name == channel.line_state ? 1 : 0);
        }
    }
}

// Seconds since the epoch as a double, with fractions of a second kept.
double UnixSeconds(Clock::time_point when) { return std::chrono::duration<double>(when.time_since_epoch()).count(); }

// Each point of each channel, labelled by both names.
template <typename AddPoint>
void ForEachPoint(const std::vector<ChannelFigures>& channels, AddPoint add) {
    for (const ChannelFigures& channel : channels) {
        // The labels reach add by value, so each call may extend or move its own copy.
        for (const PointFigures& point : channel.points) add(Labels{{"port", channel.port}, {"point", point.name}}, point);
    }
}

// The point families in order: info, read count, last good time, its age, value and duration
// histogram. The single now passed in serves every age on the page.
void AddPoints(const std::vector<ChannelFigures>& channels, Clock::time_point now, Page* page) {
    page->Begin("moxhost_point_info", "A point's address and unit; always 1.", MetricType::Gauge);
    ForEachPoint(channels, [&](Labels labels, const PointFigures& point) {
        labels.push_back({"address", point.address});
        labels.push_back({"unit", point.unit});
        page->Add(std::move(labels), 1);
    });
    page->Begin("moxhost_point_reads_total", "Reads of a point, good or failed.", MetricType::Counter);
    ForEachPoint(channels, [&](Labels labels, const PointFigures& point) { page->Add(std::move(labels), point.reads); });
    page->Begin("moxhost_point_last_good_read_timestamp_seconds", "When a point was last read well, in Unix time.",
                MetricType::Gauge);
    ForEachPoint(channels, [&](Labels labels, const PointFigures& point) {
        // A point never read well has no sample in this family or the next.
        if (point.last_good) page->Add(std::move(labels), UnixSeconds(*point.last_good));
    });
    page->Begin("moxhost_point_last_good_read_age_seconds", "How long ago a point was last read well.",
                MetricType::Gauge);
    ForEachPoint(channels, [&](Labels labels, const PointFigures& point) {
        if (point.last_good) {
            // Clamped at zero, so a last good read stamped after now, as a clock set back can
            // give, shows age 0 rather than a negative age.
            page->Add(std::move(labels), std::max(0.0, std::chrono::duration<double>(now - *point.last_good).count()));
        }
    });
    page->Begin("moxhost_point_value",
                "A point's current scaled value (index 0 to 2: the three numbers of a D point); "
                "no sample while its latest read failed or is too old.",
                MetricType::Gauge);
    // One sample per entry of scaled, labelled by its index, and none when scaled is empty; the
    // labels are copied for each index.
    ForEachPoint(channels, [&](const Labels& labels, const PointFigures& point) {
        for (size_t index = 0; index < point.scaled.size(); ++index) {
            Labels indexed = labels;
            indexed.push_back({"index", std::to_string(index)});
            page->Add(std::move(indexed), point.scaled[index]);
        }
    });
    page->Begin("moxhost_point_read_duration_seconds", "How long a point's good reads took.", MetricType::Histogram);
    ForEachPoint(channels, [&](Labels labels, const PointFigures& point) { page->Add(std::move(labels), point.latency); });
}

// The exceptions the gateway answers with are always on the page, from 0.
constexpr plant::ModbusException kGatewayExceptions[] = {
    plant::ModbusException::kIllegalFunction, plant::ModbusException::kIllegalDataAddress,
    plant::ModbusException::kIllegalDataValue, plant::ModbusException::kTargetFailed};

bool IsGatewayException(size_t code) {
    return std::ranges::any_of(kGatewayExceptions,
                               [code](plant::ModbusException known) { return static_cast<size_t>(known) == code; });
}

void AddGateway(const GatewayFigures& gateway, Page* page) {
    const struct {
        const char* name;
        const char* help;
        MetricType type;
        uint64_t value;
    } plain[] = {
        {"moxhost_gateway_clients", "Modbus TCP clients connected now.", MetricType::Gauge, gateway.clients},
        {"moxhost_gateway_connections_accepted_total", "Modbus TCP connections accepted.", MetricType::Counter,
         gateway.accepted},
        {"moxhost_gateway_connections_refused_total", "Modbus TCP connections refused, over the client limit.",
         MetricType::Counter, gateway.refused},
        {"moxhost_gateway_connections_dropped_total", "Modbus TCP connections dropped for a malformed frame.",
         MetricType::Counter, gateway.dropped},
        {"moxhost_gateway_requests_total", "Modbus requests answered, exceptions included.", MetricType::Counter,
         gateway.requests},
    };
    // Each of these figures is its own family with one unlabelled sample.
    for (const auto& figure : plain) {
        page->Begin(figure.name, figure.help, figure.type);
        page->Add({}, figure.value);
    }
    page->Begin("moxhost_gateway_exceptions_total", "Modbus requests answered with an exception, by its code.",
                MetricType::Counter);
    for (size_t code = 0; code < gateway.exceptions_by_code.size(); ++code) {
        // A code appears when it has been counted or is one of the four, so those four show 0
        // before any such answer; code 2 prints as 0x02.
        if (gateway.exceptions_by_code[code] != 0 || IsGatewayException(code)) {
            page->Add({{"code", fmt::format("0x{:02X}", code)}}, gateway.exceptions_by_code[code]);
        }
    }
}

// The page's order is uptime, reloads, the channel families, the point families, and then the
// gateway's, which appear only when the figures carry a gateway.
std::vector<MetricFamily> MetricsPage(const PlantFigures& figures, Clock::time_point now) {
    Page page;
    page.Begin("moxhost_uptime_seconds", "Seconds since polling started.", MetricType::Gauge);
    page.Add({}, figures.seconds);
    page.Begin("moxhost_reloads_total", "Reloads of the plant file, by result.", MetricType::Counter);
    page.Add({{"result", "ok"}}, figures.reloads);
    page.Add({{"result", "refused"}}, figures.refused_reloads);
    AddChannels(figures.channels, &page);
    AddPoints(figures.channels, now, &page);
    if (figures.gateway) AddGateway(*figures.gateway, &page);
    return page.Take();
}

// civetweb's threads have the stack it was built with (100 KB in Debian's),
// less than one channel's PortTotals, so the snapshot is taken and read on a
// thread of the ordinary size.
class FiguresCollectable : public prometheus::Collectable {
public:
    explicit FiguresCollectable(const MetricsServer::Source& source) : source_(source) {}

    std::vector<MetricFamily> Collect() const override {
        // The lock makes concurrent scrapes take turns. The lambda writes page by reference, and
        // the join ends before page is returned.
        std::lock_guard<std::mutex> one_at_a_time(lock_);
        std::vector<MetricFamily> page;
        std::thread([&] {
            // An exception escaping a std::thread's function would end the program, so it is
            // caught inside, and the page stays empty.
            try {
                page = MetricsPage(source_(), Clock::now());
            } catch (const std::exception&) {
                // A page without the plant rather than an exception through civetweb's C code.
            }
        }).join();
        return page;
    }

private:
    const MetricsServer::Source& source_;  // the server's: it outlives the exposer that calls here
    mutable std::mutex lock_;
};

// civetweb tells why it cannot listen only through its log, on the thread
// that starts it: Start takes the first line, and the rest goes nowhere.
thread_local std::string* civetweb_says = nullptr;

int TakeCivetwebLog(const mg_connection* /*connection*/, const char* message) {
    // Only the first message is kept, and only while Start has set civetweb_says on this thread.
    // Returning 1 keeps civetweb from writing the message itself.
    if (civetweb_says != nullptr && civetweb_says->empty()) *civetweb_says = message;
    return 1;
}

// Where the page is served, the host resolved here: a clear error for a
// name that does not resolve, and nothing of the name (a comma, a suffix)
// taken by civetweb as syntax.
class Listener {
public:
    bool Resolve(const std::string& host, std::string* error) {
        const bool ipv6 = mg_check_feature(MG_FEATURES_IPV6) != 0;
        // A host with a colon is taken as IPv6 and refused before any lookup when civetweb lacks
        // IPv6.
        if (!ipv6 && host.find(':') != std::string::npos) {
            *error = fmt::format("'{}' is IPv6, which this moxhost's web server (civetweb) was built without; "
                                 "give an IPv4 address such as 127.0.0.1",
                                 host);
            return false;
        }
        addrinfo hints{};
        // Without IPv6, only IPv4 addresses are asked for, so a name such as localhost cannot
        // resolve to ::1.
        hints.ai_family = ipv6 ? AF_UNSPEC : AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        int failure = getaddrinfo(host.c_str(), nullptr, &hints, &found);
        if (failure == 0) {
            std::memcpy(&address_, found->ai_addr, found->ai_addrlen);
            size_ = found->ai_addrlen;
            failure = getnameinfo(found->ai_addr, found->ai_addrlen, numeric_, sizeof numeric_, nullptr, 0,
                                  NI_NUMERICHOST);
            freeaddrinfo(found);
        }
        // failure holds the code of whichever call failed, getaddrinfo or getnameinfo, and
        // gai_strerror reads both.
        if (failure != 0) *error = fmt::format("cannot resolve '{}': {}", host, gai_strerror(failure));
        return failure == 0;
    }

    // civetweb's "listening_ports": "127.0.0.1:9100", "[::1]:9100".
    std::string Spec(uint16_t port) const {
        return address_.ss_family == AF_INET6 ? fmt::format("[{}]:{}", numeric_, port)
                                              : fmt::format("{}:{}", numeric_, port);
    }

    // A connection that comes and goes at once (to this machine's loopback
    // when serving on every address).
    void Knock(uint16_t port) const {
        // A copy, so the resolved address stays as it was for the next knock.
        sockaddr_storage at = address_;
        if (at.ss_family == AF_INET6) {
            auto& v6 = reinterpret_cast<sockaddr_in6&>(at);
            v6.sin6_port = htons(port);
            if (IN6_IS_ADDR_UNSPECIFIED(&v6.sin6_addr)) v6.sin6_addr = in6addr_loopback;
        } else {
            auto& v4 = reinterpret_cast<sockaddr_in&>(at);
            v4.sin_port = htons(port);
            // A wildcard address is swapped for loopback as the place to connect.
            if (v4.sin_addr.s_addr == htonl(INADDR_ANY)) v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        }
        const int fd = socket(at.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A socket that cannot be made means no knock this round; the destructor's loop tries
        // again 10 ms later.
        if (fd < 0) return;
        (void)connect(fd, reinterpret_cast<const sockaddr*>(&at), size_);  // refused once civetweb has closed
        close(fd);
    }

private:
    sockaddr_storage address_{};
    socklen_t size_ = 0;
    char numeric_[NI_MAXHOST] = {};
};

}  // namespace

struct MetricsServer::Serving {
    std::shared_ptr<FiguresCollectable> collectable;
    std::unique_ptr<prometheus::Exposer> exposer;  // after the collectable: stopped before it goes
    Listener listener;
    // The port civetweb reports, which port() and the already-served message give back.
    uint16_t port = 0;

    // civetweb's listener looks at its stop flag between waits of up to 2 s;
    // knocking while it stops ends the wait, so that serve stops at once.
    ~Serving() {
        // A Serving whose exposer was never made has nothing to stop.
        if (!exposer) return;
        std::atomic<bool> stopped{false};
        // Knocks until the exposer's reset has returned; stopped is set only after it, so the
        // knocks cover the whole shutdown.
        std::thread knocker([&] {
            while (!stopped) {
                listener.Knock(port);
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        exposer.reset();
        stopped = true;
        knocker.join();
    }
};

// The metrics page can always be served in this build.
bool MetricsServer::Available() { return true; }

MetricsServer::MetricsServer(Source source) : source_(std::move(source)) {}

MetricsServer::~MetricsServer() = default;

bool MetricsServer::Start(const std::string& host, uint16_t port, std::string* error) {
    if (serving_) {
        *error = fmt::format("the metrics page is already served on port {}", serving_->port);
        return false;
    }
    // Built aside and moved into serving_ only at the end, so any failure leaves the server not
    // serving and free to Start again.
    auto serving = std::make_unique<Serving>();
    if (!serving->listener.Resolve(host, error)) return false;

    CivetCallbacks callbacks;
    callbacks.log_message = TakeCivetwebLog;
    // Two threads, so a scraper that stalls leaves one free; one that never
    // finishes its request is let go after 10 s, Prometheus's own scrape time-out.
    const std::vector<std::string> options{"listening_ports", serving->listener.Spec(port), "num_threads", "2",
                                           "request_timeout_ms", "10000"};
    // The collectable keeps a reference to the server's own source_ and calls it on each scrape.
    serving->collectable = std::make_shared<FiguresCollectable>(source_);
    std::string says;
    // Set only around the exposer's construction, and only on this thread, so log lines civetweb
    // raises later from its own threads find it null. It is cleared on both paths because it
    // points at the local says.
    civetweb_says = &says;
    try {
        serving->exposer = std::make_unique<prometheus::Exposer>(options, &callbacks);
    } catch (const std::exception& failure) {
        civetweb_says = nullptr;
        *error = says.empty() ? failure.what() : says;
        return false;
    }
    civetweb_says = nullptr;
    // Registered once the exposer exists; Serving also keeps its own shared_ptr to the
    // collectable.
    serving->exposer->RegisterCollectable(serving->collectable);
    const std::vector<int> ports = serving->exposer->GetListeningPorts();
    // The port civetweb actually listens on, which differs from the one asked for when that was 0;
    // the asked port is kept if civetweb reports none.
    serving->port = ports.empty() ? port : static_cast<uint16_t>(ports.front());
    serving_ = std::move(serving);
    return true;
}

// 0 while nothing is served.
uint16_t MetricsServer::port() const { return serving_ ? serving_->port : 0; }

}  // namespace moxhost
