// platform.cpp - see platform.h.
#include "platform.h"

#include <fcntl.h>

#include <cstdint>

#include "utils.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

unsigned char *page_aligned(void *block)
{
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    return static_cast<unsigned char *>(block) + (page - at % page) % page;
}

#ifdef _WIN32

#include <io.h>
#include <windows.h>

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

#else

#include <unistd.h>

int path_status(const char *path, file_status *status)
{
    return stat(path, status);
}

int path_open(const char *path, int flags)
{
    return open(path, flags);
}

int descriptor_status(int fd, file_status *status)
{
    return fstat(fd, status);
}

std::size_t page_size()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

#endif
