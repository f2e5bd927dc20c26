// The debugger channel: standard error, which systemd sends to the journal.
// A write here may wait for the reader as long as it likes: the server
// calls this only from its diagnostics writer (diagnostics/), never from a
// thread that serves.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "objects.h"

namespace {

// Windows has no signal for a write to a pipe or socket whose reader has
// gone: the write fails and the program goes on. SIGPIPE would end the
// process instead (a pager quit, a log shipper restarted), so the whole
// process ignores it from its start.
[[maybe_unused]] const bool sigpipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

namespace winapi {

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A descriptor its parent made non-blocking: the line still goes
            // whole, once the reader takes it.
            pollfd p = {STDERR_FILENO, POLLOUT, 0};
            if (poll(&p, 1, -1) < 0 && errno != EINTR) return;
            continue;
        }
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace winapi
