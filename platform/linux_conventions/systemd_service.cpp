// ttyhub as a systemd service: where its unit goes, what the unit says (its
// manual page, its start after the network, its restarts, its sandbox), the
// target that starts it at boot and the status it shows while it runs.
#include <cstdlib>

#include "linux_conventions.h"

namespace linux_conventions {
namespace {

constexpr const char* default_unit_dir = "/etc/systemd/system";

// What the service may do. It runs as root, but root with no capability at
// all: it can open the device nodes root owns (every serial driver's, under
// whatever group a distribution or a udev rule gives them, so no device
// allow-list and no group to name), write nothing but /run/lock (UUCP lock
// files), reach nothing but TCP/IP and AF_UNIX sockets (the listener, the
// notify socket, the journal), and make no system call beyond those a
// service needs. Each line keeps its own reason:
// - no PrivateDevices=, DevicePolicy= or DeviceAllow=: any serial device must
//   open, whatever its driver (ProtectClock= adds its rtc entry only to an
//   allow-list that exists, so it leaves the devices open);
// - no PrivateUsers=, User= or DynamicUser=: see above;
// - "-/run/lock": a machine without that directory still starts the service;
// - SystemCallErrorNumber=: a refused call fails with EPERM rather than
//   killing the server in the middle of a relay.
constexpr const char* sandbox_lines =
    "NoNewPrivileges=yes\n"
    "CapabilityBoundingSet=\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=-/run/lock\n"
    "ProtectHome=yes\n"
    "PrivateTmp=yes\n"
    "PrivateMounts=yes\n"
    "ProtectProc=invisible\n"
    "ProcSubset=pid\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectKernelLogs=yes\n"
    "ProtectControlGroups=yes\n"
    "ProtectClock=yes\n"
    "ProtectHostname=yes\n"
    "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX\n"
    "RestrictNamespaces=yes\n"
    "RestrictRealtime=yes\n"
    "RestrictSUIDSGID=yes\n"
    "LockPersonality=yes\n"
    "MemoryDenyWriteExecute=yes\n"
    "SystemCallArchitectures=native\n"
    "SystemCallFilter=@system-service\n"
    "SystemCallFilter=~@privileged @resources\n"
    "SystemCallErrorNumber=EPERM\n"
    "UMask=0077\n";

// A server that dies (a signal, an error exit) comes back after a pause; one
// that a stop ended cleanly does not. A start that fails again and again (the
// TCP port held by another program) is given up after five tries within a
// minute and the unit is left failed, with the last try's exit status: no
// tight loop of restarts.
constexpr const char* restart_limit_lines =
    "StartLimitIntervalSec=60\n"
    "StartLimitBurst=5\n";
constexpr const char* restart_lines =
    "Restart=on-failure\n"
    "RestartSec=2\n";

}  // namespace

// $TTYHUB_UNIT_DIR when it is set (an empty value names no directory), else
// systemd's directory for the administrator's units.
const char* unit_directory() {
    const char* configured = std::getenv("TTYHUB_UNIT_DIR");
    return configured != nullptr ? configured : default_unit_dir;
}

// A directory of its own ($TTYHUB_UNIT_DIR set, to whatever path) is the
// caller's business: the machine's systemd is never told of it, even where
// the path is systemd's own, so that a test or a staging tree never reloads
// the manager of the machine it runs on.
bool unit_directory_is_systemds() { return std::getenv("TTYHUB_UNIT_DIR") == nullptr; }

// The machine's normal running state, with the network: a server's target,
// not a desktop's.
const char* boot_target() { return "multi-user.target"; }

std::string unit_text(const char* name, const std::string& description, const std::string& exec_start,
                      const char* wanted_by) {
    std::string text;
    // For whoever reads the file; the service is named after its program.
    text += "# Service entry \"";
    text += name;
    text += "\", created by \"";
    text += name;
    text += " -i\"; \"";
    text += name;
    text += " -r\" deletes it and its links.\n";
    text += "[Unit]\nDescription=" + description + "\n";
    text += "Documentation=man:";
    text += name;
    text += "(8)\n";
    // It serves on every address: up after the network, stopped before it.
    text += "After=network.target\n";
    text += restart_limit_lines;
    text += "\n";
    // Type=notify: the service reports its start through the notify socket.
    text += "[Service]\nType=notify\nExecStart=" + exec_start + "\n";
    text += restart_lines;
    text += sandbox_lines;
    text += "\n";
    text += "[Install]\nWantedBy=";
    text += wanted_by;
    text += "\n";
    return text;
}

// The relay's listener is on that port.
const char* running_status() { return "STATUS=Serving on TCP port 9600\n"; }

}  // namespace linux_conventions
