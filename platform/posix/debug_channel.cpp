// The debugger channel: standard error, which systemd sends to the journal.
#include <unistd.h>

#include <cstring>

#include "objects.h"

namespace winapi {

void OutputDebugStringA(LPCSTR text) {
    if (text == nullptr) return;
    std::size_t left = std::strlen(text);
    while (left > 0) {
        ssize_t n = write(STDERR_FILENO, text, left);
        if (n <= 0) return;
        text += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace winapi
