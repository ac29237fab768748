// main.cpp - filecrc: prints the CRC of one file in hexadecimal.
//
// The checksum covers the file's length, as four bytes most significant
// first, and then the file's bytes: a 32-bit CRC from preset 0xFFFFFFFF
// (reflected, generator 0xEDB88320, no final complement), or with -s a 16-bit
// CRC from preset 0 (generator 0x1021, see updcrc.cpp).
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "options.h"
#include "pass.h"
#include "platform.h"
#include "updcrc.h"
#include "utils.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

// Files are read untranslated; where the C library knows no binary mode,
// every open already is one.
#ifdef O_BINARY
static const int open_binary = O_BINARY;
#else
static const int open_binary = 0;
#endif
// Opening a FIFO for reading waits for a writer; without blocking, the open
// returns at once and the check after it turns the FIFO down.
#ifdef O_NONBLOCK
static const int open_nonblock = O_NONBLOCK;
#else
static const int open_nonblock = 0;
#endif

char *progname = nullptr;
int verbose = 0;   // -1 quiet, 0 normal, 1 verbose; only > 0 counts
int shortcrc = 0;  // 1: the 16-bit CRC

static const char version_string[] = FILECRC_VERSION;

static const char short_options[] = "qsvhV";
static const struct option long_options[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"short-crc", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

#ifdef _WIN32
// The MinGW runtime's getopt_long words its refusals its own way; the
// tool's parser words them as glibc's does, so they read the same here.
static int take_option(int argc, char *argv[])
{
    return next_option(argc, argv, short_options, long_options);
}
static int operand_index() { return opt_index; }
#else
static int take_option(int argc, char *argv[])
{
    return getopt_long(argc, argv, short_options, long_options, nullptr);
}
static int operand_index() { return optind; }
#endif

// The progress display is defined on reads of this size.
static const int read_size = 64000;

static void version()
{
    std::fprintf(stderr, "%s %s  CRC of a file and its length\n", progname, version_string);
}

static void usage()
{
    std::fprintf(stderr, "usage: %s [-qsvhV] [--quiet] [--short-crc] [--verbose] [--help]\n",
                 progname);
    std::fprintf(stderr, "       [--version] file\n");
}

static void help()
{
    static const char *const help_message[] = {
        " -q --quiet             quiet mode",
        " -s --short-crc         use 16bit CRC",
        " -v --verbose           verbose mode",
        " -h --help              give this help",
        " -V --version           display version number",
        nullptr,
    };
    version();
    usage();
    for (const char *const *line = help_message; *line; ++line)
        std::fprintf(stderr, "%s\n", *line);
}

// count of length bytes done, as "%5.1f%%".  Bytes beyond the length that
// stat reported (a growing file, or one that reports 0) show as complete.
static void show_progress(std::int64_t count, std::int64_t length, bool on_terminal)
{
    double percent = 100.0;
    if (count < length)
        percent = static_cast<double>(count) / static_cast<double>(length) * 100.0;
    std::printf("%5.1f%%", percent);
    std::putchar(on_terminal ? '\r' : '\n');
    std::fflush(stdout);
}

struct progress_display {
    std::int64_t length;
    bool on_terminal;
};

static void show_block(std::int64_t count, void *context)
{
    const auto *display = static_cast<const progress_display *>(context);
    show_progress(count, display->length, display->on_terminal);
}

// One pass over the file.  0 after the result line; -1, with no result
// line, when the open or a read fails.
//
// The stream is the length prefix, then the file's bytes in file order.  A
// large file's whole blocks may be taken by several threads (pass.h), which
// give the same value and the same display; the serial way then reads on
// from where they stopped, to the end of the file.
static int calcrc(const char *path, std::int64_t length)
{
    int fd;
    do
        fd = path_open(path, O_RDONLY | open_binary | open_nonblock);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    // The name may have been given to something else since stat looked at
    // it: a FIFO, a device that reads without end, a directory.  Only the
    // regular file that was opened is read; anything else counts as a failed
    // open.  The length prefix stays the one stat reported.
    file_status opened;
    if (descriptor_status(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
        close(fd);
        return -1;
    }
#ifdef O_NONBLOCK
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
#endif
    // Read in order, whichever way: the kernel's read-ahead as cat has it.
#ifdef POSIX_FADV_SEQUENTIAL
    const bool sequential = posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL) == 0;
#else
    const bool sequential = false;
#endif
    void *allocated = xmalloc(read_size + page_size() - 1);
    unsigned char *buffer = page_aligned(allocated);

    // The low 32 bits of the length, most significant byte first; for any
    // file under 2 GiB that is the length itself.
    const std::uint32_t low = static_cast<std::uint32_t>(length);
    const unsigned char prefix[4] = {
        static_cast<unsigned char>(low >> 24), static_cast<unsigned char>(low >> 16),
        static_cast<unsigned char>(low >> 8), static_cast<unsigned char>(low)};
    std::uint32_t crc = crc_add(shortcrc != 0, prefix, 4, shortcrc ? 0 : 0xFFFFFFFFu);

    progress_display display = {length, verbose > 0 && isatty(STDOUT_FILENO) != 0};
    const pass_job job = {fd, read_size, shortcrc != 0, verbose > 0 ? show_block : nullptr,
                          &display, path, length, sequential};
    pass_outcome o = {crc, 0, false, false};
    int threads = 1;
    const pass_way way = pass_choose(fd, length, &threads);
    if (way != way_serial)
        o = pass_copies(job, length / read_size, threads, way == way_fetched, crc);
    // The serial way goes on where a parallel one stopped; a file that
    // cannot be read at an offset is read whole by it, from where it was
    // opened.
    if (!o.failed && o.done > 0 && lseek(fd, static_cast<off_t>(o.done), SEEK_SET) < 0)
        o.failed = true;
    if (!o.failed)
        o = pass_serial(job, o, buffer);
    crc = o.crc;
    if (display.on_terminal)
        std::putchar('\n');
    std::free(allocated);
    close(fd);
    if (o.failed)
        return -1;

    if (shortcrc)
        std::printf("%4.4lx\n", static_cast<unsigned long>(crc & 0xFFFFu));
    else
        std::printf("%8.8lx\n", static_cast<unsigned long>(crc));
    // Output that never reached its reader, a progress line included, is no
    // success.  Some file systems report a failed write only when the file
    // is closed, so standard output is closed here and the close checked.
    if (std::fflush(stdout) != 0 || std::ferror(stdout) ||
        (close(STDOUT_FILENO) != 0 && errno != EINTR))
        fatal("Cannot write to standard output");
    return 0;
}

static int run(int argc, char *argv[])
{
    // Started with no words at all there is no name to take.
    const char *invoked = argc > 0 && argv[0] ? argv[0] : "filecrc";
    progname = xstrdup(get_basename(invoked));
    suppress_extension(progname);
    // The option parser names the program by the first word: the same name.
    if (argc > 0)
        argv[0] = xstrdup(progname);

    int option;
    while ((option = take_option(argc, argv)) != -1) {
        switch (option) {
        case 'q': verbose = -1; break;
        case 's': shortcrc = 1; break;
        case 'v': verbose = 1; break;
        case 'h': help(); std::exit(1);
        case 'V': version(); std::exit(0);
        case 0: break;
        default: usage(); std::exit(1);
        }
    }
    if (operand_index() >= argc) {
        usage();
        std::exit(1);
    }

    const char *path = argv[operand_index()];
    file_status status;
    if (path_status(path, &status) != 0 || !S_ISREG(status.st_mode))
        fatal("%s: Cannot find file", path);
    if (calcrc(path, static_cast<std::int64_t>(status.st_size)) < 0)
        std::exit(1);
    return 0;
}

#ifdef _WIN32
// Windows hands the command line over in UTF-16; the narrow one would have
// been turned into the ANSI code page, which puts look-alikes in place of
// the characters it lacks, so that another file than the one named could be
// read.  The words are taken as UTF-8 instead, and names turned back into
// UTF-16 where a file is looked up (platform.cpp).
int wmain(int argc, wchar_t *wargv[])
{
    return run(argc, windows_arguments(argc, wargv));
}
#else
int main(int argc, char *argv[])
{
    return run(argc, argv);
}
#endif
