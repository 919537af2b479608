// A Prometheus metrics page as a test reads it: one sample's value, and
// promtool's verdict on the whole page.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "host/support/spawn.h"

namespace kenelec::testing {

// The value of the sample whose name and labels are exactly `series`
// ("moxhost_reads_total{port=\"A\",result=\"ok\"}").
inline std::optional<double> Sample(const std::string& page, const std::string& series) {
    const std::string line = "\n" + series + " ";
    const size_t at = ("\n" + page).find(line);
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(page.c_str() + at + line.size() - 1, nullptr);
}

// promtool's exit code and what it said, for `page` on its standard input.
inline host::Finished Promtool(const std::string& promtool, const std::string& page) {
    char path[] = "/tmp/metrics-page-XXXXXX";
    const int fd = mkstemp(path);
    if (fd >= 0) close(fd);
    std::ofstream(path) << page;
    host::SpawnOptions options;
    options.input = host::Redirect::File(path);
    options.built_program = false;
    host::Finished run = host::Run({promtool, "check", "metrics"}, options);
    unlink(path);
    return run;
}

}  // namespace kenelec::testing
