// Manual-reset events, waits on events and threads, and their failures.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace winapi;
using Clock = std::chrono::steady_clock;

// The cast truncates to whole milliseconds, so 29.9 ms counts as 29. Lower bounds in the tests
// have to allow for that.
long long ms_since(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Events closed at the end of a test, whatever happens in it.
struct Events {
    std::vector<HANDLE> all;
    // Makes a manual-reset event (the TRUE argument) and keeps its handle for the destructor, so
    // tests must not close it themselves. EXPECT_NE is used because the ASSERT macros return
    // without a value and cannot stand in a function that returns a handle.
    HANDLE make(BOOL initial = FALSE) {
        HANDLE h = CreateEventA(nullptr, TRUE, initial, nullptr);
        EXPECT_NE(h, nullptr);
        all.push_back(h);
        return h;
    }
    // Also runs when an ASSERT leaves the test early, which a CloseHandle at the end of the test
    // body would not.
    ~Events() {
        for (HANDLE h : all) CloseHandle(h);
    }
};

TEST(Events, ManualResetStaysRaisedUntilReset) {
    Events ev;
    HANDLE e = ev.make();
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    // Waits do not consume it.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(e, 1000), WAIT_OBJECT_0);
    // Raising it twice is still one raise: one reset clears it.
    ASSERT_TRUE(SetEvent(e));
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    // Resetting an event that is already clear succeeds and changes nothing.
    ASSERT_TRUE(ResetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
    ASSERT_TRUE(SetEvent(e));
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
}

TEST(Events, InitialStateRaised) {
    Events ev;
    HANDLE e = ev.make(TRUE);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_OBJECT_0);
    ResetEvent(e);
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_TIMEOUT);
}

// The second argument, FALSE, asks for auto-reset. Creation has to fail with ERROR_NOT_SUPPORTED,
// so a caller never gets an event that behaves differently from the one it asked for.
TEST(Events, AutoResetIsRefusedRatherThanEmulated) {
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(CreateEventA(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
}

// With several events raised, the wait reports the lowest index: "0101" raises 1 and 3 and gives
// WAIT_OBJECT_0 + 1.
TEST(Events, LowestSignalledIndexWins) {
    struct Case {
        const char* raised;  // '1' for each raised event, by index
        DWORD expected;
    };
    const Case cases[] = {
        {"0000", WAIT_TIMEOUT},  {"1000", WAIT_OBJECT_0},     {"0010", WAIT_OBJECT_0 + 2}, {"0101", WAIT_OBJECT_0 + 1},
        {"1111", WAIT_OBJECT_0}, {"0001", WAIT_OBJECT_0 + 3}, {"0011", WAIT_OBJECT_0 + 2},
    };
    Events ev;
    HANDLE h[4];
    for (HANDLE& e : h) e = ev.make();
    for (const Case& c : cases) {
        // Every event is set or reset for each case, because manual-reset events would otherwise
        // stay raised from the case before.
        for (int i = 0; i < 4; ++i) c.raised[i] == '1' ? SetEvent(h[i]) : ResetEvent(h[i]);
        EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, 0), c.expected) << c.raised;
        // The same answer however long the wait may be.
        if (c.expected != WAIT_TIMEOUT) {
            // Cases that expect a timeout are left out, since an infinite wait with nothing raised
            // would never return.
            EXPECT_EQ(WaitForMultipleObjects(4, h, FALSE, INFINITE), c.expected) << c.raised;
        }
    }
}

TEST(Events, ZeroTimeoutReturnsAtOnce) {
    Events ev;
    HANDLE h[2] = {ev.make(), ev.make()};
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(h[0], 0), WAIT_TIMEOUT);
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_TIMEOUT);
    EXPECT_LT(ms_since(t0), 20);
}

TEST(Events, FiniteTimeoutIsHonoured) {
    Events ev;
    HANDLE h[2] = {ev.make(), ev.make()};
    // Two lengths show that the timeout follows the argument: 30 must take from 28 to 229 ms, 120
    // from 118 to 319 ms.
    for (DWORD wait : {30u, 120u}) {
        auto t0 = Clock::now();
        EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, wait), WAIT_TIMEOUT);
        long long took = ms_since(t0);
        EXPECT_GE(took, static_cast<long long>(wait) - 2) << wait;  // the clock counts whole milliseconds
        EXPECT_LT(took, static_cast<long long>(wait) + 200) << wait;
    }
}

