// UUCP lock files: how terminal programs on Linux say that they hold a device.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "linux_conventions.h"

namespace linux_conventions {
namespace {

// The PID a lock file's bytes name, 0 when they name none. Most programs write the PID as decimal text ("%10d\n", or
// digits between blanks and a newline); older ones as a binary int of 4 bytes, which is read so only where the bytes
// are no decimal text ("100\n" is process 100, not 0x0a303031).
long lock_file_pid(const char* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size && (bytes[i] == ' ' || bytes[i] == '\t')) ++i;
    long pid = 0;
    std::size_t digits = 0;
    for (; i < size && bytes[i] >= '0' && bytes[i] <= '9'; ++i, ++digits)
        if (pid <= 0x7fffffff) pid = pid * 10 + (bytes[i] - '0');
    const bool text_ends = i == size || bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\n' || bytes[i] == '\r';
    if (digits > 0 && text_ends) return pid > 0x7fffffff ? 0 : pid;
    if (size == sizeof(std::int32_t)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, bytes, sizeof binary);
        return binary > 0 ? binary : 0;
    }
    return 0;  // garbage: no owner to ask about, as other programs treat it
}

// The entry `name` of the lock directory `dir` (ending in '/') that the
// symlink `lock` names, or an empty text when it names anything else. Only a
// target that is itself an entry of that directory is read in its place:
// a name outside it, or one that cannot be made out, keeps the device held.
std::string target_in_directory(const std::string& dir, const std::string& lock) {
    char target[4096];
    const ssize_t n = readlink(lock.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    const std::string text(target, static_cast<std::size_t>(n));
    const std::string full = text[0] == '/' ? text : dir + text;
    const std::size_t slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return {};
    char* real_dir = realpath(dir.c_str(), nullptr);
    char* real_parent = realpath(full.substr(0, slash + 1).c_str(), nullptr);
    const bool same = real_dir != nullptr && real_parent != nullptr && std::strcmp(real_dir, real_parent) == 0;
    std::free(real_dir);
    std::free(real_parent);
    return same ? name : std::string();
}

// The first bytes of the lock file `name` in `dir` into `text`: their number,
// -1 when the file is missing, -2 when it is there but is no regular file that
// can be read. The name is opened once, never through a symlink (O_NOFOLLOW)
// and never waiting (O_NONBLOCK: a FIFO opens at once), and what was opened is
// judged by its descriptor: in a directory that every user may write to, the
// name can change between any two looks at it. A regular file is read no
// further than `size` bytes, however large it is. A symlink is read in place
// of its target only when that target is another entry of the same
// directory, and only one link deep.
long read_lock_file(const std::string& dir, const std::string& name, char* text, std::size_t size, bool follow = true) {
    const std::string lock = dir + name;
    const int fd = open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return -1;
        if (errno == ELOOP && follow) {
            const std::string target = target_in_directory(dir, lock);
            if (!target.empty()) return read_lock_file(dir, target, text, size, false);
        }
        return -2;
    }
    struct stat opened {};
    long got = -2;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
        std::size_t have = 0;
        for (;;) {
            const ssize_t n = read(fd, text + have, size - have);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            have += static_cast<std::size_t>(n);
            if (n == 0 || have == size) {
                got = static_cast<long>(have);
                break;
            }
        }
    }
    close(fd);
    return got;
}

// Where this program writes its own lock files; others' are looked for in
// both directories.
constexpr const char* own_lock_directory = "/run/lock/";
constexpr const char* lock_directories[] = {"/run/lock/", "/var/lock/"};

// "LCK..name" for the device at `path` (LCK..ttyUSB0, LCK..pts_3); empty when
// the path leads nowhere.
std::string lock_file_name(const std::string& path) {
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return {};
    std::string name = real;
    std::free(real);
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    for (char& c : name)
        if (c == '/') c = '_';
    return "LCK.." + name;
}

// The PID the lock file `name` of `dir` names: 0 when it names none or is
// missing, -1 when it cannot be read or is no regular file.
long lock_holder(const char* dir, const std::string& name) {
    // A PID in any form written fits, with room to spare.
    char text[64] = {};
    const long got = read_lock_file(dir, name, text, sizeof text);
    if (got == -1) return 0;
    if (got < 0) return -1;
    return lock_file_pid(text, static_cast<std::size_t>(got));
}

bool other_process_holds(long pid) {
    return pid < 0 || (pid > 0 && pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM));
}

}  // namespace

// A lock file (/run/lock/LCK..name) that names a live process means another
// program holds the device, as terminal programs that use such files expect
// every serial program to respect. A lock file that exists but cannot be
// read, or is no regular file, holds the device too: its owner cannot be
// ruled out.
bool uucp_locked(const std::string& path) {
    const std::string name = lock_file_name(path);
    if (name.empty()) return false;
    for (const char* dir : lock_directories)
        if (other_process_holds(lock_holder(dir, name))) return true;
    return false;
}

bool take_uucp_lock(const std::string& path, std::string& taken) {
    taken.clear();
    const std::string name = lock_file_name(path);
    if (name.empty()) return true;  // no device there: the open fails by itself
    if (uucp_locked(path)) return false;
    // Written whole under a name of this process, then linked in, so that no
    // reader ever finds it empty or half written.
    const std::string lock = own_lock_directory + name;
    const std::string staged = std::string(own_lock_directory) + "LTMP." + std::to_string(getpid());
    unlink(staged.c_str());  // a leftover of an earlier process with this PID
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return true;  // no lock directory to write to: the flock alone keeps others out
    char text[16];
    const int n = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    // Readable by every program that asks, whatever the umask.
    const bool written = fchmod(fd, 0644) == 0 && write(fd, text, static_cast<std::size_t>(n)) == n;
    close(fd);
    bool free = true;
    for (int attempt = 0; written && attempt < 2; ++attempt) {
        if (link(staged.c_str(), lock.c_str()) == 0) {
            taken = lock;
            break;
        }
        if (errno != EEXIST) break;  // no hard links there: nothing taken, as without a directory
        // A lock file of a process that has ended, or one naming none, is
        // replaced once; one that a live process has taken in the meantime
        // holds the device.
        if (attempt == 1 || uucp_locked(path)) {
            free = false;
            break;
        }
        unlink(lock.c_str());
    }
    unlink(staged.c_str());
    return free;
}

void release_uucp_lock(const std::string& taken) {
    if (taken.empty()) return;
    const std::size_t slash = taken.rfind('/');
    const std::string dir = taken.substr(0, slash + 1);
    if (lock_holder(dir.c_str(), taken.substr(slash + 1)) == getpid()) unlink(taken.c_str());
}

}  // namespace linux_conventions
