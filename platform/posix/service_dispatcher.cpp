// The service dispatcher on Linux: systemd's notify protocol, and SIGTERM as
// the stop control.
//
// Principles of operation:
// - systemd starts a Type=notify service with the address of its notify
//   socket in NOTIFY_SOCKET (a path, or with a leading "@" an abstract socket
//   name). Without one the program was not started as a service:
//   StartServiceCtrlDispatcherA fails at once with
//   ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, as on Windows from a command
//   prompt. It fails the same way when nothing answers on that socket (the
//   dispatcher's first datagram, a STATUS= line, cannot be sent).
// - The dispatcher blocks SIGTERM on the calling thread before it creates any
//   thread, so that every thread of the service inherits the block and the
//   signal stays pending for the dispatcher, which takes it from a signalfd:
//   no signal handler ever runs. The stop control reaches the registered
//   handler as SERVICE_CONTROL_STOP on the dispatcher's thread, as the
//   Windows dispatcher calls handlers on the thread that called it. SIGTERM
//   stays blocked after the dispatcher returns, when the process is expected
//   to end. The program must call the dispatcher before it creates threads.
// - A stop is delivered only while the service's last report accepts one (a
//   state other than stop-pending or stopped, with SERVICE_ACCEPT_STOP). A
//   SIGTERM that comes before such a report waits for it; one that comes
//   while the service is stopping or stopped is dropped, as the Windows
//   service manager refuses the control then.
// - The table's first service main runs on a thread of its own (one unit is
//   one process here: further entries are never started); the dispatcher
//   returns TRUE once it has returned.
// - SetServiceStatus sends one datagram of KEY=value lines per report:
//   running is READY=1, stop-pending STOPPING=1, stopped with an exit code
//   a STATUS= line with both codes. ERRNO= goes with it only when one of the
//   codes (the service-specific one first) is a Windows error that stands
//   for an errno: systemd takes nothing else there (it refuses 10048 as out
//   of range and then fails the unit with result 'protocol'). A report equal
//   to the last one sent is not sent again. A failed send is the call's
//   failure.
// - systemd judges a service by its exit status, Windows by its last report.
//   So when the service's last report is stopped with an exit code, the
//   dispatcher does not return: it ends the process with a non-zero status
//   (the Win32 exit code when it is 1 to 125, else 1), and systemd marks the
//   unit failed with result 'exit-code'. Otherwise it returns TRUE and the
//   program ends as it chooses.
#include "service_common.h"
// objects.h (win32.h) first: the POSIX headers below define macros of the
// same names as some Winsock constants.
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/linux_conventions/linux_conventions.h"

namespace winapi {
namespace detail {
namespace {

struct StatusHandle : ServiceObject {
    StatusHandle() : ServiceObject(Role::status) {}
};

// The one status handle of the process's one service.
StatusHandle status_handle;

HANDLE status_handle_value() { return static_cast<Object*>(&status_handle); }

// A report as the dispatcher and the repeat check see it.
struct Report {
    bool any = false;
    DWORD state = 0;
    DWORD controls = 0;
    DWORD exit_code = 0;
    DWORD specific = 0;
    DWORD check_point = 0;
    DWORD wait_hint = 0;
};

struct Dispatcher {
    std::mutex lock;
    // All below guarded by lock.
    bool active = false;  // inside StartServiceCtrlDispatcherA
    LPHANDLER_FUNCTION handler = nullptr;
    int notify_fd = -1;
    sockaddr_un address{};
    socklen_t address_length = 0;
    int wake_fd = -1;  // eventfd: the dispatcher looks at the state again
    Report sent;       // the last report sent
    Report reported;   // the last report accepted (sent, or equal to the last sent)
    Report last;       // the last report asked for, whether or not it could be sent
};

Dispatcher dispatcher;

// The socket address in NOTIFY_SOCKET, as sd_notify reads it.
bool parse_notify_address(const char* text, sockaddr_un& address, socklen_t& length) {
    const std::size_t n = std::strlen(text);
    if (n < 2 || (text[0] != '/' && text[0] != '@')) return false;
    if (text[0] == '/' ? n >= sizeof address.sun_path : n > sizeof address.sun_path) return false;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text, n);
    if (text[0] == '@') {
        // An abstract name: a leading NUL and exactly its own length.
        address.sun_path[0] = '\0';
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n);
    } else {
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + n + 1);
    }
    return true;
}

DWORD notify_error(int e) {
    switch (e) {
    case ENOENT:
    case ENOTDIR:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN: return ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;  // systemd is not there
    case ENOBUFS:
    case ENOMEM:
    case EAGAIN: return ERROR_NOT_ENOUGH_MEMORY;
    default: return error_from_errno(e);
    }
}

// One datagram to the notify socket: 0 or a Windows error code.
DWORD send_notify(int fd, const sockaddr_un& address, socklen_t length, const char* message) {
    ssize_t n;
    do {
        n = ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL, reinterpret_cast<const ::sockaddr*>(&address),
                     length);
    } while (n < 0 && errno == EINTR);
    return n >= 0 ? ERROR_SUCCESS : notify_error(errno);
}

