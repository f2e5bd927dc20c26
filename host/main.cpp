// Program entry: picks the run mode from the command line.
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "diagnostics/diagnostics.h"
#include "host/host.h"
#include "relay/relay.h"

void print_usage() {
    std::fputs("Usage: ttyhub [-i pathname | -r | -d]\n", stdout);
    std::fputs("   -i pathname     install service 'ttyhub'; pathname\n", stdout);
    std::fputs("                   must be the full path to the binary\n", stdout);
    std::fputs("   -r              remove service 'ttyhub'\n", stdout);
    std::fputs("   -d              run ttyhub in debug mode (in the foreground)\n", stdout);
    std::fflush(stdout);
}

namespace {

// How long the end of the process waits for a reader that takes no more of
// the diagnostic lines still queued.
constexpr DWORD diagnostics_patience_ms = 200;

// The whole server on this thread, without the service control manager;
// it runs until the process is ended from outside.
int run_foreground() {
    post_diagnostic(to_standard_output, "ttyhub: running in debug mode\n");
    echo_audit_trail_to_stderr();  // standard output stays as it is
    int error = 0;
    int code = server_start(&error);
    if (code != 0) {
        char line[96];
        post_diagnostic(to_standard_output,
                        format_line(line, "ttyhub: debug: init failed, return code %d [%d]\n", code, error));
        finish_diagnostics(diagnostics_patience_ms);
        return 1;
    }
    run_supervisor(run_console);
    finish_diagnostics(diagnostics_patience_ms);
    return 0;
}

int run_service() {
    char name[] = "ttyhub";
    const SERVICE_TABLE_ENTRYA table[] = {{name, service_entry}, {nullptr, nullptr}};
    // Returns only when the service has stopped. From a command prompt it
    // fails: that is said on the debugger channel, not on standard output.
    if (!StartServiceCtrlDispatcherA(table))
        debug_print(" [ttyhub] StartServiceCtrlDispatcher error = %d\n", static_cast<long>(GetLastError()));
    finish_diagnostics(diagnostics_patience_ms);
    return 0;
}

bool is_rfc2217_switch(int argc, char** argv, int at) { return argc > at && std::strcmp(argv[at], "--rfc2217") == 0; }

// Takes the "--rfc2217 ENTRY" pairs from argv[at] on, up to the first word
// that is not "--rfc2217", into the listener table. Returns 0, or 1
// (refused, with its line) to return.
int take_rfc2217_options(int argc, char** argv, int at) {
    for (; is_rfc2217_switch(argc, argv, at); at += 2) {
        if (argc <= at + 1) return refuse_rfc2217_option(nullptr, nullptr);
        Rfc2217Listener listener{};
        Rfc2217Why why{};
        if (parse_rfc2217_entry(argv[at + 1], &listener, &why) != rfc2217_entry_taken ||
            add_rfc2217_listener(listener, rfc2217_listeners, &rfc2217_listener_count, &why) != rfc2217_entry_taken)
            return refuse_rfc2217_option(argv[at + 1], why.text);
    }
    return 0;
}

// argv[at] on is one or more "--rfc2217" switches, each with its ENTRY after
// it (the last may lack it: that is refused as it is taken).
bool only_rfc2217_pairs(int argc, char** argv, int at) {
    if (argc <= at) return false;
    for (; at < argc; at += 2)
        if (!is_rfc2217_switch(argc, argv, at)) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc <= 1) return run_service();
    if (std::strcmp(argv[1], "-i") == 0) {
        if (argc == 3) return install_service(argv[2]);
        if (only_rfc2217_pairs(argc, argv, 3)) {
            if (take_rfc2217_options(argc, argv, 3) != 0) return 1;
            // The ENTRIES, every second word from argv[4], as given.
            char* entries[rfc2217_listener_max];
            int count = 0;
            for (int at = 4; at < argc; at += 2) entries[count++] = argv[at];
            return install_service(argv[2], entries, count);
        }
        print_usage();
        return 1;
    }
    if (std::strcmp(argv[1], "-r") == 0) return remove_service();
    if (std::strcmp(argv[1], "-d") == 0) {
        // The first other further argument and all after it are ignored, as
        // further arguments always were.
        if (take_rfc2217_options(argc, argv, 2) != 0) return 1;
        return run_foreground();
    }
    // The service's command line with its RFC 2217 listeners.
    if (only_rfc2217_pairs(argc, argv, 1)) {
        if (take_rfc2217_options(argc, argv, 1) != 0) return 1;
        return run_service();
    }
    print_usage();
    return 1;
}
