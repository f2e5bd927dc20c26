// Every test ends within a bound: a wait that never returns is a fault of
// the layer under test, and it fails the run with the test's name instead of
// hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::chrono::seconds test_bound{10};

// Lives until the process ends and is never destroyed: its thread waits on
// the condition variable to the last, and destroying one that a thread
// waits on blocks the exit.
struct WatchState {
    std::mutex lock;
    std::condition_variable wake;
    bool armed = false;
    std::chrono::steady_clock::time_point deadline{};
    std::string running;

    [[noreturn]] void watch() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (!armed) {
                wake.wait(g);
                continue;
            }
            if (wake.wait_until(g, deadline) == std::cv_status::timeout && armed &&
                std::chrono::steady_clock::now() >= deadline) {
                std::fprintf(stderr, "\n[ WATCHDOG ] %s still running after %lld s: a wait did not end\n",
                             running.c_str(), static_cast<long long>(test_bound.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        }
    }
};

class Watchdog : public ::testing::EmptyTestEventListener {
public:
    Watchdog() : state_(new WatchState) {
        std::thread([s = state_] { s->watch(); }).detach();
    }

private:
    void OnTestStart(const ::testing::TestInfo& info) override {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->running = std::string(info.test_suite_name()) + "." + info.name();
        state_->deadline = std::chrono::steady_clock::now() + test_bound;
        state_->armed = true;
        state_->wake.notify_all();
    }

    void OnTestEnd(const ::testing::TestInfo&) override {
        std::lock_guard<std::mutex> g(state_->lock);
        state_->armed = false;
        state_->wake.notify_all();
    }

    WatchState* state_;  // deliberately never freed (see WatchState)
};

// Registered before main runs the tests; the listener list owns the listener.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog);
    return true;
}();

}  // namespace
