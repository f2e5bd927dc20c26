// The life of a link, for the supervisor: its pumps started, stopped and
// joined, its client let go; and the console's link and port, which an RFC
// 2217 newcomer may take over.
#include "relay/link.h"
#include "relay/relay.h"
#include "serial/serial.h"

namespace {

// A pump's thread: the pump, then, for the last of a link's two, its
// pumps_done raised.
void pump_returned(Link& link) {
    for (;;) {
        const LONG running = InterlockedCompareExchange(&link.pumps_running, 0, 0);  // read whole
        if (InterlockedCompareExchange(&link.pumps_running, running - 1, running) != running) continue;
        if (running == 1 && link.pumps_done != nullptr) SetEvent(link.pumps_done);
        return;
    }
}

DWORD WINAPI net_to_serial_thread(LPVOID link) {
    net_to_serial_pump(link);
    pump_returned(*static_cast<Link*>(link));
    return 0;
}

DWORD WINAPI serial_to_net_thread(LPVOID link) {
    serial_to_net_pump(link);
    pump_returned(*static_cast<Link*>(link));
    return 0;
}

// A device whose read failed (unplugged, gone) is of no use any more,
// whatever autoclose says: closed, the next "open" opens it again. Called
// once the pumps are joined.
void close_failed_device() {
    if (!console_link_record.read_failed) return;
    console_link_record.read_failed = false;
    audit_port_closing(PortClose::device_failed);
    close_port();
}

}  // namespace

void start_pumps(Link& link) {
    // The client sees only bytes that arrive after the relay starts.
    PurgeComm(link.device, PURGE_RXABORT | PURGE_RXCLEAR);
    if (link.pumps_done != nullptr) ResetEvent(link.pumps_done);
    link.pumps_running = 2;
    link.net_to_serial = CreateThread(nullptr, 0, net_to_serial_thread, &link, 0, nullptr);
    if (link.net_to_serial == nullptr) pump_returned(link);
    link.serial_to_net = CreateThread(nullptr, 0, serial_to_net_thread, &link, 0, nullptr);
    if (link.serial_to_net == nullptr) pump_returned(link);
}

bool pumps_started(const Link& link) { return link.net_to_serial != nullptr || link.serial_to_net != nullptr; }

void tell_pumps_to_stop(Link& link) {
    // Raising stop_pumps alone does not wake net_to_serial_pump from its wait
    // for socket data; shutting the socket down does.
    SetEvent(link.stop_pumps);
    if (link.socket != INVALID_SOCKET) shutdown(link.socket, SD_BOTH);
}

void join_pumps(Link& link) {
    for (HANDLE* thread : {&link.net_to_serial, &link.serial_to_net}) {
        if (*thread == nullptr) continue;  // a thread that failed to start
        WaitForSingleObject(*thread, INFINITE);
        CloseHandle(*thread);
        *thread = nullptr;
    }
}

void stop_pumps_and_join(Link& link) {
    tell_pumps_to_stop(link);
    join_pumps(link);
}

void let_client_go(Link& link) {
    if (link.socket != INVALID_SOCKET) {
        // Written once the pumps are joined (its reason and counts are known
        // only then), and so after the shutdown that ended them: a client
        // may see its end a moment before this line is queued.
        audit_link_ended(link.trail);
        closesocket(link.socket);
        link.socket = INVALID_SOCKET;
    }
    ResetEvent(link.link_ended);
    ResetEvent(link.stop_pumps);
}

void tear_down_console_link() {
    Link& link = console_link_record;
    // The record holds client_socket from the pumps' start on; a client that
    // never relayed is put there now, while no pump reads it.
    if (!pumps_started(link)) link.socket = client_socket;
    stop_pumps_and_join(link);
    let_client_go(link);
    client_socket = INVALID_SOCKET;
    close_failed_device();
}

void end_console_link() {
    tear_down_console_link();
    if (port_settings.autoclose != 0) {
        audit_port_closing(PortClose::autoclose);
        close_port();
    }
}

bool console_holds(int com_port) { return port_holds_device() && port_state.port == com_port; }

void let_console_port_go(PortClose reason) {
    if (pumps_started(console_link_record)) {
        note_link_end(console_link_record.trail, LinkEnd::takeover);
        tear_down_console_link();
    }
    audit_port_closing(reason);
    close_port();
}
