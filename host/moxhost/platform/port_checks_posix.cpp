#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>

#include "host/moxhost/platform/port_checks.h"
#include "host/moxhost/platform/port_links.h"

namespace moxhost {
namespace {

bool SameDevice(const struct stat& device, int fd) {
    struct stat other {};
    // Compares device numbers, so two paths to one terminal match; a negative or non-terminal fd
    // never does.
    return fd >= 0 && isatty(fd) && fstat(fd, &other) == 0 && S_ISCHR(other.st_mode) &&
           other.st_rdev == device.st_rdev;
}

// The controlling terminal, or a terminal on standard input, output or error.
bool IsOwnTerminal(const struct stat& device) {
    // Opened only to learn its device number; without a controlling terminal this fails, and -1
    // matches nothing.
    const int controlling = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    const bool own = SameDevice(device, controlling) || SameDevice(device, STDIN_FILENO) ||
                     SameDevice(device, STDOUT_FILENO) || SameDevice(device, STDERR_FILENO);
    if (controlling >= 0) close(controlling);
    return own;
}

// Unix98 pseudo-terminal slaves: character majors 136 to 143.
bool IsPseudoTerminal(const struct stat& device) {
    return major(device.st_rdev) >= 136 && major(device.st_rdev) <= 143;
}

std::string ProcessName(const std::string& pid) {
    std::ifstream comm("/proc/" + pid + "/comm");
    std::string name;
    std::getline(comm, name);
    // Gives "PID 4242, <name>", or just "PID 4242" when comm cannot be read or is empty.
    return name.empty() ? "PID " + pid : "PID " + pid + ", " + name;
}

// The process holding an advisory lock on the device node, from /proc/locks:
// "1: FLOCK  ADVISORY  WRITE 4242 00:18:5 0 EOF".
std::string LockHolder(const struct stat& node) {
    std::ifstream locks("/proc/locks");
    // The field as /proc/locks writes it: device major and minor in two-digit hex and the inode in
    // decimal, so st_dev 0:24 with inode 5 gives "00:18:5".
    const std::string inode = fmt::format("{:02x}:{:02x}:{}", major(node.st_dev), minor(node.st_dev), node.st_ino);
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos) continue;  // a waiter, not the holder
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        // Six fields, as in the example above; only when the sixth equals the device's field does
        // that line's PID count.
        if (fields >> number >> kind >> mode >> access >> pid >> where && where == inode) return ProcessName(pid);
    }
    return "";
}

// Another process with the device open, from /proc/*/fd.
std::string OpenedBy(const struct stat& node) {
    std::error_code error;
    const std::string self = std::to_string(getpid());
    // The error_code form turns an unreadable /proc or fd directory into an empty walk instead of
    // an exception.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename().string();
        // This process is skipped because DiagnoseOpened asks while it holds the device open
        // itself; non-numeric entries are not processes.
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", error)) {
            struct stat target {};
            // stat follows the fd link to the open file; a character device with the same device
            // number matches.
            if (stat(fd.path().c_str(), &target) == 0 && S_ISCHR(target.st_mode) && target.st_rdev == node.st_rdev) {
                return ProcessName(pid);
            }
        }
    }
    return "";
}

std::string HeldBy(const struct stat& node) {
    std::string holder = LockHolder(node);
    if (holder.empty()) holder = OpenedBy(node);
    // For example "held by another process (PID 4242, name)", with no parentheses when no holder
    // is found.
    return "held by another process" + (holder.empty() ? std::string() : " (" + holder + ")");
}

std::string GroupName(gid_t gid) {
    const group* entry = getgrgid(gid);
    return entry != nullptr ? entry->gr_name : std::to_string(gid);
}

std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : std::to_string(geteuid());
}

// The group serial lines go to: dialout where it exists (Debian, Fedora,
// SUSE), else uucp (Arch).
std::string SerialGroup() {
    for (const char* name : {"dialout", "uucp"}) {
        // The first of dialout and uucp that exists; with neither, dialout is still named.
        if (getgrnam(name) != nullptr) return name;
    }
    return "dialout";
}