bool failed_stop(const Report& r) {
    return r.any && r.state == SERVICE_STOPPED && (r.exit_code != 0 || r.specific != 0);
}

// The exit status of a process whose service stopped with an exit code:
// the Win32 code where a status can carry it unchanged, below the values
// that shells and systemd give meanings of their own (126 and above).
int exit_status_of(const Report& r) {
    return r.exit_code >= 1 && r.exit_code <= 125 ? static_cast<int>(r.exit_code) : 1;
}

void wake(int fd) {
    if (fd < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

// The datagram of one report.
void format_report(const SERVICE_STATUS& s, char* out, std::size_t size) {
    char extend[64] = "";
    if ((s.dwCurrentState == SERVICE_START_PENDING || s.dwCurrentState == SERVICE_STOP_PENDING) && s.dwWaitHint > 0)
        std::snprintf(extend, sizeof extend, "EXTEND_TIMEOUT_USEC=%llu\n",
                      static_cast<unsigned long long>(s.dwWaitHint) * 1000ULL);
    switch (s.dwCurrentState) {
    case SERVICE_START_PENDING: std::snprintf(out, size, "STATUS=Starting\n%s", extend); break;
    case SERVICE_RUNNING: std::snprintf(out, size, "READY=1\n%s", linux_conventions::running_status()); break;
    case SERVICE_STOP_PENDING: std::snprintf(out, size, "STOPPING=1\nSTATUS=Stopping\n%s", extend); break;
    case SERVICE_STOPPED:
        if (s.dwWin32ExitCode == 0 && s.dwServiceSpecificExitCode == 0) {
            std::snprintf(out, size, "STOPPING=1\nSTATUS=Stopped\n");
        } else {
            int e = errno_from_error(s.dwServiceSpecificExitCode);
            if (e == 0) e = errno_from_error(s.dwWin32ExitCode);
            char errno_line[32] = "";
            if (e != 0) std::snprintf(errno_line, sizeof errno_line, "ERRNO=%d\n", e);
            std::snprintf(out, size, "STATUS=Failed: Win32 exit code %lu, service-specific exit code %lu\n%s",
                          static_cast<unsigned long>(s.dwWin32ExitCode),
                          static_cast<unsigned long>(s.dwServiceSpecificExitCode), errno_line);
        }
        break;
    case 5: std::snprintf(out, size, "STATUS=Continuing\n"); break;  // SERVICE_CONTINUE_PENDING
    case 6: std::snprintf(out, size, "STATUS=Pausing\n"); break;     // SERVICE_PAUSE_PENDING
    default: std::snprintf(out, size, "STATUS=Paused\n"); break;     // SERVICE_PAUSED
    }
}

bool stop_acceptable(const Report& r) {
    return r.any && r.state != SERVICE_STOPPED && r.state != SERVICE_STOP_PENDING &&
           (r.controls & SERVICE_ACCEPT_STOP) != 0;
}

bool stopping(const Report& r) { return r.any && (r.state == SERVICE_STOPPED || r.state == SERVICE_STOP_PENDING); }

struct ServiceThread {
    LPSERVICE_MAIN_FUNCTIONA main = nullptr;
    char* name = nullptr;
    int wake_fd = -1;
    std::atomic<bool> done{false};
};

void* run_service_main(void* arg) {
    auto* t = static_cast<ServiceThread*>(arg);
    char* argv[2] = {t->name, nullptr};
    t->main(1, argv);
    t->done.store(true, std::memory_order_release);
    wake(t->wake_fd);
    return nullptr;
}

// The dispatcher's descriptors, closed when it returns.
struct Descriptors {
    int signal_fd = -1;
    int wake_fd = -1;
    int notify_fd = -1;
    ~Descriptors() {
        for (int fd : {signal_fd, wake_fd, notify_fd})
            if (fd >= 0) close(fd);
    }
};

// Waits for the service main to return, delivering SIGTERM as the stop control.
void dispatch(ServiceThread& service, int signal_fd, int wake_fd) {
    bool stop_wanted = false;
    while (!service.done.load(std::memory_order_acquire)) {
        if (stop_wanted) {
            LPHANDLER_FUNCTION handler = nullptr;
            {
                std::lock_guard<std::mutex> g(dispatcher.lock);
                if (dispatcher.handler != nullptr && stop_acceptable(dispatcher.reported)) handler = dispatcher.handler;
            }
            if (handler != nullptr) {
                stop_wanted = false;
                handler(SERVICE_CONTROL_STOP);
                continue;
            }
        }
        pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno != EINTR) {
                // Cannot wait: look again a little later rather than spin.
                const timespec pause{0, 20 * 1000 * 1000};
                nanosleep(&pause, nullptr);
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            bool stop = false;
            signalfd_siginfo info;
            while (read(signal_fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                if (info.ssi_signo == SIGTERM) stop = true;
            if (stop) {
                std::lock_guard<std::mutex> g(dispatcher.lock);
                // While stopping a further stop is refused; before the first
                // report that accepts one, it waits for that report.
                stop_wanted = !stopping(dispatcher.reported);
            }
        }
        if ((fds[1].revents & POLLIN) != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = read(wake_fd, &count, sizeof count);
        }
    }
}

}  // namespace
}  // namespace detail

using namespace detail;

BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard<std::mutex> g(dispatcher.lock);
        if (dispatcher.active) {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
    }
    sockaddr_un address{};
    socklen_t address_length = 0;
    const char* notify = std::getenv("NOTIFY_SOCKET");
    if (notify == nullptr || !parse_notify_address(notify, address, address_length)) {
        SetLastError(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
        return FALSE;
    }

    // Before any thread exists, so that every thread inherits the block.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    auto fail = [&](DWORD error) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        SetLastError(error);
        return FALSE;
    };
    Descriptors fds;
    fds.signal_fd = signalfd(-1, &stop_signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fds.signal_fd < 0) return fail(error_from_errno(errno));
    fds.wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fds.wake_fd < 0) return fail(error_from_errno(errno));
    fds.notify_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fds.notify_fd < 0) return fail(error_from_errno(errno));
    // The connection to the service manager: nothing there, no service.
    if (send_notify(fds.notify_fd, address, address_length, "STATUS=Starting\n") != ERROR_SUCCESS)
        return fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    // What the service starts must not speak for it.
    unsetenv("NOTIFY_SOCKET");

    ServiceThread service;
    service.main = table[0].lpServiceProc;
    service.name = table[0].lpServiceName;
    service.wake_fd = fds.wake_fd;
    {
        std::lock_guard<std::mutex> g(dispatcher.lock);
        dispatcher.active = true;
        dispatcher.handler = nullptr;
        dispatcher.notify_fd = fds.notify_fd;
        dispatcher.address = address;
        dispatcher.address_length = address_length;
        dispatcher.wake_fd = fds.wake_fd;
        dispatcher.sent = Report{};
        dispatcher.reported = Report{};
        dispatcher.last = Report{};
    }
    auto leave = [&] {
        std::lock_guard<std::mutex> g(dispatcher.lock);
        dispatcher.active = false;
        dispatcher.handler = nullptr;
        dispatcher.notify_fd = -1;
        dispatcher.wake_fd = -1;
    };
    pthread_t thread;
    if (int rc = pthread_create(&thread, nullptr, run_service_main, &service); rc != 0) {
        leave();
        return fail(error_from_errno(rc));
    }
    dispatch(service, fds.signal_fd, fds.wake_fd);
    pthread_join(thread, nullptr);
    Report last;
    {
        std::lock_guard<std::mutex> g(dispatcher.lock);
        last = dispatcher.last;
    }
    leave();
    if (failed_stop(last)) {
        // Closed first, so that nothing speaks to systemd after the failure.
        close(fds.notify_fd);
        fds.notify_fd = -1;
        std::exit(exit_status_of(last));
    }
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(LPCSTR, LPHANDLER_FUNCTION handler) {
    if (handler == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(dispatcher.lock);
    // Only a service main that the dispatcher runs can register; alone in its
    // process, it may do so under any name.
    if (!dispatcher.active) {
        SetLastError(ERROR_SERVICE_NOT_IN_EXE);
        return nullptr;
    }
    dispatcher.handler = handler;
    return status_handle_value();
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, LPSERVICE_STATUS status) {
    if (handle == nullptr || handle != status_handle_value()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const SERVICE_STATUS s = *status;
    if (s.dwCurrentState < SERVICE_STOPPED || s.dwCurrentState > 7) {  // SERVICE_PAUSED is the last state
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    Report r;
    r.any = true;
    r.state = s.dwCurrentState;
    r.controls = s.dwControlsAccepted;
    r.exit_code = s.dwWin32ExitCode;
    r.specific = s.dwServiceSpecificExitCode;
    r.check_point = s.dwCheckPoint;
    r.wait_hint = s.dwWaitHint;

    std::lock_guard<std::mutex> g(dispatcher.lock);
    if (!dispatcher.active || dispatcher.notify_fd < 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    dispatcher.last = r;
    const Report& last = dispatcher.sent;
    const bool repeat = last.any && last.state == r.state && last.exit_code == r.exit_code &&
                        last.specific == r.specific && last.check_point == r.check_point &&
                        last.wait_hint == r.wait_hint;
    if (!repeat) {
        char message[256];
        format_report(s, message, sizeof message);
        const DWORD error = send_notify(dispatcher.notify_fd, dispatcher.address, dispatcher.address_length, message);
        if (error != ERROR_SUCCESS) {
            SetLastError(error);
            return FALSE;
        }
        dispatcher.sent = r;
    }
    dispatcher.reported = r;
    wake(dispatcher.wake_fd);
    return TRUE;
}

}  // namespace winapi
