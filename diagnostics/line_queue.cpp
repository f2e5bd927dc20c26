// The diagnostics queue and its writer thread (diagnostics.h says why).
#include <array>
#include <cstdio>
#include <cstring>

#include "diagnostics/diagnostics.h"

namespace {

constexpr std::size_t queue_bytes = 64 * 1024;  // a pipe's worth, behind the pipe's own
constexpr std::size_t longest_line = 1023;
// Each queued line: its sinks, its length (two bytes, low first), its bytes.
constexpr std::size_t header_bytes = 3;
constexpr std::array<unsigned, 3> all_sinks = {to_debugger, to_standard_output, to_standard_error};
constexpr const char* dropped_format = "ttyhub: %lu lines dropped\n";

struct DiagnosticQueue {
    CRITICAL_SECTION lock;  // guards every field below but the handles
    std::array<unsigned char, queue_bytes> ring;
    std::size_t head;                                     // where the oldest line starts
    std::size_t used;                                     // bytes queued
    std::array<unsigned long, all_sinks.size()> dropped;  // lines each sink lost since its last report
    unsigned long written;  // lines the writer has finished: what finish_diagnostics sees move
    bool ending;            // the writer ends once it has caught up
    HANDLE has_work;        // raised while a line or a report of dropped lines waits
    HANDLE idle;            // raised while nothing waits and the writer is between lines
    HANDLE writer;          // nullptr when it could not start or has ended: lines are then written at once
};

DiagnosticQueue queue;

struct Line {
    unsigned sinks;
    char text[longest_line + 1];
};

void write_line(const Line& line) {
    if (line.sinks & to_debugger) OutputDebugStringA(line.text);
    // Unbuffered (see ready_queue), so a write that waits for its reader
    // holds nothing the runtime flushes when the process ends.
    if (line.sinks & to_standard_output) std::fputs(line.text, stdout);
    if (line.sinks & to_standard_error) std::fputs(line.text, stderr);
}

void ring_put(std::size_t at, const void* bytes, std::size_t n) {
    at %= queue_bytes;
    const std::size_t first = n < queue_bytes - at ? n : queue_bytes - at;
    std::memcpy(queue.ring.data() + at, bytes, first);
    std::memcpy(queue.ring.data(), static_cast<const unsigned char*>(bytes) + first, n - first);
}

void ring_take(void* bytes, std::size_t n) {
    const std::size_t first = n < queue_bytes - queue.head ? n : queue_bytes - queue.head;
    std::memcpy(bytes, queue.ring.data() + queue.head, first);
    std::memcpy(static_cast<unsigned char*>(bytes) + first, queue.ring.data(), n - first);
    queue.head = (queue.head + n) % queue_bytes;
    queue.used -= n;
}

DWORD WINAPI diagnostics_writer(LPVOID) {
    Line line;
    for (;;) {
        WaitForSingleObject(queue.has_work, INFINITE);
        bool have_line = false;
        std::array<unsigned long, all_sinks.size()> lost = {};
        EnterCriticalSection(&queue.lock);
        if (queue.used > 0) {
            unsigned char header[header_bytes];
            ring_take(header, sizeof header);
            const std::size_t length = header[1] | static_cast<std::size_t>(header[2]) << 8;
            line.sinks = header[0];
            ring_take(line.text, length);
            line.text[length] = '\0';
            have_line = true;
        } else {
            // Caught up: the count of what was lost on the way goes next.
            lost = queue.dropped;
            queue.dropped = {};
            if (lost == decltype(lost){}) {
                ResetEvent(queue.has_work);
                SetEvent(queue.idle);
                if (queue.ending) {
                    LeaveCriticalSection(&queue.lock);
                    return 0;
                }
            }
        }
        LeaveCriticalSection(&queue.lock);
        if (have_line) write_line(line);
        for (std::size_t i = 0; i < all_sinks.size(); ++i) {
            if (lost[i] == 0) continue;
            Line report;
            report.sinks = all_sinks[i];
            std::snprintf(report.text, sizeof report.text, dropped_format, lost[i]);
            write_line(report);
        }
        if (!have_line && lost == decltype(lost){}) continue;
        EnterCriticalSection(&queue.lock);
        ++queue.written;
        LeaveCriticalSection(&queue.lock);
    }
}

// The queue, made by the first thread that needs it (the language makes any
// other wait until it is made), with its writer running.
DiagnosticQueue& ready_queue() {
    static const bool made = [] {
        InitializeCriticalSection(&queue.lock);
        queue.head = 0;
        queue.used = 0;
        queue.dropped = {};
        queue.written = 0;
        queue.ending = false;
        // The Windows runtime buffers both when they are pipes or files.
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        std::setvbuf(stderr, nullptr, _IONBF, 0);
        queue.has_work = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        queue.idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
        queue.writer = queue.has_work != nullptr && queue.idle != nullptr
                           ? CreateThread(nullptr, 0, diagnostics_writer, nullptr, 0, nullptr)
                           : nullptr;
        return true;
    }();
    static_cast<void>(made);
    return queue;
}

}  // namespace