// Listed in the group database, though this process may have started
// before: a login that began earlier has not got the group yet.
bool ListedIn(gid_t gid) {
    const passwd* user = getpwuid(geteuid());
    const group* entry = getgrgid(gid);
    if (user == nullptr || entry == nullptr) return false;
    // The user's primary group counts as well as membership in gr_mem.
    if (user->pw_gid == gid) return true;
    for (char** member = entry->gr_mem; *member != nullptr; ++member) {
        if (std::strcmp(*member, user->pw_name) == 0) return true;
    }
    return false;
}

// Joining the device's group helps only when the group may read and write
// it and is not root's own; otherwise the device must change hands.
std::string NoPermission(const struct stat& node) {
    const std::string group_name = GroupName(node.st_gid);
    // Both read and write are needed, since the device is opened read-write.
    const bool group_may = (node.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP);
    // Group 0 is root's, so advice to join it is not given.
    if (group_may && node.st_gid != 0) {
        if (ListedIn(node.st_gid)) {
            return fmt::format("permission denied (the user joined group {} after this login began: log in "
                               "again, or run newgrp {})",
                               group_name, group_name);
        }
        return fmt::format("permission denied (the device belongs to group {}: add the user to it, "
                           "usermod -aG {} {}, and log in again)",
                           group_name, group_name, UserName());
    }
    const passwd* owner = getpwuid(node.st_uid);
    // For example root:root, mode 0600: the mode is cut to the permission and special bits and
    // printed as four octal digits.
    const std::string owned = fmt::format("{}:{}, mode {:04o}", owner != nullptr ? owner->pw_name : std::to_string(node.st_uid),
                                          group_name, node.st_mode & 07777);
    const std::string why = group_may ? "only root's group may use it, which no user should join"
                                      : "its group has no access";
    const std::string serial = SerialGroup();
    return fmt::format("permission denied (the device is {}: {}. A udev rule can give it to the serial group: "
                       "GROUP=\"{}\", MODE=\"0660\", as share/kenelec/udev/99-kenelec-ports.rules does; then add "
                       "the user to {})",
                       owned, why, serial, serial);
}

std::string KindOfFile(const struct stat& node) {
    if (S_ISDIR(node.st_mode)) return "a directory";
    if (S_ISREG(node.st_mode)) return "a regular file";
    if (S_ISFIFO(node.st_mode)) return "a pipe";
    if (S_ISSOCK(node.st_mode)) return "a socket";
    return "not a terminal device";
}

struct TermiosFormat {
    tcflag_t size;
    tcflag_t parity;
    tcflag_t stop;
};

TermiosFormat WantedFormat(const LineParams& p) {
    const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    // CS5 to CS8 are picked by data_bits - 5, so 7 bits gives index 2, CS7; any count outside 5 to
    // 8 asks for CS8.
    const tcflag_t size = p.data_bits >= 5 && p.data_bits <= 8 ? sizes[p.data_bits - 5] : CS8;
    tcflag_t parity = 0;
    // Parity codes: 1 odd, 2 even, and 3 mark and 4 space where CMSPAR exists; any other code, or
    // 3 and 4 without CMSPAR, leaves parity off.
    if (p.parity == 1) parity = PARENB | PARODD;
    if (p.parity == 2) parity = PARENB;
#ifdef CMSPAR
    if (p.parity == 3) parity = PARENB | PARODD | CMSPAR;
    if (p.parity == 4) parity = PARENB | CMSPAR;
    constexpr tcflag_t kParityBits = PARENB | PARODD | CMSPAR;
#else
    constexpr tcflag_t kParityBits = PARENB | PARODD;
#endif
    // Any nonzero stop_bits asks for CSTOPB, two stop bits.
    return {size, parity & kParityBits, p.stop_bits != 0 ? tcflag_t{CSTOPB} : tcflag_t{0}};
}