// The targets are the first and last index, so a waiter that watched only one end of the array
// would fail a round.
TEST(Events, SetEventFromAnotherThreadWakesTheWaiter) {
    Events ev;
    HANDLE h[3] = {ev.make(), ev.make(), ev.make()};
    for (int target : {0, 2}) {
        // The event raised in the first round stays raised; without this reset the second round
        // would return index 0 at once instead of waiting for index 2.
        for (HANDLE e : h) ResetEvent(e);
        std::thread setter([&h, target] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SetEvent(h[target]);
        });
        auto t0 = Clock::now();
        DWORD r = WaitForMultipleObjects(3, h, FALSE, 5000);
        long long took = ms_since(t0);
        // Joined before h and ev go out of scope, as the thread reads h by reference.
        setter.join();
        EXPECT_EQ(r, WAIT_OBJECT_0 + target);
        // The clock starts after the setter thread does, so a little of its 50 ms sleep may
        // already be over; hence 40.
        EXPECT_GE(took, 40);
        EXPECT_LT(took, 1000);
    }
}

std::atomic<int> thread_runs{0};

// The parameter points to an int in the test's own frame, so the test must wait for the thread to
// end before it returns. The count goes up before the return, so a wait satisfied by the thread's
// end must find it raised.
DWORD WINAPI sleepy_thread(LPVOID parameter) {
    std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int*>(parameter)));
    thread_runs.fetch_add(1);
    return 0;
}

TEST(Events, WaitOnThreadReturnsWhenItEnds) {
    // The counter is shared by all tests that start sleepy_thread, so it is cleared before the
    // exact count is checked.
    thread_runs = 0;
    int sleep_ms = 60;
    HANDLE t = CreateThread(nullptr, 0, sleepy_thread, &sleep_ms, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_TIMEOUT);
    auto t0 = Clock::now();
    EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
    EXPECT_LT(ms_since(t0), 1000);
    EXPECT_EQ(thread_runs.load(), 1);
    // An ended thread stays signalled.
    EXPECT_EQ(WaitForSingleObject(t, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Events, WaitOnEventAndThreadTogether) {
    Events ev;
    int sleep_ms = 30;
    HANDLE t = CreateThread(nullptr, 0, sleepy_thread, &sleep_ms, 0, nullptr);
    ASSERT_NE(t, nullptr);
    HANDLE h[2] = {ev.make(), t};
    // The event is still clear, so only the thread's end can satisfy this wait, at index 1. Once
    // the event is raised too, both are signalled and index 0 wins.
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 5000), WAIT_OBJECT_0 + 1);
    SetEvent(h[0]);
    EXPECT_EQ(WaitForMultipleObjects(2, h, FALSE, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(t));
}

TEST(Events, InvalidHandles) {
    Events ev;
    // Raised and placed first in the pair below, so a wait that stopped at the first signalled
    // handle would return WAIT_OBJECT_0 and miss the bad one.
    HANDLE good = ev.make(TRUE);
    struct Case {
        const char* what;
        HANDLE handle;
    };
    const Case cases[] = {{"null", nullptr}, {"INVALID_HANDLE_VALUE", INVALID_HANDLE_VALUE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The last error is cleared before each call, so a code left by the previous failure
        // cannot pass for this one's.
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForSingleObject(c.handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        // One bad handle fails the whole wait, even after a raised one.
        HANDLE pair[2] = {good, c.handle};
        SetLastError(ERROR_SUCCESS);
        EXPECT_EQ(WaitForMultipleObjects(2, pair, FALSE, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(SetEvent(c.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(ResetEvent(c.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(CloseHandle(c.handle));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
}

TEST(Events, InvalidWaitArguments) {
    Events ev;
    HANDLE h[2] = {ev.make(), ev.make()};
    SetLastError(ERROR_SUCCESS);
    EXPECT_EQ(WaitForMultipleObjects(0, h, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    SetLastError(ERROR_SUCCESS);
    // The array holds only two handles, so the count has to be refused before any handle is read.
    EXPECT_EQ(WaitForMultipleObjects(MAXIMUM_WAIT_OBJECTS + 1, h, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Events, SleepSleeps) {
    auto t0 = Clock::now();
    Sleep(30);
    long long took = ms_since(t0);
    // No allowance is needed here: truncation can only lower the figure, so 30 means at least 30
    // full milliseconds passed.
    EXPECT_GE(took, 30);
    EXPECT_LT(took, 500);
}

}  // namespace
