// The service control manager's database on Linux: systemd unit files.
//
// Principles of operation:
// - The database is one directory of unit files, the one the program's
//   conventions name (linux_conventions.h); what a unit says is theirs too. A
//   manager handle holds that directory open and every later call works
//   relative to the descriptor. Opening the manager for changes needs write
//   access to the directory (root, normally): without it OpenSCManagerA fails
//   with ERROR_ACCESS_DENIED, as it does on Windows without administrator rights.
// - The entry of service NAME is the unit NAME.service in that directory;
//   SERVICE_AUTO_START adds the link BOOT_TARGET.wants/NAME.service to it, as
//   `systemctl enable` does. DeleteService removes the unit and every link
//   named after it in a *.wants or *.requires directory beside it. How a unit
//   is written, linked and unlinked: unit_files.cpp.
// - The Windows binary path is a command line: the program (in double quotes
//   when it holds a blank) and its arguments. It is split by the Windows rules
//   and written back in the syntax systemd parses (service_command_line.cpp),
//   so that ExecStart= names exactly the same program and arguments. The
//   program must be an absolute path, as systemd requires (Windows takes any
//   text).
// - When systemd runs the machine (/run/systemd/system exists) and the unit
//   directory is the one it reads (not a directory of the program's own,
//   $TTYHUB_UNIT_DIR), it is told to reload its units after every change,
//   best effort and without a shell. Nothing here ever starts, stops or
//   enables a service through systemctl.
#include "service_common.h"
// objects.h (win32.h) first: the POSIX headers below define macros of the
// same names as some Winsock constants.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/linux_conventions/linux_conventions.h"
#include "service_command_line.h"
#include "unit_files.h"

