/* A Windows program that records what the line-control calls do on a COM port under wine.

   lineprobe N opens \\.\COMN for overlapped use, runs the calls a remote line-control client
   drives (EscapeCommFunction, GetCommModemStatus, ClearCommError, and SetCommState with the
   framings a driver may refuse) and prints one line for each step:
   "STEP ok=<0|1> error=<code> value=<hex>", value being what the step reads back (0 when
   nothing). The line-calls test builds it with the mingw compiler and
   checks each line; it is not part of the product. */

#include <windows.h>
#include <stdio.h>
#include <string.h>

static void report(const char* step, BOOL ok, DWORD error, DWORD value) {
    printf("%s ok=%d error=%lu value=%lx\n", step, ok ? 1 : 0, ok ? 0UL : (unsigned long)error, (unsigned long)value);
    fflush(stdout);
}

static void call(const char* step, BOOL ok, DWORD value) { report(step, ok, ok ? 0 : GetLastError(), value); }

static BOOL framing(HANDLE h, BYTE size, BYTE stop) {
    DCB dcb;
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(h, &dcb)) return FALSE;
    dcb.BaudRate = 9600;
    dcb.ByteSize = size;
    dcb.Parity = NOPARITY;
    dcb.StopBits = stop;
    dcb.fBinary = 1;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    dcb.fRtsControl = RTS_CONTROL_ENABLE;
    return SetCommState(h, &dcb);
}

int main(int argc, char** argv) {
    static const struct {
        const char* name;
        DWORD code;
    } escapes[] = {
        {"escape_setdtr", SETDTR}, {"escape_clrdtr", CLRDTR},     {"escape_setrts", SETRTS},
        {"escape_clrrts", CLRRTS}, {"escape_setbreak", SETBREAK}, {"escape_clrbreak", CLRBREAK},
    };
    char path[64];
    HANDLE h;
    DCB dcb;
    DWORD value = 0, errors = 0;
    COMSTAT stat;
    size_t i;

    if (argc != 2) {
        printf("usage: lineprobe N\n");
        return 2;
    }
    snprintf(path, sizeof path, "\\\\.\\COM%s", argv[1]);
    h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, NULL);
    call("open", h != INVALID_HANDLE_VALUE, 0);
    if (h == INVALID_HANDLE_VALUE) return 1;

    call("state_8n1", framing(h, 8, ONESTOPBIT), 0);
    for (i = 0; i < sizeof escapes / sizeof escapes[0]; ++i)
        call(escapes[i].name, EscapeCommFunction(h, escapes[i].code), 0);
    /* What GetCommState reports after CLRDTR: the control mode, or the line. */
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    call("dtr_control_after_clrdtr", GetCommState(h, &dcb), dcb.fDtrControl);
    value = 0xdeadbeef;
    call("modem_status", GetCommModemStatus(h, &value), value);

    memset(&stat, 0, sizeof stat);
    call("clear_comm_error", ClearCommError(h, &errors, &stat), errors);

    /* Framings a driver may refuse, each from 8N1. */
    call("state_5n2", framing(h, 5, TWOSTOPBITS), 0);
    framing(h, 8, ONESTOPBIT);
    call("state_8n15", framing(h, 8, ONE5STOPBITS), 0);
    framing(h, 8, ONESTOPBIT);
    call("state_5n15", framing(h, 5, ONE5STOPBITS), 0);
    call("state_8n2", framing(h, 8, TWOSTOPBITS), 0);

    call("close", CloseHandle(h), 0);
    return 0;
}
