// When a pending device write has stalled, and what the pump does about it:
// plain arithmetic over what the pump has seen, so that a table can test it.
//
// The write moves while the device's output queue shrinks; one that has
// moved no byte for stall_limit_ms has stalled (a device that has stopped
// taking bytes).
// - A takeover or stop gives a write that moves the time it needs to drain,
//   so that no byte on a line that moves is cut short, and cancels a stalled
//   one at once: a device that takes nothing never holds the supervisor for
//   more than about stall_limit_ms.
// - While the link runs, a stalled write has the pump look at the client: one
//   that has left ends the link, so that autoclose lets the port go. On a
//   line that moves the pump goes on, and the client's last bytes all reach
//   the device before the end of the stream ends the link.
#include "relay/stalled_write.h"

namespace {

// A device write that has moved no byte for this long has stalled.
constexpr long stall_limit_ms = 1000;
// How often a pending write's progress is looked at: while the link runs,
// and once a stop waits for it.
constexpr long moving_step_ms = 250;
constexpr long stall_step_ms = 100;
// What drain_time_ms adds to a write's own time.
constexpr long drain_room_ms = 1000;

}  // namespace

// 12 bit times a byte covers every framing; the second on top gives the
// write room to show that it moves. A device that cannot tell its speed is
// taken as the slowest line in use.
long drain_time_ms(unsigned long bytes, unsigned long speed) {
    if (speed == 0) speed = 300;
    return static_cast<long>(static_cast<unsigned long long>(bytes) * 12 * 1000 / speed) + drain_room_ms;
}

long next_look_in_ms(const WriteWatch& watch) { return watch.stopping ? stall_step_ms : moving_step_ms; }

void watch_stop(WriteWatch& watch, long drain_ms) {
    watch.still_ms = 0;  // the stop gives the write a second to show that it moves
    watch.stopping = true;
    watch.drain_left_ms = drain_ms;
}

void watch_more(WriteWatch& watch, long drain_ms) {
    if (watch.drain_left_ms < 0) watch.drain_left_ms = 0;
    watch.drain_left_ms += drain_ms - drain_room_ms;
}

WriteStep after_look(WriteWatch& watch, bool moved, long step_ms) {
    watch.still_ms = moved ? 0 : watch.still_ms + step_ms;
    const bool stalled = watch.still_ms >= stall_limit_ms;
    if (!watch.stopping) return stalled ? WriteStep::look_at_client : WriteStep::wait;
    watch.drain_left_ms -= step_ms;
    return stalled || watch.drain_left_ms <= 0 ? WriteStep::cancel : WriteStep::wait;
}
