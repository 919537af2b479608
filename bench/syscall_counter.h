// Counts the system calls the calling thread enters, through the kernel's
// raw_syscalls:sys_enter tracepoint and perf_event_open. Other threads (a
// responder, a simulator) are not counted. Needs tracefs and the right to
// open tracepoint counters (root, or perf_event_paranoid allowing it);
// without them available() is false and the caller says so.
#pragma once

#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace bench {

class SyscallCounter {
public:
    SyscallCounter() {
        uint64_t id = 0;
        if (!TracepointId(&id)) {
            reason_ = "no raw_syscalls:sys_enter tracepoint (tracefs not mounted?)";
            return;
        }
        perf_event_attr attr{};
        attr.type = PERF_TYPE_TRACEPOINT;
        attr.size = sizeof attr;
        attr.config = id;
        attr.disabled = 1;
        fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
        if (fd_ < 0) {
            std::snprintf(reason_buffer_, sizeof reason_buffer_, "perf_event_open: %s", std::strerror(errno));
            reason_ = reason_buffer_;
            return;
        }
        overhead_ = Count([] {});
    }
    ~SyscallCounter() {
        if (fd_ >= 0) close(fd_);
    }
    SyscallCounter(const SyscallCounter&) = delete;
    SyscallCounter& operator=(const SyscallCounter&) = delete;

    bool available() const { return fd_ >= 0; }
    const char* reason() const { return reason_; }

    // System calls per call of `work`, over `calls` calls.
    template <typename Work>
    double PerCall(int calls, Work work) {
        const uint64_t total = Count([&] {
            for (int i = 0; i < calls; ++i) work();
        });
        return static_cast<double>(total - overhead_) / calls;
    }

private:
    // The disabling ioctl is itself counted: `overhead_` takes it out.
    template <typename Work>
    uint64_t Count(Work work) {
        ioctl(fd_, PERF_EVENT_IOC_RESET, 0);
        ioctl(fd_, PERF_EVENT_IOC_ENABLE, 0);
        work();
        ioctl(fd_, PERF_EVENT_IOC_DISABLE, 0);
        uint64_t value = 0;
        return read(fd_, &value, sizeof value) == sizeof value ? value : 0;
    }

    static bool TracepointId(uint64_t* id) {
        for (const char* path : {"/sys/kernel/tracing/events/raw_syscalls/sys_enter/id",
                                 "/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id"}) {
            std::FILE* file = std::fopen(path, "r");
            if (file == nullptr) continue;
            unsigned long long value = 0;
            const bool ok = std::fscanf(file, "%llu", &value) == 1;
            std::fclose(file);
            if (ok) {
                *id = value;
                return true;
            }
        }
        return false;
    }

    int fd_ = -1;
    uint64_t overhead_ = 0;
    const char* reason_ = "";
    char reason_buffer_[128] = {};
};

}  // namespace bench
