// The stalled-write rule of the client-to-device pump: when a pending device
// write waits on, is cancelled, or has the pump look at the client.
#include <gtest/gtest.h>

#include "relay/stalled_write.h"

namespace {

struct DrainCase {
    unsigned long bytes;
    unsigned long speed;  // bit/s; 0: the device cannot tell
    long expected_ms;
};

const DrainCase drain_cases[] = {
    {1024, 9600, 2280},  // 12 bit times a byte, and a second
    {1024, 115200, 1106}, {1, 4000000, 1000}, {0, 9600, 1000},
    {1024, 300, 41960},   {1024, 0, 41960},  // unknown: as slow as 300 bit/s
};

TEST(StalledWrite, DrainTimes) {
    for (const DrainCase& c : drain_cases)
        EXPECT_EQ(drain_time_ms(c.bytes, c.speed), c.expected_ms) << c.bytes << " bytes at " << c.speed;
}

// A pending write looked at until the rule asks for more than waiting: each
// look sees the device's queue shrink ('m') or not ('.').
struct Timeline {
    const char* what;
    long stop_drain_ms;  // -1: no stop; else a stop before the first look, with this drain time
    const char* looks;
    WriteStep expected;  // wait: never anything else
    long at_ms;          // when, after the write started (or the stop came)
};

const Timeline timelines[] = {
    {"a device that takes nothing: look at the client after a second", -1, "........", WriteStep::look_at_client, 1000},
    {"a line that moves never looks at the client", -1, "mmmmmmmmmmmm", WriteStep::wait, 3000},
    {"a line that stops moving: a second after its last progress", -1, "mm......", WriteStep::look_at_client, 1500},
    {"progress starts the second again", -1, "...m.......", WriteStep::look_at_client, 2000},
    {"stop on a stalled write: cancelled a second later", 5000, "............", WriteStep::cancel, 1000},
    {"stop on a moving write: cancelled once the drain time is over", 1100, "mmmmmmmmmmmmm", WriteStep::cancel, 1100},
    {"stop on a moving write that then stalls", 5000, "mm..........", WriteStep::cancel, 1200},
    {"a 1024-byte write at 9600 bit/s drains for 2280 ms", 2280, "mmmmmmmmmmmmmmmmmmmmmmmmm", WriteStep::cancel, 2300},
    {"a stop's write that moves within its drain time waits", 5000, "m.m.m.m.m.", WriteStep::wait, 1000},
};

TEST(StalledWrite, Timelines) {
    for (const Timeline& c : timelines) {
        WriteWatch watch;
        if (c.stop_drain_ms >= 0) watch_stop(watch, c.stop_drain_ms);
        long t = 0;
        WriteStep step = WriteStep::wait;
        for (const char* look = c.looks; *look != '\0' && step == WriteStep::wait; ++look) {
            const long in = next_look_in_ms(watch);
            t += in;
            step = after_look(watch, *look == 'm', in);
        }
        EXPECT_EQ(step, c.expected) << c.what;
        EXPECT_EQ(t, c.at_ms) << c.what;
    }
}

// Writes one after another once a stop has come: each '|' ends the pending
// write (it completed) and starts the next, of `next_drain_ms`. They share
// one budget: a device that takes nothing holds all of them for one second,
// and a moving one has the time its bytes take.
struct StopTimeline {
    const char* what;
    long first_drain_ms;
    long next_drain_ms;
    const char* looks;
    WriteStep expected;
    long at_ms;  // after the stop
};

const StopTimeline stop_timelines[] = {
    {"a device that takes nothing: the second write ends with the first's second", 5000, 5000, ".....|.........",
     WriteStep::cancel, 1000},
    {"progress in the first write gives the second a second of its own", 5000, 5000, "....m|..........",
     WriteStep::cancel, 1500},
    {"a moving line: the next write adds its bytes' time, not another second", 1106, 1106, "mmmmm|mmmmmmmmmm",
     WriteStep::cancel, 1300},
    {"a moving line with time left waits on", 5000, 5000, "mmmmm|mmmmm", WriteStep::wait, 1000},
};

TEST(StalledWrite, WritesAfterTheStopShareItsBudget) {
    for (const StopTimeline& c : stop_timelines) {
        WriteWatch watch;
        watch_stop(watch, c.first_drain_ms);
        long t = 0;
        WriteStep step = WriteStep::wait;
        for (const char* look = c.looks; *look != '\0' && step == WriteStep::wait; ++look) {
            if (*look == '|') {
                watch_more(watch, c.next_drain_ms);
                continue;
            }
            const long in = next_look_in_ms(watch);
            t += in;
            step = after_look(watch, *look == 'm', in);
        }
        EXPECT_EQ(step, c.expected) << c.what;
        EXPECT_EQ(t, c.at_ms) << c.what;
    }
}

}  // namespace
