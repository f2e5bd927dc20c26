// The debugger channel: standard error, which systemd sends to the journal.
// A write here may wait for the reader as long as it likes: the server
// calls this only from its diagnostics writer (diagnostics/), never from a
// thread that serves.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "objects.h"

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
