#include "sim/pty_link.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace moxsim {
namespace {

enum class PathState { kAbsent, kStale, kRefused };

bool Fail(const std::string& text, std::string* error) {
    *error = text;
    return false;
}

std::string ReadLink(const std::string& path) {
    char target[4096];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    return length > 0 && static_cast<size_t>(length) < sizeof target ? std::string(target, length) : std::string();
}

// What ptsname gives: "/dev/pts/" and a number.
bool IsPtyName(const std::string& target) {
    const std::string prefix = "/dev/pts/";
    if (target.size() <= prefix.size() || target.compare(0, prefix.size(), prefix) != 0) return false;
    return target.find_first_not_of("0123456789", prefix.size()) == std::string::npos;
}

const char* Describe(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a link";
}

std::string Parent(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// By change time, which a pty gets when it is made and a link when it is
// made or renamed into place; a tie is not "after".
bool MadeAfter(const struct stat& later, const struct stat& earlier) {
    if (later.st_ctim.tv_sec != earlier.st_ctim.tv_sec) return later.st_ctim.tv_sec > earlier.st_ctim.tv_sec;
    return later.st_ctim.tv_nsec > earlier.st_ctim.tv_nsec;
}

PathState Absent(const std::string& path, std::string* error) {
    struct stat directory {};
    const std::string parent = Parent(path);
    if (stat(parent.c_str(), &directory) == 0 && S_ISDIR(directory.st_mode)) return PathState::kAbsent;
    Fail("'" + parent + "' is not a directory to put the link '" + path + "' in", error);
    return PathState::kRefused;
}

// `ours` is the pseudo-terminal the caller holds (empty before it has one).
// A link that names it was left by a simulator that has gone: the kernel
// gives a freed pty's number to the next pty made, and this was ours. When
// another program was given the number first, the pty is younger than the
// link, and the link is as stale.
PathState Inspect(const std::string& path, const std::string& ours, std::string* error) {
    struct stat entry {};
    if (lstat(path.c_str(), &entry) != 0) {
        if (errno == ENOENT) return Absent(path, error);
        Fail("'" + path + "': " + std::strerror(errno), error);
        return PathState::kRefused;
    }
    if (!S_ISLNK(entry.st_mode)) {
        Fail("'" + path + "' is " + Describe(entry.st_mode) + "; the link is made only where nothing is", error);
        return PathState::kRefused;
    }
    const std::string target = ReadLink(path);
    if (!ours.empty() && target == ours) return PathState::kStale;
    struct stat pointed {};
    const bool live = stat(path.c_str(), &pointed) == 0;
    if (!live && errno == ENOENT && IsPtyName(target)) return PathState::kStale;
    if (live && S_ISCHR(pointed.st_mode) && IsPtyName(target)) {
        // A pty made after the link is not the one the link was made for: its
        // simulator has gone and the kernel gave the number to another program.
        if (MadeAfter(pointed, entry)) return PathState::kStale;
        Fail("'" + path + "' links to " + target + ", a pseudo-terminal in use by another simulator or program",
             error);
    } else {
        Fail("'" + path + "' is a link to '" + target + "', not to a simulator's pseudo-terminal", error);
    }
    return PathState::kRefused;
}

bool CreateLink(const std::string& path, const std::string& target, std::string* error) {
    if (symlink(target.c_str(), path.c_str()) == 0) return true;
    return Fail("cannot create the link '" + path + "': " + std::strerror(errno), error);
}

// A stale link is swapped in one step, so the name never goes missing for
// a driver that is opening it.
bool ReplaceLink(const std::string& path, const std::string& target, std::string* error) {
    const std::string temp = path + ".moxsim-" + std::to_string(getpid());
    if (!CreateLink(temp, target, error)) return false;
    if (rename(temp.c_str(), path.c_str()) == 0) return true;
    const int cause = errno;
    unlink(temp.c_str());
    return Fail("cannot replace the link '" + path + "': " + std::strerror(cause), error);
}

// Claims of links in one directory take turns (a lock on the directory), so
// two simulators never both take a stale link: the second finds the first's
// live one. Without the directory there is nothing to take turns on, and the
// claim fails anyway.
class DirectoryTurn {
public:
    explicit DirectoryTurn(const std::string& directory)
        : fd_(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        if (fd_ < 0) return;
        while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
    }
    ~DirectoryTurn() {
        if (fd_ >= 0) close(fd_);
    }
    DirectoryTurn(const DirectoryTurn&) = delete;
    DirectoryTurn& operator=(const DirectoryTurn&) = delete;

private:
    int fd_;
};

}  // namespace

bool LinkPathFree(const std::string& path, std::string* error) {
    return Inspect(path, "", error) != PathState::kRefused;
}

bool ClaimLink(const std::string& path, const std::string& target, std::string* error) {
    const DirectoryTurn turn(Parent(path));
    switch (Inspect(path, target, error)) {
        case PathState::kAbsent: return CreateLink(path, target, error);
        case PathState::kStale: return ReplaceLink(path, target, error);
        case PathState::kRefused: return false;
    }
    return false;
}

void ReleaseLink(const std::string& path, const std::string& target) {
    if (!path.empty() && ReadLink(path) == target) unlink(path.c_str());
}

}  // namespace moxsim
