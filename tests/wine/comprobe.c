/* A Windows program that checks where a COM number leads under wine.

   comprobe N BAUD TEXT opens \\.\COMN the way the server does (read and write, no sharing,
   existing device), sets BAUD, 8 data bits, no parity, one stop bit, writes TEXT and prints one
   line: "open=<0|1> error=<code> state=<0|1> set=<0|1> wrote=<count>". The end-to-end harness
   builds it with the mingw compiler when it checks the wine prefix; it is not part of the
   product. */

#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    char path[64];
    HANDLE h;
    DCB dcb;
    BOOL got = FALSE, set = FALSE;
    DWORD wrote = 0, error = 0;

    if (argc != 4) {
        printf("usage: comprobe N BAUD TEXT\n");
        return 2;
    }
    snprintf(path, sizeof path, "\\\\.\\COM%s", argv[1]);
    h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        printf("open=0 error=%lu state=0 set=0 wrote=0\n", GetLastError());
        fflush(stdout);
        return 1;
    }
    memset(&dcb, 0, sizeof dcb);
    dcb.DCBlength = sizeof dcb;
    got = GetCommState(h, &dcb);
    if (!got) error = GetLastError();
    else {
        dcb.BaudRate = (DWORD)atol(argv[2]);
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        set = SetCommState(h, &dcb);
        if (!set) error = GetLastError();
        else if (!WriteFile(h, argv[3], (DWORD)strlen(argv[3]), &wrote, NULL)) error = GetLastError();
    }
    printf("open=1 error=%lu state=%d set=%d wrote=%lu\n", error, got ? 1 : 0, set ? 1 : 0, wrote);
    fflush(stdout);
    CloseHandle(h);
    return 0;
}
