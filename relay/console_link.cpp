// A console client's link: bytes pass unchanged both ways, in chunks of at
// most 1024, and nothing else goes to the client.
#include "relay/link.h"

namespace {

bool write_all(Link& link, char* buffer, DWORD& kept, bool, DeviceWriting& writing) {
    if (kept > 0) write_to_device(link, buffer, kept, writing);
    kept = 0;
    return true;
}

const char* unchanged(Link&, const char* bytes, DWORD*, char*) { return bytes; }
DWORD all_data(const char*, DWORD moved) { return moved; }
std::span<const char> nothing_pending(Link&) { return {}; }
void none_sent(Link&, std::size_t) {}
std::size_t no_news(Link&, char*) { return 0; }
bool never_suspended(Link&) { return false; }
void errors_unheard(Link&, DWORD) {}

}  // namespace

const LinkOps console_link = {
    1024, write_all, unchanged, all_data, nothing_pending, none_sent, no_news, never_suspended, errors_unheard, false,
};
