// A console client's link: bytes pass unchanged both ways, in chunks of at
// most 1024, and nothing else goes to the client.
#include "relay/link_kinds.h"

extern const LinkOps console_link;

namespace {

bool write_all(char* buffer, DWORD& kept, bool, DeviceWriting& writing) {
    if (kept > 0) write_to_device(buffer, kept, writing, console_link);
    kept = 0;
    return true;
}

const char* unchanged(const char* bytes, DWORD*, char*) { return bytes; }
std::span<const char> nothing_pending() { return {}; }
void none_sent(std::size_t) {}
std::size_t no_news(char*) { return 0; }
bool never_suspended() { return false; }
void errors_unheard(DWORD) {}

}  // namespace

const LinkOps console_link = {
    1024, write_all, unchanged, nothing_pending, none_sent, no_news, never_suspended, errors_unheard, false,
};
