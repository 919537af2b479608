// The korvex stand-in's reports, as tools and tests take them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kenelec::host {

enum class ReportsOf { kAnyThread, kThisThread };

// Reports the stand-in holds, oldest first; taking them removes them. With
// several channels on several threads, each takes its own.
std::vector<std::string> TakeReports(ReportsOf whose = ReportsOf::kAnyThread);

// While it lives, every report also goes to `hear`, at once and on the thread
// that raised it (inside the driver's request). Several may listen at once.
class ReportListener {
public:
    explicit ReportListener(std::function<void(std::string_view text)> hear);
    ~ReportListener();
    ReportListener(const ReportListener&) = delete;
    ReportListener& operator=(const ReportListener&) = delete;

private:
    std::function<void(std::string_view)> hear_;
};

}  // namespace kenelec::host
