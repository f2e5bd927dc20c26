// UUCP lock files in /run/lock, which every user may write to: symlinks
// there, and names swapped while the server looks at them. The device is a
// pty slave (never a real serial device); its lock file is LCK..pts_N.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "os_peer.h"
#include "platform/linux_conventions/linux_conventions.h"

namespace {

class UucpLockFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (!os_peer::open_pty(pty)) GTEST_SKIP() << "no pseudo-terminal to be had";
        lock = os_peer::lock_file_of(pty.slave_path);
        if (!os_peer::clear_lock_file(lock)) GTEST_SKIP() << "cannot make " << lock;
        char dir_template[] = "/tmp/ttyhub-unit-XXXXXX";
        ASSERT_NE(mkdtemp(dir_template), nullptr);
        outside = dir_template;
        dead = os_peer::dead_pid();
        ASSERT_GT(dead, 0);
    }

    void TearDown() override {
        for (const std::string& entry : {lock, lock + ".target", lock + ".link", lock + ".staged"})
            os_peer::remove_entry(entry);
        for (const char* name : {"/fifo", "/file"}) os_peer::remove_entry(outside + name);
        if (!outside.empty()) rmdir(outside.c_str());
        os_peer::close_pty(pty);
    }

    // A lock file as other programs write it, naming `pid`.
    static bool make_lock_file(const std::string& path, long pid) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return false;
        std::fprintf(f, "%10ld\n", pid);
        return std::fclose(f) == 0;
    }

    bool held() const { return linux_conventions::uucp_locked(pty.slave_path); }

    os_peer::Pty pty;
    std::string lock;
    std::string outside;
    long dead = 0;
};

// A symlink is read in place of its target only when the target is another
// entry of the lock directory, one link deep; anything else it may lead to
// (a file elsewhere, a device, a chain) keeps the device held.
TEST_F(UucpLockFile, SymlinksCountAsHoldersUnlessTheyLeadWithinTheLockDirectory) {
    const std::string target = lock + ".target";
    const std::string name = target.substr(std::string("/run/lock/").size());
    struct Case {
        const char* what;
        std::function<bool()> make;
        bool held;
    };
    const Case cases[] = {
        {"absolute, to an entry naming a process that has ended",
         [&] { return make_lock_file(target, dead) && os_peer::make_symlink(target, lock); }, false},
        {"absolute, to an entry naming a live process",
         [&] { return make_lock_file(target, 1) && os_peer::make_symlink(target, lock); }, true},
        {"relative, to an entry naming a process that has ended",
         [&] { return make_lock_file(target, dead) && os_peer::make_symlink(name, lock); }, false},
        {"relative through .., back into the directory",
         [&] { return make_lock_file(target, dead) && os_peer::make_symlink("../lock/" + name, lock); }, false},
        {"to an entry that is missing", [&] { return os_peer::make_symlink(target, lock); }, false},
        {"to a file elsewhere naming a process that has ended",
         [&] { return make_lock_file(outside + "/file", dead) && os_peer::make_symlink(outside + "/file", lock); },
         true},
        {"to a missing file elsewhere", [&] { return os_peer::make_symlink(outside + "/file", lock); }, true},
        {"to a device", [&] { return os_peer::make_symlink("/dev/null", lock); }, true},
        {"to the directory itself", [&] { return os_peer::make_symlink(".", lock); }, true},
        {"to a symlink within the directory",
         [&] {
             return make_lock_file(lock + ".staged", dead) && os_peer::make_symlink(lock + ".staged", target) &&
                    os_peer::make_symlink(target, lock);
         },
         true},
        {"to an entry that is a FIFO",
         [&] { return os_peer::make_fifo(target) && os_peer::make_symlink(target, lock); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& entry : {lock, target, lock + ".staged", outside + "/file"})
            os_peer::remove_entry(entry);
        ASSERT_TRUE(c.make());
        EXPECT_EQ(held(), c.held);
    }
}

// Another user swaps the lock file's name between a plain lock file and a
// symlink to a FIFO elsewhere (standing for a device whose open does
// something) as fast as it can, while the server looks again and again:
// the node behind the symlink is never opened.
TEST_F(UucpLockFile, NameSwappedUnderTheLookNeverOpensWhatASymlinkLeadsTo) {
    const std::string fifo = outside + "/fifo";
    ASSERT_TRUE(os_peer::make_fifo(fifo));
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, fifo.c_str(), IN_OPEN | IN_ACCESS), 0);
    const std::string staged_file = lock + ".staged", staged_link = lock + ".link";

    std::atomic<bool> done{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!done.load()) {
            if (make_lock_file(staged_file, dead)) rename(staged_file.c_str(), lock.c_str());
            if (symlink(fifo.c_str(), staged_link.c_str()) == 0) rename(staged_link.c_str(), lock.c_str());
            swaps += 2;
        }
    });
    // Each look's events are taken before the next: the kernel merges an
    // event into the last one still unread.
    alignas(inotify_event) char events[4096];
    auto opened = [&] {
        int n_opens = 0;
        for (;;) {
            const ssize_t n = read(watch, events, sizeof events);
            if (n <= 0) return n_opens;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->mask & (IN_OPEN | IN_ACCESS)) ++n_opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
    };
    constexpr long wanted_swaps = 4000, most_looks = 200000;
    int looks = 0, found_held = 0, opens = 0;
    for (; looks < most_looks && swaps.load() < wanted_swaps; ++looks) {
        if (held()) ++found_held;
        opens += opened();
    }
    done = true;
    swapper.join();
    opens += opened();
    close(watch);
    std::printf("%d looks during %ld swaps: %d found the device held, the FIFO behind the symlink opened %d times\n",
                looks, swaps.load(), found_held, opens);
    EXPECT_EQ(opens, 0);
}

}  // namespace
