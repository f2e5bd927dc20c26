/* A Windows program that records what the line-control calls do on a COM port under wine.

   lineprobe N opens \\.\COMN for overlapped use, runs the calls a remote line-control client
   drives (EscapeCommFunction, GetCommModemStatus, SetCommMask and GetCommMask, WaitCommEvent
   with its completion through SetCommMask, CancelIo and CloseHandle, ClearCommError, and
   SetCommState with the framings a driver may refuse) and prints one line for each step:
   "STEP ok=<0|1> error=<code> value=<hex>", value being what the step reads back (0 when
   nothing). Every wait is bounded. The line-calls test builds it with the mingw compiler and
   checks each line; it is not part of the product. */

#include <windows.h>
#include <stdio.h>
#include <string.h>

#define WATCHED (EV_CTS | EV_DSR | EV_RING | EV_RLSD | EV_ERR | EV_BREAK)

static void report(const char *step, BOOL ok, DWORD error, DWORD value)
{
    printf("%s ok=%d error=%lu value=%lx\n", step, ok ? 1 : 0, ok ? 0UL : (unsigned long)error,
           (unsigned long)value);
    fflush(stdout);
}

static void call(const char *step, BOOL ok, DWORD value)
{
    report(step, ok, ok ? 0 : GetLastError(), value);
}

static BOOL framing(HANDLE h, BYTE size, BYTE stop)
{
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb))
        return FALSE;
    dcb.BaudRate = 9600;
    dcb.ByteSize = size;
    dcb.Parity = NOPARITY;
    dcb.StopBits = stop;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return SetCommState(h, &dcb);
}

/* Starts an overlapped WaitCommEvent: "STEP" with ok and error as it returned. TRUE when the
   wait is pending; the steps that end a pending wait follow only then. */
static BOOL start_wait(const char *step, HANDLE h, DWORD *mask, OVERLAPPED *ov)
{
    BOOL ok;
    DWORD error;
    *mask = 0xdeadbeef;
    ok = WaitCommEvent(h, mask, ov);
    error = ok ? 0 : GetLastError();
    report(step, ok, error, ok ? *mask : 0);
    return !ok && error == ERROR_IO_PENDING;
}

/* How a started wait ends: whether its event came within the bound, then its result. */
static void finish_wait(const char *step, HANDLE h, DWORD *mask, OVERLAPPED *ov, DWORD bound_ms)
{
    char name[64];
    DWORD got = 0, r;
    BOOL ok;
    r = WaitForSingleObject(ov->hEvent, bound_ms);
    snprintf(name, sizeof name, "%s_signalled", step);
    report(name, r == WAIT_OBJECT_0, r, 0);
    if (r != WAIT_OBJECT_0)
        CancelIo(h);
    ok = GetOverlappedResult(h, ov, &got, TRUE);
    snprintf(name, sizeof name, "%s_result", step);
    call(name, ok, got);
    snprintf(name, sizeof name, "%s_mask", step);
    report(name, TRUE, 0, *mask);
}

