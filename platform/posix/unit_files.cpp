// The service entries' storage on Linux (unit_files.h): one directory of
// systemd unit files, worked on through a descriptor of it.
#include "service_common.h"
// objects.h (win32.h) first: the POSIX headers below define macros of the
// same names as some Winsock constants.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/linux_conventions/linux_conventions.h"
#include "unit_files.h"

// Keeps systemd unit files and their boot links in a directory that the caller passes as an open
// descriptor, so names resolve relative to it. A unit is first published as a complete file, then
// enabled through a symlink, and disabling removes such links but leaves the unit file. These
// steps return 0 or an errno value and do not call one another, so their order and the reload
// after them are up to the caller. The reload runs systemctl as a child process and reports
// nothing back.
extern char** environ;

namespace winapi::detail {
namespace {

// Loops because write may take only part of the text. Empty text succeeds without a write.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string temporary_name(const std::string& unit) {
    unsigned long long r = 0;
    // Without ready random data the call fails rather than blocks, and the clock and process id
    // stand in. Nanoseconds stay below 2^30, so they never overlap the id in the upper half. A
    // repeated name is harmless, as the exclusive create detects it.
    if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        r = static_cast<unsigned long long>(ts.tv_nsec) ^ (static_cast<unsigned long long>(getpid()) << 32);
    }
    // A dot, 16 hex digits and the NUL take 18 bytes. For unit "a.service" and r = 0x1f the name
    // is ".a.service.000000000000001f".
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%016llx", r);
    return "." + unit + suffix;
}

bool ends_with(const char* text, const char* suffix) {
    const std::size_t a = std::strlen(text), b = std::strlen(suffix);
    // The length test comes first, or the pointer would land before the start of a short text.
    return a >= b && std::strcmp(text + a - b, suffix) == 0;
}

}  // namespace

int publish_unit(int dir, const std::string& unit, const std::string& text) {
    std::string temporary;
    int fd = -1;
    // Only a name collision earns another try with a fresh name; any other error ends the call at
    // once.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = temporary_name(unit);
        fd = openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST) return errno;
    }
    if (fd < 0) return EEXIST;
    // Contents are synced before the rename, so that after a crash the final name does not stand
    // for a file whose data never reached the disk.
    int failure = 0;
    // The mode does not depend on the umask: systemd and everyone may read it.
    if (!write_all(fd, text) || fchmod(fd, 0644) != 0 || fsync(fd) != 0) failure = errno != 0 ? errno : EIO;
    // Close can report a late write error, but an earlier failure takes precedence. On Linux the
    // descriptor is gone even after EINTR, so that is not counted.
    if (close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
    if (failure == 0 && renameat2(dir, temporary.c_str(), dir, unit.c_str(), RENAME_NOREPLACE) != 0) {
        failure = errno;
        if (failure == EINVAL || failure == ENOSYS || failure == ENOTSUP) {
            // A file system without that rename: a hard link is just as exclusive.
            failure = linkat(dir, temporary.c_str(), dir, unit.c_str(), 0) == 0 ? 0 : errno;
            // Once linked, both names refer to the same file, so removing the temporary one leaves
            // the unit in place.
            unlinkat(dir, temporary.c_str(), 0);
        }
    }
    if (failure != 0) {
        unlinkat(dir, temporary.c_str(), 0);
        return failure;
    }
    // Makes the new directory entry itself durable; the result does not affect the return value.
    fsync(dir);
    return 0;
}

int enable_unit(int dir, const std::string& dir_path, const std::string& unit) {
    const std::string wants_dir = std::string(linux_conventions::boot_target()) + ".wants";
    if (mkdirat(dir, wants_dir.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    Descriptor wants(openat(dir, wants_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (wants.fd < 0) return errno;
    // "/etc/systemd/system" and "a.service" give "/etc/systemd/system/a.service"; the root case
    // avoids a double slash.
    const std::string target = (dir_path == "/" ? "" : dir_path) + "/" + unit;
    if (symlinkat(target.c_str(), wants.fd, unit.c_str()) != 0) {
        const int failure = errno;
        if (failure != EEXIST) return failure;
        // Left from an earlier entry: fine when it is exactly the link wanted.
        char existing[4096];
        // readlinkat adds no NUL, so the length is compared before the bytes. An entry that is not
        // a symlink makes it fail and also ends in EEXIST.
        ssize_t n = readlinkat(wants.fd, unit.c_str(), existing, sizeof existing);
        if (n < 0 || static_cast<std::size_t>(n) != target.size() || target.compare(0, target.size(), existing, n) != 0)
            return EEXIST;
    }
    fsync(wants.fd);
    return 0;
}

int disable_unit(int dir, const std::string& unit) {
    // A fresh open gives the listing its own read position, leaving that of `dir` alone. After
    // fdopendir succeeds, closedir closes this descriptor too.
    const int listing = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return errno;
    DIR* entries = fdopendir(listing);
    if (entries == nullptr) {
        const int failure = errno;
        close(listing);
        return failure;
    }
    int failure = 0;
    while (dirent* entry = readdir(entries)) {
        if (!ends_with(entry->d_name, ".wants") && !ends_with(entry->d_name, ".requires")) continue;
        Descriptor sub(openat(dir, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub.fd < 0) continue;
        struct stat st;
        // A regular file of that name is left alone, and a missing link is no failure, so
        // disabling a unit without links returns 0.
        if (fstatat(sub.fd, unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (unlinkat(sub.fd, unit.c_str(), 0) != 0 && failure == 0) failure = errno;
        fsync(sub.fd);
    }
    closedir(entries);
    return failure;
}

void reload_systemd() {
    // A unit directory of its own: not the machine's manager's business.
    if (!linux_conventions::unit_directory_is_systemds()) return;
    struct stat st;
    // This directory exists only when systemd is the running init.
    if (stat("/run/systemd/system", &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const char* tool = nullptr;
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"}) {
        if (access(candidate, X_OK) == 0) {
            tool = candidate;
            break;
        }
    }
    if (tool == nullptr) return;
    const DWORD saved_error = GetLastError();
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Its standard output would mix with the program's result lines.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    // A spawned program inherits blocked and ignored signals, so both are reset here to let
    // SIGTERM and SIGINT act on it normally.
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "systemctl", arg1[] = "--no-ask-password", arg2[] = "daemon-reload";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, tool, &actions, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned == 0) {
        const std::int64_t deadline = now_ms() + 30000;
        for (;;) {
            int status = 0;
            // Polling every 10 ms instead of blocking is what lets the 30 second deadline take
            // effect.
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid || (r < 0 && errno != EINTR)) break;
            if (now_ms() >= deadline) {
                kill(pid, SIGKILL);
                // The killed child is still waited for, so that no zombie remains.
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                break;
            }
            const timespec pause{0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
    SetLastError(saved_error);
}

}  // namespace winapi::detail
