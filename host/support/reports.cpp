#include "host/support/reports.h"

#include "host/korvex/korvex_reports.h"

namespace kenelec::host {

std::vector<std::string> TakeReports(ReportsOf whose) {
    const auto take = whose == ReportsOf::kThisThread ? korvex_take_own_report : korvex_take_report;
    std::vector<std::string> reports;
    char text[KORVEX_REPORT_SIZE];
    while (take(text, sizeof text, nullptr) >= 0) reports.emplace_back(text);
    return reports;
}

ReportListener::ReportListener(std::function<void(std::string_view)> hear) : hear_(std::move(hear)) {
    korvex_set_report_callback(
        [](void* context, int32_t, const char* text) {
            (*static_cast<std::function<void(std::string_view)>*>(context))(text);
        },
        &hear_);
}

ReportListener::~ReportListener() { korvex_set_report_callback(nullptr, nullptr); }

}  // namespace kenelec::host
