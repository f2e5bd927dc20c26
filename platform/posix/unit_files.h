// The service entries' storage: unit files in one directory, written so that
// systemd never reads half a unit and nothing in place is overwritten, the
// boot target's links, and the reload that tells systemd of a change.
#pragma once

#include <string>

namespace winapi::detail {

// Publishes `text` as `unit` in the directory `dir`: written under a hidden
// temporary name that is created exclusively (so never through a planted
// symlink), flushed to disk and then given its name by a rename that refuses
// to replace anything. 0, or the errno of the failure (EEXIST when the name
// is taken, whatever by).
int publish_unit(int dir, const std::string& unit, const std::string& text);

// The link BOOT_TARGET.wants/UNIT -> DIR/UNIT, as `systemctl enable` makes
// it (`dir_path` is the absolute path of `dir`): 0 or an errno (EEXIST when
// a different entry of that name is there already).
int enable_unit(int dir, const std::string& dir_path, const std::string& unit);

// Removes every symlink named UNIT in a *.wants or *.requires directory of
// `dir`, as `systemctl disable` does: 0 or the errno of the first failure.
int disable_unit(int dir, const std::string& unit);

// `systemctl daemon-reload` when systemd runs the machine and the unit
// directory is the one it reads (never for a directory of its own,
// $TTYHUB_UNIT_DIR): best effort, with a fixed argument list and no shell, a
// bounded wait, and no way to ask for a password. It never starts or stops
// anything; the last error is kept.
void reload_systemd();

}  // namespace winapi::detail
