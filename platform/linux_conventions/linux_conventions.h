// What ttyhub itself does on Linux, apart from the Windows calls it makes:
// which device a COM number names, whose lock files keep a device, where its
// service entry goes, what that entry says and what `systemctl status` shows
// while it runs. The POSIX layer asks these questions here and answers
// nothing of them itself.
#pragma once

#include <string>

namespace linux_conventions {

// The device node of COM port n (n >= 1); com_ports.cpp.
std::string com_device_path(unsigned long n);

// True when a UUCP lock file names another live process as the holder of the
// device at `path` (or exists and cannot be read); uucp_locks.cpp.
bool uucp_locked(const std::string& path);

// Takes the UUCP lock file of the device at `path` for this process, naming
// its PID, so that programs that go by such files keep out while it holds the
// device; a process that has ended leaves a lock file that nobody respects.
// False when another process holds the device (uucp_locked). Where no lock
// file can be written (no /run/lock) nothing is taken and the answer is
// true. `taken` is the lock file made, or empty.
bool take_uucp_lock(const std::string& path, std::string& taken);
// Removes the lock file take_uucp_lock made, if it still names this process.
void release_uucp_lock(const std::string& taken);

// The directory of service entries (unit files); an empty text names none.
// systemd_service.cpp, like the two below.
const char* unit_directory();
// True when that directory is the one the machine's systemd reads, so that
// a change there is for it to load; false for a directory of its own
// ($TTYHUB_UNIT_DIR), which the machine's systemd is never told of.
bool unit_directory_is_systemds();

// The target a service that starts at boot is wanted by (its unit's
// WantedBy= and the directory of the link that enables it).
const char* boot_target();

// The unit file of service `name`, which runs `exec_start` (already in
// systemd's syntax) and is wanted by `wanted_by` when it starts at boot.
std::string unit_text(const char* name, const std::string& description, const std::string& exec_start,
                      const char* wanted_by);

// The running service's status line for the service manager ("STATUS=...\n").
const char* running_status();

}  // namespace linux_conventions
