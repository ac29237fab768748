// platform_windows.cpp - platform.h on Windows: names in UTF-16, reads at
// an offset through a handle of each thread's own, the process's affinity
// mask, the console's code page.
#include "platform.h"

#include <fcntl.h>

#include <cstdint>

#include "utils.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// The command line as Windows handed it over, and the UTF-8 word made of
// each.  A name may hold UTF-16 that has no UTF-8 (a lone surrogate): its
// UTF-8 word shows it with U+FFFD, which names another file, so a word of
// the command line is looked up by the UTF-16 it came from.
int word_count = 0;
wchar_t **wide_words = nullptr;
char **narrow_words = nullptr;

// name in UTF-16, in a block of its own; null where it is no valid UTF-8.
wchar_t *wide(const char *name)
{
    for (int i = 0; i < word_count; ++i)
        if (narrow_words[i] == name) {
            const std::size_t n = wcslen(wide_words[i]) + 1;
            auto *w = static_cast<wchar_t *>(xmalloc(sizeof(wchar_t) * n));
            wmemcpy(w, wide_words[i], n);
            return w;
        }
    const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (n <= 0)
        return nullptr;
    auto *w = static_cast<wchar_t *>(xmalloc(sizeof(wchar_t) * static_cast<std::size_t>(n)));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, w, n);
    return w;
}

char *utf8(const wchar_t *w)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    auto *s = static_cast<char *>(xmalloc(n > 0 ? static_cast<std::size_t>(n) : 1));
    if (n <= 0 || WideCharToMultiByte(CP_UTF8, 0, w, -1, s, n, nullptr, nullptr) <= 0)
        s[0] = '\0';
    return s;
}

UINT console_codepage = 0;

void restore_console()
{
    SetConsoleOutputCP(console_codepage);
}

}  // namespace

int path_status(const char *path, file_status *status)
{
    wchar_t *w = wide(path);
    const int r = w ? _wstat64(w, status) : -1;
    std::free(w);
    return r;
}

int path_open(const char *path, int flags)
{
    wchar_t *w = wide(path);
    const int fd = w ? _wopen(w, flags) : -1;
    std::free(w);
    return fd;
}

int descriptor_status(int fd, file_status *status)
{
    return _fstat64(fd, status);
}

std::size_t page_size()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
}

// One processor group: the affinity masks that a process's threads take
// hold 64 CPUs, and a process runs in one group unless it asks otherwise.
bool process_cpus(cpu_list *cpus)
{
    *cpus = {};
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return false;
    for (int cpu = 0; cpu < 64; ++cpu)
        if (static_cast<std::uint64_t>(process) >> cpu & 1)
            cpu_add(cpus, cpu);
    return true;
}

int cpus_online()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

int current_cpu()
{
    return static_cast<int>(GetCurrentProcessorNumber());
}

namespace {

struct placed_start {
    void *(*body)(void *);
    void *arg;
    DWORD_PTR one, all;
};

// winpthreads starts no thread with an affinity of its own, and a mask set
// from outside could come after the thread's own release of it; so the new
// thread moves itself to its CPU, and then lets itself run on them all.
void *placed(void *arg)
{
    const placed_start s = *static_cast<placed_start *>(arg);
    std::free(arg);
    if (SetThreadAffinityMask(GetCurrentThread(), s.one))
        SetThreadAffinityMask(GetCurrentThread(), s.all);
    return s.body(s.arg);
}

}  // namespace

// The system's stacks: a thread's start here does not wait for the
// threads already running.
void thread_stacks_make(thread_stacks *stacks, int, std::size_t)
{
    *stacks = {nullptr, 0, 0};
}

void *thread_stack_at(const thread_stacks &, int)
{
    return nullptr;
}

void thread_stacks_free(thread_stacks *stacks)
{
    *stacks = {nullptr, 0, 0};
}

bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, std::size_t stack, void *,
                  int cpu, const cpu_list &cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    placed_start *s = nullptr;
    if (cpu >= 0 && cpu < 64)
        s = static_cast<placed_start *>(std::malloc(sizeof *s));
    if (s) {
        *s = {body, arg, DWORD_PTR{1} << cpu, static_cast<DWORD_PTR>(cpus.words[0])};
        body = placed;
        arg = s;
    }
    const bool ok = pthread_create(thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    if (!ok)
        std::free(s);
    return ok;
}

