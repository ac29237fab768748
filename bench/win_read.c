/* win_read.c - wine's own floor for reading a file: ReadFile after ReadFile
 * of 64000 bytes into one buffer on one thread, nothing computed, the byte
 * count printed.  bench/windows_bench.sh holds filecrc.exe against it.
 *
 *   win_read.exe FILE */
#include <windows.h>

#include <stdio.h>

int wmain(int argc, wchar_t **argv)
{
    static unsigned char buffer[64000];
    HANDLE file;
    unsigned long long total = 0;
    DWORD got;
    if (argc != 2) {
        fputs("usage: win_read FILE\n", stderr);
        return 2;
    }
    file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                       FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        fputs("win_read: cannot open the file\n", stderr);
        return 1;
    }
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0)
        total += got;
    CloseHandle(file);
    printf("%llu\n", total);
    return 0;
}
