// The stalled-write rule of net_to_serial_pump (stalled_write.cpp), over
// plain numbers so that it needs nothing of the platform. The pump looks at
// a pending device write every next_look_in_ms, and after each look does
// what after_look says: wait on, cancel the write, or look at whether the
// client has gone.
#pragma once

struct WriteWatch {
    long still_ms = 0;       // since the device's output queue last shrank (or the stop came)
    bool stopping = false;   // a takeover or stop waits for the write
    long drain_left_ms = 0;  // once stopping: what the drain time leaves
};
enum class WriteStep { wait, cancel, look_at_client };

// How long a write of `bytes` takes to drain at `speed` bit/s (0: unknown),
// with room to spare.
long drain_time_ms(unsigned long bytes, unsigned long speed);
long next_look_in_ms(const WriteWatch& watch);
// A takeover or stop has come: the write has drain_ms left to finish.
void watch_stop(WriteWatch& watch, long drain_ms);
// Once stopping, a further write of a drain time of drain_ms: the time left
// grows by what its bytes take (not by the second of room the first write
// had), and the time the device has taken nothing carries on.
void watch_more(WriteWatch& watch, long drain_ms);
// A look, step_ms after the last one; `moved` when the queue has shrunk since.
WriteStep after_look(WriteWatch& watch, bool moved, long step_ms);