// A read at an offset given in an OVERLAPPED took several times as long
// under wine as a move of the file pointer and a plain read (doc/design.md,
// "Windows"); each thread has a handle of its own (thread_descriptor), so
// its file pointer is its own too.
std::int64_t read_at(int fd, void *buffer, std::size_t size, std::int64_t offset)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    LARGE_INTEGER at;
    at.QuadPart = offset;
    if (!SetFilePointerEx(handle, at, nullptr, FILE_BEGIN)) {
        errno = EIO;
        return -1;
    }
    const DWORD ask = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
    DWORD got = 0;
    if (ReadFile(handle, buffer, ask, &got, nullptr))
        return got;
    if (GetLastError() == ERROR_HANDLE_EOF)
        return 0;
    errno = EIO;
    return -1;
}

// A handle of the same file with a file pointer of its own (ReOpenFile: a
// new file object).
int descriptor_reopen(int fd, bool sequential)
{
    const auto handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
    if (handle == INVALID_HANDLE_VALUE)
        return -1;
    HANDLE own = ReOpenFile(handle, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            sequential ? FILE_FLAG_SEQUENTIAL_SCAN : 0);
    if (own == INVALID_HANDLE_VALUE)
        return -1;
    const int ownfd = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_RDONLY | _O_BINARY);
    if (ownfd < 0)
        CloseHandle(own);
    return ownfd;
}

bool descriptor_writable(int)
{
    return false;
}

std::int64_t memory_free()
{
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? static_cast<std::int64_t>(status.ullAvailPhys) : -1;
}

// It also keeps the threads' reads apart on Windows itself, where the I/O
// manager lets one synchronous read at a time through on one file object.
int thread_descriptor(int fd)
{
    return descriptor_reopen(fd, false);
}

void thread_descriptor_close(int fd, int own)
{
    if (own >= 0 && own != fd)
        _close(own);
}

char **windows_arguments(int argc, wchar_t *wargv[])
{
    auto **argv = static_cast<char **>(xmalloc(sizeof(char *) * (static_cast<std::size_t>(argc) + 1)));
    for (int i = 0; i < argc; ++i)
        argv[i] = utf8(wargv[i]);
    argv[argc] = nullptr;
    // The option parser reorders argv; the pairs are kept in an order of their own.
    narrow_words = static_cast<char **>(xmalloc(sizeof(char *) * (static_cast<std::size_t>(argc) + 1)));
    for (int i = 0; i <= argc; ++i)
        narrow_words[i] = argv[i];
    wide_words = wargv;
    word_count = argc;
    // A console shows the UTF-8 of the messages as the characters it means
    // only while its output code page is UTF-8; the user's own comes back
    // at the end.
    const bool console = GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_CHAR ||
                         GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) == FILE_TYPE_CHAR;
    if (console && (console_codepage = GetConsoleOutputCP()) != 0 && console_codepage != CP_UTF8 &&
        SetConsoleOutputCP(CP_UTF8))
        std::atexit(restore_console);
    return argv;
}

// On a console, the text as UTF-16 through WriteConsoleW, each line feed as
// CR LF as the runtime writes it elsewhere; anywhere else (a file, a pipe)
// the bytes as they are.
void message_write(const char *text)
{
    const HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    if (handle != INVALID_HANDLE_VALUE && handle != nullptr && GetConsoleMode(handle, &mode)) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
        auto *wide = n > 0 ? static_cast<wchar_t *>(std::malloc(sizeof(wchar_t) * 2 * static_cast<std::size_t>(n)))
                           : nullptr;
        if (wide && MultiByteToWideChar(CP_UTF8, 0, text, -1, wide + n, n) == n) {
            DWORD length = 0;
            for (const wchar_t *c = wide + n; *c; ++c) {
                if (*c == L'\n')
                    wide[length++] = L'\r';
                wide[length++] = *c;
            }
            std::fflush(stderr);
            DWORD written = 0;
            const bool ok = WriteConsoleW(handle, wide, length, &written, nullptr) != 0;
            std::free(wide);
            if (ok)
                return;
        } else {
            std::free(wide);
        }
    }
    std::fputs(text, stderr);
}
