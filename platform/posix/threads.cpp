// Threads: a wait on a thread handle returns once the thread has ended.
#include <pthread.h>

#include <new>

#include "objects.h"

namespace winapi {
namespace detail {
namespace {

struct Thread : Object {
    Thread() : Object(Kind::thread) {}
    bool close_handle() override;
    Event* wait_event() override { return &done; }
    pthread_t id{};
    LPTHREAD_START_ROUTINE start = nullptr;
    LPVOID parameter = nullptr;
    Event done;
    std::atomic<bool> joinable{true};
};

void* thread_main(void* arg) {
    auto* t = static_cast<Thread*>(arg);
    t->start(t->parameter);
    flush_thread_sends();
    set_event(t->done);
    return nullptr;
}

bool Thread::close_handle() {
    // A thread that has ended is joined so that it leaves nothing behind; one
    // still running is detached and frees its record when it is done.
    if (done.signalled.load(std::memory_order_acquire)) {
        pthread_join(id, nullptr);
        delete this;
    } else {
        // Still running: it keeps using its record, so the record is leaked
        // deliberately rather than freed under it. The server never does this.
        pthread_detach(id);
    }
    return true;
}

}  // namespace

}  // namespace detail

using namespace detail;

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stack_size, LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD,
                    LPDWORD thread_id) {
    auto* t = new (std::nothrow) Thread();
    if (t == nullptr || t->done.fd < 0) {
        delete t;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    t->start = start;
    t->parameter = parameter;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (stack_size != 0) pthread_attr_setstacksize(&attr, stack_size);
    int rc = pthread_create(&t->id, &attr, thread_main, t);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        record_errno(rc);
        delete t;
        return nullptr;
    }
    if (thread_id != nullptr) *thread_id = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(t));
    return t;
}

LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    // The volatile of the Windows signature is not what makes it atomic.
    auto* target = const_cast<LONG*>(destination);
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

}  // namespace winapi
