// The serial device behind a HANDLE (serial_file.h): the lookup that the
// reads and writes (serial_device.cpp), the line settings (comm_state.cpp)
// and the modem lines (modem_lines.cpp) all make.
#include "serial_file.h"

namespace winapi::detail {

SerialFile* as_file(HANDLE h) {
    auto* o = static_cast<Object*>(h);
    if (o == nullptr || h == INVALID_HANDLE_VALUE || o->kind != Kind::file) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<SerialFile*>(o);
}

}  // namespace winapi::detail