void post_diagnostic(unsigned sinks, std::string_view text) {
    DiagnosticQueue& q = ready_queue();
    text = text.substr(0, longest_line);
    EnterCriticalSection(&q.lock);
    if (q.writer == nullptr) {
        // No writer (it could not start, or it has ended): at once.
        LeaveCriticalSection(&q.lock);
        Line line;
        line.sinks = sinks;
        if (!text.empty()) std::memcpy(line.text, text.data(), text.size());  // an empty view may hold no pointer
        line.text[text.size()] = '\0';
        write_line(line);
        return;
    }
    if (q.used + header_bytes + text.size() > queue_bytes) {
        for (std::size_t i = 0; i < all_sinks.size(); ++i)
            if (sinks & all_sinks[i]) ++q.dropped[i];
    } else {
        const unsigned char header[header_bytes] = {static_cast<unsigned char>(sinks),
                                                    static_cast<unsigned char>(text.size() & 0xff),
                                                    static_cast<unsigned char>(text.size() >> 8)};
        ring_put(q.head + q.used, header, sizeof header);
        if (!text.empty()) ring_put(q.head + q.used + sizeof header, text.data(), text.size());
        q.used += sizeof header + text.size();
    }
    ResetEvent(q.idle);
    SetEvent(q.has_work);
    LeaveCriticalSection(&q.lock);
}

bool finish_diagnostics(DWORD patience_ms) {
    DiagnosticQueue& q = ready_queue();
    EnterCriticalSection(&q.lock);
    const HANDLE writer = q.writer;
    LeaveCriticalSection(&q.lock);
    if (writer == nullptr) return true;
    auto written = [&q] {
        EnterCriticalSection(&q.lock);
        const unsigned long n = q.written;
        LeaveCriticalSection(&q.lock);
        return n;
    };
    bool caught_up = false;
    for (unsigned long seen = written();;) {
        if (WaitForSingleObject(q.idle, patience_ms) == WAIT_OBJECT_0) {
            caught_up = true;
            break;
        }
        const unsigned long now = written();
        if (now == seen) break;
        seen = now;
    }
    // The writer ends too, and is joined, unless a reader still holds it: a
    // process leaves no thread of its own running (a sanitizer's runtime, for
    // one, waits at the end for threads still running, and reports those
    // never joined).
    EnterCriticalSection(&q.lock);
    q.ending = true;
    SetEvent(q.has_work);
    LeaveCriticalSection(&q.lock);
    if (caught_up && WaitForSingleObject(writer, patience_ms) == WAIT_OBJECT_0) {
        EnterCriticalSection(&q.lock);
        q.writer = nullptr;  // a line after this is written at once
        LeaveCriticalSection(&q.lock);
        CloseHandle(writer);
    }
    return caught_up;
}
