// Manual-reset events, waits and CloseHandle.
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>

#include "objects.h"

namespace winapi {
namespace detail {

std::int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constinit thread_local HeldSends* held_by_this_thread = nullptr;

Object* as_object(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<Object*>(h);
}

bool Object::close_handle() {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
}

BOOL Object::cancel_io(OVERLAPPED*) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
}

Event::Event() : Object(Kind::event) { fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }

Event::~Event() {
    if (fd >= 0) close(fd);
}

bool Event::close_handle() {
    delete this;
    return true;
}

Event* as_event(HANDLE h) {
    auto* o = static_cast<Object*>(h);
    if (o == nullptr || h == INVALID_HANDLE_VALUE || o->kind != Kind::event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<Event*>(o);
}

void set_event(Event& e) {
    std::lock_guard<std::mutex> g(e.lock);
    if (e.signalled.load(std::memory_order_relaxed)) return;
    // Sequentially consistent with the waiter's "register, then look at the
    // flag": either the waiter sees the flag, or this sees the waiter.
    e.signalled.store(true, std::memory_order_seq_cst);
    if (!e.fd_raised && e.waiters.load(std::memory_order_seq_cst) > 0) {
        std::uint64_t one = 1;
        // The counter only ever holds 0 or 1, so this write cannot block.
        [[maybe_unused]] ssize_t n = write(e.fd, &one, sizeof one);
        e.fd_raised = true;
    }
}

static void reset_event(Event& e) {
    std::lock_guard<std::mutex> g(e.lock);
    e.signalled.store(false, std::memory_order_seq_cst);
    if (e.fd_raised) {
        std::uint64_t value = 0;
        [[maybe_unused]] ssize_t n = read(e.fd, &value, sizeof value);
        e.fd_raised = false;
    }
}

void attach_source(Event& e, EventSource* source) {
    std::lock_guard<std::mutex> g(e.lock);
    e.source.store(source, std::memory_order_release);
}

void detach_source(Event& e, EventSource* source) {
    std::lock_guard<std::mutex> g(e.lock);
    if (e.source.load(std::memory_order_relaxed) == source) e.source.store(nullptr, std::memory_order_release);
}

}  // namespace detail

using namespace detail;

HANDLE CreateEventA(LPSECURITY_ATTRIBUTES, BOOL manual_reset, BOOL initial_state, LPCSTR) {
    // Only manual-reset events are needed; auto-reset ones are refused rather
    // than silently behaving differently.
    if (!manual_reset) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    auto* e = new (std::nothrow) Event();
    if (e == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (e->fd < 0) {
        record_errno(errno);
        delete e;
        return nullptr;
    }
    if (initial_state) set_event(*e);
    return e;
}

BOOL SetEvent(HANDLE event) {
    Event* e = as_event(event);
    if (e == nullptr) return FALSE;
    set_event(*e);
    return TRUE;
}

BOOL ResetEvent(HANDLE event) {
    Event* e = as_event(event);
    if (e == nullptr) return FALSE;
    reset_event(*e);
    return TRUE;
}

namespace {

// The event a wait on this object watches: an event itself, or the end of a thread.
Event* waitable_event(HANDLE h) {
    auto* o = static_cast<Object*>(h);
    if (o == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    return o->wait_event();
}

}  // namespace

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL wait_all, DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || objects == nullptr || wait_all) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // Left uninitialised: only the first count entries are used, and a wait
    // that wakes after a long sleep pays a cache miss for each line it writes.
    std::array<Event*, MAXIMUM_WAIT_OBJECTS> events;
    for (DWORD i = 0; i < count; ++i) {
        events[i] = waitable_event(objects[i]);
        if (events[i] == nullptr) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // The lowest signalled index wins, counting sources that are ready: as on
    // Windows, where a network event or a completion is set when it happens,
    // waiter or not, a ready source at a lower index beats a raised event
    // behind it. A zero time-out on plain events costs no system call.
    auto first_signalled = [&]() -> DWORD {
        for (DWORD i = 0; i < count; ++i)
            if (events[i]->signalled.load(std::memory_order_seq_cst)) return WAIT_OBJECT_0 + i;
        return WAIT_TIMEOUT;
    };
    bool any_source = false;
    for (DWORD i = 0; i < count && !any_source; ++i)
        any_source = events[i]->source.load(std::memory_order_acquire) != nullptr;
    if (!any_source) {
        if (DWORD which = first_signalled(); which != WAIT_TIMEOUT) return which;
        if (milliseconds == 0) return WAIT_TIMEOUT;
    }

    // Registered as a waiter, a raise of any of these events writes its eventfd.
    struct Registration {
        std::array<Event*, MAXIMUM_WAIT_OBJECTS>& events;
        DWORD count;
        bool on = false;
        void enter() {
            if (on) return;
            for (DWORD i = 0; i < count; ++i) events[i]->waiters.fetch_add(1, std::memory_order_seq_cst);
            on = true;
        }
        void leave() {
            if (!on) return;
            for (DWORD i = 0; i < count; ++i) events[i]->waiters.fetch_sub(1, std::memory_order_seq_cst);
            on = false;
        }
        ~Registration() { leave(); }
    } registration{events, count};

    const std::int64_t end = milliseconds == INFINITE ? -1 : now_ms() + milliseconds;
    std::array<pollfd, 2 * MAXIMUM_WAIT_OBJECTS + 1> fds;  // likewise
    // One more of each for the send buffer this thread has filled.
    std::array<EventSource*, MAXIMUM_WAIT_OBJECTS + 1> sources;
    std::array<std::size_t, MAXIMUM_WAIT_OBJECTS + 1> source_slot;
    std::size_t n = 0;
    std::size_t source_count = 0;
    std::int64_t deadline = end;
    // The descriptors to poll: each event's eventfd and what its source
    // watches, and the earliest time a source must be driven by.
    auto gather = [&]() {
        n = 0;
        source_count = 0;
        deadline = end;
        for (DWORD i = 0; i < count; ++i) {
            fds[n++] = pollfd{events[i]->fd, POLLIN, 0};
            EventSource* s = events[i]->source.load(std::memory_order_acquire);
            std::int64_t source_deadline = -1;
            if (s != nullptr && s->prepare(fds[n], source_deadline)) {
                sources[source_count] = s;
                source_slot[source_count++] = n++;
                if (source_deadline >= 0 && (deadline < 0 || source_deadline < deadline)) deadline = source_deadline;
            }
        }
        std::int64_t no_deadline = -1;
        if (EventSource* s = held_by_this_thread; s != nullptr && s->prepare(fds[n], no_deadline)) {
            sources[source_count] = s;
            source_slot[source_count++] = n++;
        }
    };
    // Each source completes itself when its descriptor is ready or its time
    // is up, and raises its event.
    auto advance = [&](int polled) {
        for (std::size_t k = 0; k < source_count; ++k)
            sources[k]->advance(polled > 0 ? fds[source_slot[k]].revents : 0);
    };
    auto poll_for = [&](int timeout) -> int {
        int r = poll(fds.data(), n, timeout);
        if (r < 0 && errno != EINTR) record_errno(errno);
        return r;
    };
    // Sources are driven while this thread is not a registered waiter: a
    // completion it finds itself raises its event's flag, which it looks at
    // next, and writes and drains no eventfd.
    bool just_polled = false;
    for (;;) {
        if (!just_polled) {
            gather();
            if (source_count > 0) {
                const int r = poll_for(0);
                if (r < 0 && errno != EINTR) return WAIT_FAILED;
                advance(r);
            }
        }
        just_polled = false;
        if (DWORD which = first_signalled(); which != WAIT_TIMEOUT) return which;
        std::int64_t now = now_ms();
        if (end >= 0 && now >= end) return WAIT_TIMEOUT;

        // About to sleep: what this thread has sent goes out first.
        flush_thread_sends();
        // Registered before the flags are looked at once more, so that a
        // raise after that look writes an eventfd the poll below watches.
        registration.enter();
        if (DWORD which = first_signalled(); which != WAIT_TIMEOUT) return which;
        gather();
        now = now_ms();
        int timeout = -1;
        if (deadline >= 0) {
            std::int64_t left = deadline - now;
            timeout = left < 0 ? 0 : static_cast<int>(left > 0x7fffffff ? 0x7fffffff : left);
        }
        const int r = poll_for(timeout);
        registration.leave();
        if (r < 0 && errno != EINTR) return WAIT_FAILED;
        advance(r);
        just_polled = true;
    }
}

DWORD WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

BOOL CloseHandle(HANDLE object) {
    Object* o = as_object(object);
    return o != nullptr && o->close_handle() ? TRUE : FALSE;
}

void Sleep(DWORD milliseconds) {
    flush_thread_sends();
    timespec ts{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace winapi
