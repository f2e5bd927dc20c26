// COM port numbers to device nodes.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "linux_conventions.h"

namespace linux_conventions {

// $TTYHUB_PORTS/comN when that variable is set (and nothing else: a missing
// entry is "file not found"), else /dev/ttyhub/comN when it exists (a udev
// rule with SYMLINK+="ttyhub/comN" makes a stable one), else /dev/ttyS{N-1}.
std::string com_device_path(unsigned long n) {
    char number[16];
    std::snprintf(number, sizeof number, "%lu", n);
    if (const char* dir = std::getenv("TTYHUB_PORTS"); dir != nullptr) return std::string(dir) + "/com" + number;
    std::string stable = std::string("/dev/ttyhub/com") + number;
    struct stat st {};
    if (stat(stable.c_str(), &st) == 0) return stable;
    std::snprintf(number, sizeof number, "%lu", n - 1);
    return std::string("/dev/ttyS") + number;
}

}  // namespace linux_conventions
