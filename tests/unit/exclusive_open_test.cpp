// Exclusive use of a serial device (a pty slave as COM7 through a private
// TTYHUB_PORTS directory): what keeps other programs out while the port is
// open, and that all of it ends with the process that opened it, however
// that process ends.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "com7_fixture.h"
#include "os_peer.h"

namespace {

using namespace winapi;

HANDLE open_com7() {
    return CreateFileA("\\\\.\\COM7", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                       nullptr);
}

class ExclusiveOpen : public os_peer::Com7OnPty {
protected:
    void SetUp() override {
        Com7OnPty::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        lock = os_peer::lock_file_of(pty.slave_path);
        if (!os_peer::clear_lock_file(lock)) GTEST_SKIP() << "cannot make " << lock;
    }

    void TearDown() override {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        os_peer::remove_entry(lock);
        Com7OnPty::TearDown();
    }

    // The PID the lock file names; 0 when there is none.
    long lock_pid() const {
        FILE* f = std::fopen(lock.c_str(), "r");
        if (f == nullptr) return 0;
        long pid = 0;
        if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
        std::fclose(f);
        return pid;
    }

    // As another program sees the device: does an exclusive flock of its own fail?
    bool flock_refused() const {
        const int fd = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return true;
        const bool refused = flock(fd, LOCK_EX | LOCK_NB) != 0;
        close(fd);
        return refused;
    }

    // The tty's exclusive-use flag (TIOCEXCL), which outlives whoever set it.
    bool tty_exclusive() const {
        int on = 0;
        return ioctl(pty.observer, TIOCGEXCL, &on) == 0 && on != 0;
    }

    std::string lock;
    pid_t child = -1;
};

TEST_F(ExclusiveOpen, OpenPortKeepsOthersOutByLockFileAndFlockOnly) {
    HANDLE h = open_com7();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(lock_pid(), static_cast<long>(getpid()));
    struct stat st {};
    ASSERT_EQ(stat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << "readable by every program that asks";
    EXPECT_TRUE(flock_refused());
    EXPECT_FALSE(tty_exclusive());
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open_com7(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(CloseHandle(h));
    EXPECT_EQ(lock_pid(), 0) << "the lock file goes with the close";
    EXPECT_FALSE(flock_refused());
}

TEST_F(ExclusiveOpen, AnotherProgramsHoldKeepsThePortClosedAndLeavesItsLockFile) {
    // Its flock: refused, and the lock file taken on the way is gone again.
    const int holder = open(pty.slave_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(open_com7(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(lock_pid(), 0);
    close(holder);
    // Its lock file, naming a live process (PID 1): refused and left as it is.
    FILE* f = std::fopen(lock.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "%10d\n", 1);
    std::fclose(f);
    EXPECT_EQ(open_com7(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(lock_pid(), 1);
}

// A server killed while it holds the port (kill -9: nothing of its own runs
// any more) leaves a lock file naming a process that has ended, no flock and
// no exclusive flag on the tty: its successor opens the port at once.
TEST_F(ExclusiveOpen, KilledHolderKeepsNobodyOut) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        HANDLE h = open_com7();
        const char opened = h != INVALID_HANDLE_VALUE ? 'y' : 'n';
        if (write(ready[1], &opened, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char opened = 0;
    ASSERT_EQ(read(ready[0], &opened, 1), 1);
    close(ready[0]);
    ASSERT_EQ(opened, 'y');
    EXPECT_EQ(lock_pid(), static_cast<long>(child));
    EXPECT_TRUE(flock_refused());
    EXPECT_EQ(open_com7(), INVALID_HANDLE_VALUE) << "held by the child";

    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    const long killed = child;
    child = -1;
    EXPECT_EQ(lock_pid(), killed) << "a stale lock file stays behind";
    EXPECT_FALSE(flock_refused());
    EXPECT_FALSE(tty_exclusive());
    HANDLE h = open_com7();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << "error " << GetLastError();
    EXPECT_EQ(lock_pid(), static_cast<long>(getpid())) << "the stale lock file is replaced";
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(lock_pid(), 0);
}

}  // namespace