int main(int argc, char **argv)
{
    static const struct { const char *name; DWORD code; } escapes[] = {
        {"escape_setdtr", SETDTR}, {"escape_clrdtr", CLRDTR}, {"escape_setrts", SETRTS},
        {"escape_clrrts", CLRRTS}, {"escape_setbreak", SETBREAK}, {"escape_clrbreak", CLRBREAK},
    };
    char path[64];
    HANDLE h;
    DCB dcb;
    OVERLAPPED ov, ov2;
    DWORD mask = 0, mask2 = 0, value = 0, errors = 0, r, started;
    COMSTAT stat;
    size_t i;
    BOOL pending;

    if (argc != 2)
    {
        printf("usage: lineprobe N\n");
        return 2;
    }
    snprintf(path, sizeof path, "\\\\.\\COM%s", argv[1]);
    h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    call("open", h != INVALID_HANDLE_VALUE, 0);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    memset(&ov, 0, sizeof ov);
    memset(&ov2, 0, sizeof ov2);
    ov.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);
    ov2.hEvent = CreateEventA(NULL, TRUE, FALSE, NULL);

    call("state_8n1", framing(h, 8, ONESTOPBIT), 0);
    for (i = 0; i < sizeof escapes / sizeof escapes[0]; ++i)
        call(escapes[i].name, EscapeCommFunction(h, escapes[i].code), 0);
    /* What GetCommState reports after CLRDTR: the control mode, or the line. */
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    call("dtr_control_after_clrdtr", GetCommState(h, &dcb), dcb.fDtrControl);
    value = 0xdeadbeef;
    call("modem_status", GetCommModemStatus(h, &value), value);

    call("set_mask", SetCommMask(h, WATCHED), 0);
    value = 0;
    call("get_mask", GetCommMask(h, &value), value);

    /* A wait with nothing happening stays pending; a second one beside it; SetCommMask ends it. */
    if (start_wait("wait", h, &mask, &ov))
    {
        r = WaitForSingleObject(ov.hEvent, 300);
        report("wait_quiet_300ms", r == WAIT_TIMEOUT, r, 0);
        start_wait("wait_second", h, &mask2, &ov2);
        call("set_mask_during_wait", SetCommMask(h, WATCHED), 0);
        finish_wait("wait", h, &mask, &ov, 1000);
        /* Whether the second wait (if it was taken) ended too. */
        r = WaitForSingleObject(ov2.hEvent, 0);
        report("wait_second_signalled", r == WAIT_OBJECT_0, r, 0);
        CancelIo(h);
    }

    /* CancelIo ends a pending wait. */
    if (start_wait("wait_cancel", h, &mask, &ov))
    {
        call("cancel_io", CancelIo(h), 0);
        finish_wait("wait_cancel", h, &mask, &ov, 1000);
    }

    /* A wait for line errors and breaks only, which need no modem lines: value is how long it
       stayed pending, in ms, up to 300. */
    call("set_mask_errors", SetCommMask(h, EV_ERR | EV_BREAK), 0);
    started = GetTickCount();
    if (start_wait("wait_errors", h, &mask, &ov))
    {
        r = WaitForSingleObject(ov.hEvent, 300);
        report("wait_errors_quiet_300ms", r == WAIT_TIMEOUT, r, GetTickCount() - started);
        finish_wait("wait_errors", h, &mask, &ov, 0);
    }

    /* A wait with an empty mask: value is how long it took to end, in ms. */
    call("set_mask_zero", SetCommMask(h, 0), 0);
    started = GetTickCount();
    if (start_wait("wait_mask_zero", h, &mask, &ov))
    {
        r = WaitForSingleObject(ov.hEvent, 1000);
        report("wait_mask_zero_ms", r == WAIT_OBJECT_0, r, GetTickCount() - started);
        finish_wait("wait_mask_zero", h, &mask, &ov, 0);
    }

    memset(&stat, 0, sizeof stat);
    call("clear_comm_error", ClearCommError(h, &errors, &stat), errors);

    /* Framings a driver may refuse, each from 8N1. */
    call("state_5n2", framing(h, 5, TWOSTOPBITS), 0);
    framing(h, 8, ONESTOPBIT);
    call("state_8n15", framing(h, 8, ONE5STOPBITS), 0);
    framing(h, 8, ONESTOPBIT);
    call("state_5n15", framing(h, 5, ONE5STOPBITS), 0);
    call("state_8n2", framing(h, 8, TWOSTOPBITS), 0);

    /* A wait still pending when the handle closes. */
    SetCommMask(h, WATCHED);
    pending = start_wait("wait_close", h, &mask, &ov);
    call("close", CloseHandle(h), 0);
    if (pending)
    {
        r = WaitForSingleObject(ov.hEvent, 1000);
        report("wait_close_signalled", r == WAIT_OBJECT_0, r, (DWORD)ov.Internal);
    }
    return 0;
}
