// Critical sections: a recursive mutex in the caller's CRITICAL_SECTION.
#include <mutex>
#include <new>

#include "win32.h"

namespace winapi {
namespace {

// Builds a std::recursive_mutex in place inside the caller's opaque bytes, so the section needs no
// allocation and must stay at one address from initialization to deletion. These asserts stop the
// build if the mutex outgrows or out-aligns that storage.
static_assert(sizeof(std::recursive_mutex) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(std::recursive_mutex) <= alignof(CRITICAL_SECTION));

std::recursive_mutex& mutex_of(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<std::recursive_mutex*>(section->opaque));
}

}  // namespace

void InitializeCriticalSection(LPCRITICAL_SECTION section) { new (section->opaque) std::recursive_mutex(); }

void DeleteCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).~recursive_mutex(); }

void EnterCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).lock(); }

// Must run on the owning thread, once for each enter.
void LeaveCriticalSection(LPCRITICAL_SECTION section) { mutex_of(section).unlock(); }

}  // namespace winapi
