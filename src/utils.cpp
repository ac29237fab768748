// utils.cpp - the tool's support routines.
#include "utils.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "platform.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

void fatal(const char *format, ...)
{
    // Writing a null string through %s is not defined by the language, and
    // compilers may turn such a call into one that crashes; say it ourselves.
    const char *name = progname ? progname : "(null)";
    // The whole line, written at once (on a Windows console as the
    // characters it means: message_write); where it cannot be had in full,
    // as before, piece by piece.
    char line[1024];
    std::va_list args;
    va_start(args, format);
    const int head = std::snprintf(line, sizeof line, "%s: ", name);
    const int body = head >= 0 && head < static_cast<int>(sizeof line)
                         ? std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head), format, args)
                         : -1;
    va_end(args);
    if (body >= 0 && head + body + 1 < static_cast<int>(sizeof line)) {
        line[head + body] = '\n';
        line[head + body + 1] = '\0';
        message_write(line);
    } else {
        std::fprintf(stderr, "%s: ", name);
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
        std::fputs("\n", stderr);
    }
    std::exit(1);
}

// A request of zero bytes is no failure: ask for one, so that no C library
// can answer it with null (or, for realloc, free the block and give null).
void *xmalloc(std::size_t size)
{
    void *block = std::malloc(size ? size : 1);
    if (!block)
        fatal("Memory allocate error");
    return block;
}

void *xrealloc(void *block, std::size_t size)
{
    void *moved = std::realloc(block, size ? size : 1);
    if (!moved)
        fatal("Memory allocate error");
    return moved;
}

char *xstrdup(const char *s)
{
    char *copy = static_cast<char *>(std::malloc(std::strlen(s) + 1));
    if (!copy)
        fatal("Memory allocate error");
    return std::strcpy(copy, s);
}

std::FILE *xfopen(const char *path, const char *mode)
{
    std::FILE *stream = std::fopen(path, mode);
    if (!stream)
        fatal("Cannot open %s", path);
    return stream;
}

// fgets stores up to chunk - 1 characters and a NUL; the line block grows by
// a fixed chunk for every full read that did not end the line.
static const int line_chunk = 256;

char *fgets_line(std::FILE *stream)
{
    char *line = static_cast<char *>(xmalloc(line_chunk));
    line[0] = '\0';
    std::size_t length = 0;
    for (;;) {
        if (!std::fgets(line + length, line_chunk, stream)) {
            if (std::feof(stream) && length != 0) {
                // The last line filled its last chunk exactly: end it.
                line = static_cast<char *>(xrealloc(line, length + 2));
                line[length] = '\n';
                line[length + 1] = '\0';
                return line;
            }
            std::free(line);
            return nullptr;
        }
        std::size_t got = std::strlen(line + length);
        length += got;
        if (got < line_chunk - 1 || line[length - 1] == '\n')
            return static_cast<char *>(xrealloc(line, length + 1));
        line = static_cast<char *>(xrealloc(line, length + line_chunk));
    }
}

// Calls visit on every byte of s that is a character of its own; a
// character of several bytes is skipped whole, so that none of its bytes is
// taken for a separator.  Under the default locale every byte is visited.
template <typename Char, typename Visit>
static void each_single_byte(Char *s, Visit visit)
{
    const int most = static_cast<int>(MB_CUR_MAX);
    (void)std::mblen(nullptr, 0);  // initial shift state
    while (*s) {
        int length = std::mblen(s, most);
        if (length > 1) {
            s += length;
            continue;
        }
        visit(s);
        ++s;
    }
}

const char *get_basename(const char *path)
{
    const char *base = path;
    each_single_byte(path, [&base](const char *p) {
        if (*p == '/' || *p == '\\' || *p == ':')
            base = p + 1;
    });
    return base;
}

char *toslash(char *path)
{
    each_single_byte(path, [](char *p) {
        if (*p == '\\')
            *p = '/';
    });
    return path;
}

// Compares as the DOS C library's stricmp: the letters A to Z equal a to z,
// every other byte only itself, whatever the locale.
static int ascii_stricmp(const char *a, const char *b)
{
    for (;; ++a, ++b) {
        unsigned ca = static_cast<unsigned char>(*a), cb = static_cast<unsigned char>(*b);
        if (ca >= 'A' && ca <= 'Z')
            ca += 'a' - 'A';
        if (cb >= 'A' && cb <= 'Z')
            cb += 'a' - 'A';
        if (ca != cb || ca == 0)
            return static_cast<int>(ca) - static_cast<int>(cb);
    }
}

char *suppress_extension(char *name)
{
    std::size_t n = std::strlen(name);
    if (n > 4 && name[n - 4] == '.') {
        const char *ending = name + n - 3;
        if (ascii_stricmp(ending, "EXE") == 0 || ascii_stricmp(ending, "COM") == 0)
            name[n - 4] = '\0';
    }
    return name;
}
