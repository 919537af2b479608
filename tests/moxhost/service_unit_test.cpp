// The systemd unit as cmake --install writes it: ExecStart names the moxhost
// installed beside it, and systemd-analyze finds nothing wrong with the unit
// (it also checks that ExecStart's program is there). No running systemd needed.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/support/spawn.h"

namespace {

using kenelec::host::Finished;
using kenelec::host::Run;
using kenelec::host::SpawnOptions;

Finished RunSystem(const std::vector<std::string>& argv) {
    SpawnOptions options;
    options.built_program = false;
    options.deadline = std::chrono::seconds(120);
    return Run(argv, options);
}

class InstallPrefix {
public:
    InstallPrefix() {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/kenelec-unit.XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~InstallPrefix() {
        std::error_code ignored;
        if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string Slurp(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ServiceUnit, TheInstalledUnitStartsTheInstalledMoxhostAndVerifies) {
    if (std::string(SYSTEMD_ANALYZE_PATH).empty()) {
        GTEST_SKIP() << "systemd-analyze is not installed (tools/install-deps installs systemd)";
    }
    const InstallPrefix prefix;
    ASSERT_FALSE(prefix.path().empty());
    const Finished install = RunSystem({CMAKE_COMMAND_PATH, "--install", BUILD_DIR, "--prefix", prefix.path()});
    ASSERT_EQ(install.status.code, 0) << install.out << install.err;
    const std::string unit = prefix.path() + "/" INSTALL_DATADIR "/kenelec/systemd/moxhost-serve.service";
    const std::string text = Slurp(unit);
    EXPECT_NE(text.find("\nExecStart=" + prefix.path() + "/" INSTALL_BINDIR
                        "/moxhost serve --plant /etc/kenelec/plant.json\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos) << "left as it was";

    const Finished verify = RunSystem({SYSTEMD_ANALYZE_PATH, "verify", unit});
    EXPECT_EQ(verify.status.code, 0) << verify.out << verify.err;
    // Unknown keys and bad values are only warned about, each naming the file.
    EXPECT_EQ(verify.out.find("moxhost-serve.service"), std::string::npos) << verify.out;
    EXPECT_EQ(verify.err.find("moxhost-serve.service"), std::string::npos) << verify.err;
}

}  // namespace