// Tries the character format on the device and puts its settings back: a
// serial adapter that keeps another format shows which part it refused.
std::string RefusedFormat(int fd, const LineSettings& line) {
    termios original{};
    if (tcgetattr(fd, &original) != 0) return "";
    const TermiosFormat wanted = WantedFormat(line.params);
    termios trial = original;
    trial.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | PARODD);
    trial.c_cflag |= wanted.size | wanted.parity | wanted.stop;
    termios kept{};
    // A successful tcsetattr does not prove that every flag took, so the settings are read back
    // and compared part by part.
    const bool tried = tcsetattr(fd, TCSANOW, &trial) == 0 && tcgetattr(fd, &kept) == 0;
    // The original settings are put back whether or not the trial took.
    tcsetattr(fd, TCSANOW, &original);
    if (!tried) return "line settings refused: the device takes no " + std::to_string(line.params.data_bits) +
                       "-bit characters with this parity and stop bits";
    if ((kept.c_cflag & CSIZE) != wanted.size) return "line settings refused: the device keeps another number of data bits";
    if ((kept.c_cflag & (PARENB | PARODD)) != (wanted.parity & (PARENB | PARODD))) {
        return "line settings refused: the device keeps another parity";
    }
    if ((kept.c_cflag & CSTOPB) != wanted.stop) return "line settings refused: the device keeps another number of stop bits";
    return "";
}

// The device opened for a look: who holds it, whether it is a serial line,
// whether it takes the format.
std::string DiagnoseOpened(int fd, const struct stat& node, const LineSettings& line) {
    if (!isatty(fd)) return "not a serial device (" + KindOfFile(node) + ")";
    // A nonblocking exclusive lock that fails means another process holds one; when it succeeds,
    // it is dropped at once.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) return HeldBy(node);
    flock(fd, LOCK_UN);
    // Pseudo-terminals are not put through the format trial.
    if (!IsPseudoTerminal(node)) {
        if (std::string refused = RefusedFormat(fd, line); !refused.empty()) return refused;
    }
    return "the driver could not open it, though moxhost finds nothing wrong with it";
}

std::string DiagnosePath(const std::string& path, const LineSettings& line) {
    struct stat node {};
    // Only EACCES, a directory on the path that may not be searched, counts as a permission
    // problem; any other stat failure counts as a missing device.
    if (stat(path.c_str(), &node) != 0) return errno == EACCES ? "permission denied" : "no such device";
    if (!S_ISCHR(node.st_mode)) return "not a serial device (" + KindOfFile(node) + ")";
    // O_NONBLOCK keeps the open from waiting on the line; O_NOCTTY keeps the device from becoming
    // the controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) return NoPermission(node);
        if (errno == EBUSY) return HeldBy(node);
        if (errno == ENXIO || errno == ENODEV) return "no such device (nothing answers behind the device node)";
        // Any other errno is told in the system's own words.
        return std::strerror(errno);
    }
    const std::string why = DiagnoseOpened(fd, node, line);
    close(fd);
    return why;
}

}  // namespace

std::string RefuseBeforeOpen(const std::string& port) {
    struct stat device {};
    // A name that does not stat to a character device is never refused here; the driver's open and
    // the diagnosis speak for it.
    if (stat(PortDevicePath(port).c_str(), &device) != 0 || !S_ISCHR(device.st_mode)) return "";
    if (!IsOwnTerminal(device)) return "";
    return "'" + port + "' is moxhost's own terminal; the driver would leave it in raw mode at the line's " +
           "settings. Run moxhost from another terminal, or name another port";
}

OpenDiagnosis DiagnoseOpenFailure(const std::string& port, const LineSettings& line) {
    const std::string path = PortDevicePath(port);
    // A problem with the port's link is told before the device is examined.
    if (std::string problem = PortLinkProblem(port); !problem.empty()) return {path, problem};
    return {path, DiagnosePath(path, line)};
}

const std::vector<uint32_t>& SupportedSpeeds() {
    // A fixed list, lowest first, topping out at 57600.
    static const std::vector<uint32_t> speeds = {50,   75,   110,  134,  150,   200,   300,   600,
                                                 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600};
    return speeds;
}

}  // namespace moxhost