namespace winapi {
namespace detail {
namespace {

// Access rights (winsvc.h) beyond the few that win32.h declares.
constexpr DWORD SC_MANAGER_CONNECT = 0x0001;
constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x0002;
constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
constexpr DWORD SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
constexpr DWORD SERVICE_QUERY_CONFIG = 0x0001;
constexpr DWORD SERVICE_QUERY_STATUS = 0x0004;
constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
constexpr DWORD SERVICE_INTERROGATE = 0x0080;
constexpr DWORD READ_CONTROL = 0x00020000;
constexpr DWORD GENERIC_ALL = 0x10000000;
constexpr DWORD SERVICE_DISABLED = 4;
constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
// Rights that only read the database: a handle with nothing beyond them does
// not need a writable directory.
constexpr DWORD manager_read_rights =
    SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS | READ_CONTROL | GENERIC_READ;
constexpr DWORD service_read_rights = SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS |
                                      SERVICE_INTERROGATE | READ_CONTROL | GENERIC_READ;

// Every open manager and service handle, as in the process's handle table
// of Windows: a handle left open to the end of the process (the program
// leaves its manager handle so) is held there, not lost, and a value that is
// not an open handle is refused before anything reads through it.
struct OpenHandle : ServiceObject {
    explicit OpenHandle(Role r);
    ~OpenHandle() override;
    bool close_handle() override;
    OpenHandle* prev = nullptr;
    OpenHandle* next = nullptr;
};

std::mutex handles_lock;
OpenHandle* open_handles = nullptr;  // guarded by handles_lock

OpenHandle::OpenHandle(Role r) : ServiceObject(r) {
    std::lock_guard<std::mutex> g(handles_lock);
    next = open_handles;
    if (next != nullptr) next->prev = this;
    open_handles = this;
}

OpenHandle::~OpenHandle() {
    std::lock_guard<std::mutex> g(handles_lock);
    if (prev != nullptr) prev->next = next;
    else open_handles = next;
    if (next != nullptr) next->prev = prev;
}

bool is_open_handle(const void* h) {
    std::lock_guard<std::mutex> g(handles_lock);
    for (const OpenHandle* o = open_handles; o != nullptr; o = o->next)
        if (static_cast<const void*>(static_cast<const Object*>(o)) == h) return true;
    return false;
}

bool close_service_handle(Object* o) {
    // Only manager and service handles that are open: the status handle
    // belongs to the running service and is never closed, as on Windows.
    if (!is_open_handle(o)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    delete static_cast<OpenHandle*>(o);
    return true;
}

bool OpenHandle::close_handle() { return close_service_handle(this); }

struct Manager : OpenHandle {
    Manager() : OpenHandle(Role::manager) {}
    ~Manager() override {
        if (dir >= 0) close(dir);
    }
    int dir = -1;      // the unit directory
    std::string path;  // its absolute path, for the links that point into it
    DWORD access = 0;
};

struct Service : OpenHandle {
    Service() : OpenHandle(Role::service) {}
    ~Service() override {
        if (dir >= 0) close(dir);
    }
    int dir = -1;      // the unit directory (a descriptor of its own)
    std::string unit;  // NAME.service
    DWORD access = 0;
    bool deleted = false;
};

ServiceObject* as_open(SC_HANDLE h, ServiceObject::Role role) {
    if (!is_open_handle(h)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return as_service_object(h, role);
}
Manager* as_manager(SC_HANDLE h) { return static_cast<Manager*>(as_open(h, ServiceObject::Role::manager)); }
Service* as_service(SC_HANDLE h) { return static_cast<Service*>(as_open(h, ServiceObject::Role::service)); }

// A service name that makes a valid unit name and a plain file name: ASCII
// letters, digits and ":_.-", not starting with "." or "-". Windows allows
// more (anything but "/" and "\"), systemd less.
bool valid_service_name(const char* name) {
    if (name == nullptr) return false;
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > 255 - std::strlen(".service")) return false;
    if (name[0] == '.' || name[0] == '-') return false;
    for (const char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                        c == '_' || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

bool dir_allows(int dir, int mode) { return faccessat(dir, ".", mode, AT_EACCESS) == 0; }

}  // namespace

}  // namespace detail

using namespace detail;

SC_HANDLE OpenSCManagerA(LPCSTR machine, LPCSTR database, DWORD access) {
    // Only the local machine's active database exists here.
    if (machine != nullptr && machine[0] != '\0') {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (database != nullptr && strcasecmp(database, "ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    const char* dir_name = linux_conventions::unit_directory();
    char* real = dir_name[0] != '\0' ? realpath(dir_name, nullptr) : nullptr;
    if (real == nullptr) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    std::string path(real);
    std::free(real);
    Descriptor dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const bool changes = (access & ~manager_read_rights) != 0;
    if (dir.fd < 0 || !dir_allows(dir.fd, changes ? (R_OK | W_OK | X_OK) : (R_OK | X_OK))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    auto* m = new (std::nothrow) Manager();
    if (m == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    m->dir = dir.fd;
    dir.fd = -1;
    m->path = path;
    m->access = access;
    return m;
}

namespace {
// A handle on the entry `unit` of the manager's directory, or nullptr with the error recorded.
Service* new_service(const Manager& m, const std::string& unit, DWORD access) {
    auto* s = new (std::nothrow) Service();
    if (s == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    s->dir = fcntl(m.dir, F_DUPFD_CLOEXEC, 0);
    if (s->dir < 0) {
        record_errno(errno);
        delete s;
        return nullptr;
    }
    s->unit = unit;
    s->access = access;
    return s;
}
}  // namespace

SC_HANDLE CreateServiceA(SC_HANDLE manager, LPCSTR name, LPCSTR display_name, DWORD access, DWORD type,
                         DWORD start_type, DWORD error_control, LPCSTR binary_path, LPCSTR load_order_group,
                         LPDWORD tag_id, LPCSTR dependencies, LPCSTR account, LPCSTR) {
    Manager* m = as_manager(manager);
    if (m == nullptr) return nullptr;
    if ((m->access & (SC_MANAGER_CREATE_SERVICE | GENERIC_ALL | GENERIC_WRITE)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (!valid_service_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // One process per unit: own-process services (share-process ones run the
    // same way, alone); drivers and interactive services do not exist here.
    const bool type_ok = type == SERVICE_WIN32_OWN_PROCESS || type == SERVICE_WIN32_SHARE_PROCESS;
    const bool start_ok =
        start_type == SERVICE_AUTO_START || start_type == SERVICE_DEMAND_START || start_type == SERVICE_DISABLED;
    if (!type_ok || !start_ok || error_control > SERVICE_ERROR_CRITICAL || tag_id != nullptr ||
        binary_path == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Load-order groups and dependencies have no systemd form here.
    if ((load_order_group != nullptr && load_order_group[0] != '\0') ||
        (dependencies != nullptr && dependencies[0] != '\0')) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The local system account is root, systemd's default; no other account maps.
    if (account != nullptr && std::strcmp(account, "LocalSystem") != 0 && std::strcmp(account, ".\\LocalSystem") != 0) {
        SetLastError(ERROR_INVALID_SERVICE_ACCOUNT);
        return nullptr;
    }
    const std::vector<std::string> words = split_command_line(binary_path);
    // systemd refuses to run a program whose name holds a backslash, a quote
    // or a control character: such an entry is refused now, not written as a
    // unit that never loads.
    if (words.empty() || words[0].empty() || !runnable_program(words[0])) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // systemd runs only a program named by its absolute path (a relative one
    // leaves the unit "bad-setting"): any other name is refused as invalid.
    if (words[0][0] != '/') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    std::string exec_start;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) exec_start += ' ';
        append_exec_word(exec_start, words[i], i == 0);
    }
    std::string description;
    if (!append_description(description, display_name != nullptr && display_name[0] != '\0' ? display_name : name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }

    const std::string unit = std::string(name) + ".service";
    struct stat st;
    if (fstatat(m->dir, unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    if (errno != ENOENT) {
        record_errno(errno);
        return nullptr;
    }
    Service* s = new_service(*m, unit, access);
    if (s == nullptr) return nullptr;

    int failure = publish_unit(
        m->dir, unit, linux_conventions::unit_text(name, description, exec_start, linux_conventions::boot_target()));
    if (failure == 0 && start_type == SERVICE_AUTO_START) {
        failure = enable_unit(m->dir, m->path, unit);
        if (failure != 0) {
            // No half entry: the unit goes again.
            unlinkat(m->dir, unit.c_str(), 0);
            fsync(m->dir);
        }
    }
    if (failure != 0) {
        if (failure == EEXIST) SetLastError(ERROR_SERVICE_EXISTS);
        else record_errno(failure);
        delete s;
        return nullptr;
    }
    reload_systemd();
    return s;
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, LPCSTR name, DWORD access) {
    Manager* m = as_manager(manager);
    if (m == nullptr) return nullptr;
    if (!valid_service_name(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string unit = std::string(name) + ".service";
    struct stat st;
    if (fstatat(m->dir, unit.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        else record_errno(errno);
        return nullptr;
    }
    // Rights that change the entry are checked now, as Windows does.
    if ((access & ~service_read_rights) != 0 && !dir_allows(m->dir, W_OK | X_OK)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    Service* s = new_service(*m, unit, access);
    if (s == nullptr) return nullptr;
    return s;
}

BOOL DeleteService(SC_HANDLE service) {
    Service* s = as_service(service);
    if (s == nullptr) return FALSE;
    if ((s->access & (DELETE | GENERIC_ALL)) == 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (s->deleted) {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // The links first: a failure then leaves the entry whole, if disabled.
    if (int failure = disable_unit(s->dir, s->unit); failure != 0) {
        record_errno(failure);
        return FALSE;
    }
    // A running service keeps running: systemd holds the unit it loaded
    // until the service stops, as Windows holds an entry marked for deletion.
    if (unlinkat(s->dir, s->unit.c_str(), 0) != 0) {
        if (errno == ENOENT) SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        else record_errno(errno);
        return FALSE;
    }
    fsync(s->dir);
    s->deleted = true;
    reload_systemd();
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) { return close_service_handle(static_cast<Object*>(handle)) ? TRUE : FALSE; }

}  // namespace winapi
