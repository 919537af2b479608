// A pseudo-terminal for serial tests: the test holds the master side, the
// code under test opens the slave through a short name in a private port
// directory (KENELEC_PORT_DIR).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "kenelec/port_dir.h"

namespace kenelec::testing {

// A private port directory under $TMPDIR (or /tmp) that KENELEC_PORT_DIR
// points at while it lives; whatever links were put in it must be gone
// before it is.
class PortDir {
public:
    PortDir() {
        const char* tmp = getenv("TMPDIR");
        std::string dir = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/kenelec-test.XXXXXX";
        if (mkdtemp(dir.data()) == nullptr) return;
        path_ = dir;
        setenv(KENELEC_PORT_DIR_VARIABLE, path_.c_str(), 1);
    }
    ~PortDir() {
        if (!path_.empty()) rmdir(path_.c_str());
    }
    PortDir(const PortDir&) = delete;
    PortDir& operator=(const PortDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class PtyPair {
public:
    PtyPair() {
        termios raw{};
        cfmakeraw(&raw);
        if (!dir_.ok() || openpty(&master_, &slave_, nullptr, &raw, nullptr) != 0) return;
        slave_path_ = ttyname(slave_);
        link_ = dir_.path() + "/" + kName;
        symlink(slave_path_.c_str(), link_.c_str());
    }
    ~PtyPair() {
        CloseMaster();
        if (slave_ >= 0) close(slave_);
        unlink(link_.c_str());
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master_ >= 0 && dir_.ok(); }
    static constexpr const char* kName = "PLC";
    int master() const { return master_; }
    int slave() const { return slave_; }  // kept open so the line lives between opens
    const std::string& slave_path() const { return slave_path_; }

    void CloseMaster() {
        if (master_ >= 0) close(master_);
        master_ = -1;
    }
    // Drops the test's own slave descriptor so a master close is a full hangup.
    void CloseSlave() {
        if (slave_ >= 0) close(slave_);
        slave_ = -1;
    }

    void Send(const std::string& bytes) const { (void)!write(master_, bytes.data(), bytes.size()); }

    // Whether input written by the master is waiting on the slave side.
    bool WaitForInput(int ms) const {
        pollfd entry{slave_, POLLIN, 0};
        return poll(&entry, 1, ms) == 1 && (entry.revents & POLLIN) != 0;
    }

    // Bytes that reach the master within `ms`, up to `count`.
    std::string Receive(size_t count, int ms) const {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (got.size() < count && std::chrono::steady_clock::now() < end) {
            pollfd entry{master_, POLLIN, 0};
            if (poll(&entry, 1, 10) <= 0) continue;
            char buffer[256];
            const ssize_t n = read(master_, buffer, std::min(sizeof buffer, count - got.size()));
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    PortDir dir_;  // first in, last out: outlives the link
    int master_ = -1;
    int slave_ = -1;
    std::string slave_path_, link_;
};

}  // namespace kenelec::testing
