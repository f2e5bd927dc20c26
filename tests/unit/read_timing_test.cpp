// When overlapped serial reads and writes complete, by the COMMTIMEOUTS rules.
#include "win32.h"
// win32.h first: the system headers below define macros of the same names.
#include <gtest/gtest.h>

#include "read_timing.h"

namespace {

using namespace winapi;
using detail::next_look_ms;
using detail::read_deadline;
using detail::write_deadline;

// The time-outs the server sets on every port it opens: 20 ms between bytes,
// 50 ms for the whole read.
constexpr COMMTIMEOUTS server_timeouts{20, 0, 50, 0, 0};
// With every field zero neither a read nor a write has a timer, so the deadline expected from it
// is -1.
constexpr COMMTIMEOUTS none{0, 0, 0, 0, 0};
// Any non-zero start shows that the functions return points in time, not durations: 50 ms for the
// whole read must come back as 100050.
constexpr std::int64_t start = 100000;

struct ReadCase {
    const char* what;
    COMMTIMEOUTS t;
    DWORD asked;
    DWORD received;
    // Stays 0 in the rows where nothing was received; the interval must not run from it then, as
    // "interval only, nothing in" checks.
    std::int64_t last_byte;  // ms after start
    std::int64_t expected;   // ms after start; -1: waits for the full buffer
};

// With both read time-outs set, the earlier end wins. Ten bytes, the last at 5 ms, end at 5 + 20 =
// 25, before the total of 50; with the last at 40 the gap would end at 60, so the total ends the
// read. The multiplier counts the bytes asked for, not those received: 10 * 5 + 100 = 150.
const ReadCase read_cases[] = {
    {"silent line: the total time-out", server_timeouts, 1024, 0, 0, 50},
    {"burst: 20 ms after its last byte", server_timeouts, 1024, 10, 5, 25},
    {"burst at the very start", server_timeouts, 1024, 3, 0, 20},
    {"late burst: the total time-out comes first", server_timeouts, 1024, 10, 40, 50},
    {"gap and total end together", server_timeouts, 1024, 10, 30, 50},
    {"a slow stream never outlives the total", server_timeouts, 1024, 200, 49, 50},
    {"all zero: waits for the full buffer", none, 1024, 0, 0, -1},
    {"all zero, some bytes in: still waits", none, 1024, 100, 10, -1},
    {"interval only, nothing in: no timer yet", {20, 0, 0, 0, 0}, 1024, 0, 0, -1},
    {"interval only, bytes in", {20, 0, 0, 0, 0}, 1024, 3, 100, 120},
    {"MAXDWORD/0/0: at once with nothing", {MAXDWORD, 0, 0, 0, 0}, 1024, 0, 0, 0},
    {"MAXDWORD/0/0: at once with what is there", {MAXDWORD, 0, 0, 0, 0}, 1024, 7, 0, 0},
    {"total constant only", {0, 0, 100, 0, 0}, 1024, 0, 0, 100},
    {"total multiplier and constant", {0, 10, 100, 0, 0}, 5, 0, 0, 150},
    {"MAXDWORD/MAXDWORD/c, nothing in: the constant", {MAXDWORD, MAXDWORD, 200, 0, 0}, 1024, 0, 0, 200},
    {"MAXDWORD/MAXDWORD/c: the first byte ends it", {MAXDWORD, MAXDWORD, 200, 0, 0}, 1024, 1, 5, 5},
};

TEST(ReadTiming, ReadDeadlines) {
    for (const ReadCase& c : read_cases) {
        // -1 is passed on as it is; adding the start would turn it into 99999, an ordinary
        // deadline.
        std::int64_t expected = c.expected < 0 ? -1 : start + c.expected;
        EXPECT_EQ(read_deadline(c.t, c.asked, c.received, start, start + c.last_byte), expected) << c.what;
    }
}

TEST(ReadTiming, WriteTimeoutsDoNotTouchReads) {
    // The last two fields belong to writes. If they leaked into the read total, this would give 10
    // * 1024 + 1000 = 11240 ms instead of no deadline.
    EXPECT_EQ(read_deadline({0, 0, 0, 10, 1000}, 1024, 0, start, start), -1);
    EXPECT_EQ(read_deadline({20, 0, 50, 10, 1000}, 1024, 0, start, start), start + 50);
}

// There is no last byte here: a write's deadline follows from the size asked for and the start
// alone, 2 * 10 + 100 = 120 ms in the row with both fields.
struct WriteCase {
    const char* what;
    COMMTIMEOUTS t;
    DWORD asked;
    std::int64_t expected;  // ms after start; -1: no time-out
};

const WriteCase write_cases[] = {
    {"the server's writes have no time-out", server_timeouts, 1024, -1},
    {"read time-outs do not bound writes", {MAXDWORD, MAXDWORD, 1, 0, 0}, 1024, -1},
    {"constant only", {0, 0, 0, 0, 100}, 1024, 100},
    {"multiplier only", {0, 0, 0, 5, 0}, 4, 20},
    {"multiplier and constant", {0, 0, 0, 2, 100}, 10, 120},
    {"large multiplier does not wrap", {0, 0, 0, 1000000, 0}, 1024, 1024000000},
};

TEST(ReadTiming, WriteDeadlines) {
    for (const WriteCase& c : write_cases) {
        std::int64_t expected = c.expected < 0 ? -1 : start + c.expected;
        EXPECT_EQ(write_deadline(c.t, c.asked, start), expected) << c.what;
    }
}

struct LookCase {
    const char* what;
    DWORD interval;
    DWORD left;               // bytes the buffer still takes
    // Together with elapsed_us this gives the line's rate; if either is zero there is no rate, and
    // the answer is -1.
    std::int64_t seen;        // bytes since the first piece
    std::int64_t elapsed_us;  // since the first piece
    std::int64_t expected;    // ms after the last byte; -1: at each piece
};

// The expected wait is the smaller of a quarter of the interval and the time until the buffer
// fills, in whole milliseconds; below 1 ms it is -1. 100 bytes in 2000 us are 20 us a byte, so 100
// more take 2 ms, less than 20 / 4 = 5. An interval of 3 gives 3 / 4 = 0, hence -1.
const LookCase look_cases[] = {
    {"9600 bit/s into the server's read: every 5 ms", 20, 1000, 16, 16667, 5},
    {"no interval time-out: each piece", 0, 1000, 16, 16667, -1},
    {"MAXDWORD interval: each piece", MAXDWORD, 1000, 16, 16667, -1},
    {"the first piece: no rate yet", 20, 1000, 0, 0, -1},
    {"no time has passed: no rate yet", 20, 1000, 16, 0, -1},
    {"a full buffer: nothing to wait for", 20, 0, 1024, 100000, -1},
    {"the buffer fills within a millisecond: each piece", 20, 24, 1000, 1000, -1},
    {"no later than the buffer fills", 20, 100, 100, 2000, 2},
    {"just a millisecond", 20, 10, 10, 1000, 1},
    {"a quarter of a short interval", 8, 1000, 16, 16667, 2},
    {"an interval too short to wait within", 3, 1000, 16, 16667, -1},
};

TEST(ReadTiming, NextLooks) {
    // The result is a delay after the last byte, so unlike the deadlines it is compared without
    // adding the start.
    for (const LookCase& c : look_cases)
        EXPECT_EQ(next_look_ms(c.interval, c.left, c.seen, c.elapsed_us), c.expected) << c.what;
}

}  // namespace
