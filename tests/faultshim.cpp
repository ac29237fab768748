// An LD_PRELOAD library that injects faults into the tool's open, read and
// malloc calls, as its environment asks, and writes a line to FAULT_LOG for
// every fault it injects, so that a test can prove the fault happened.
//
//   FAULT_OPEN_ERRNO=N        every open fails with errno N
//   FAULT_RESIZE_ON_OPEN=N    the file is cut or extended to N bytes just
//                             before it is opened (after the tool's stat)
//   FAULT_READ_FAIL_AT=K      the K-th read of a file (fd 3 and up) fails, EIO
//   FAULT_READ_EINTR=P        a read is interrupted (EINTR) with P% chance
//   FAULT_READ_SHORT=1        reads return a random part of what was asked
//   FAULT_MALLOC_FAIL_SIZE=N  malloc(N) gives null
//   FAULT_SEED=S              the random choices' seed
// Both open and open64 are defined here, so neither may be renamed to the
// other by the large-file setting of the rest of the build.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

long setting(const char *name, long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}

std::uint64_t rng_state = 0;
unsigned random_below(unsigned n)
{
    if (rng_state == 0)
        rng_state = static_cast<std::uint64_t>(setting("FAULT_SEED", 1)) * 2654435761u + 1;
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<unsigned>((rng_state >> 33) % n);
}

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, std::size_t);

open_fn real_open()
{
    static open_fn f = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    return f;
}

void note(const char *format, ...)
{
    const char *path = std::getenv("FAULT_LOG");
    if (!path)
        return;
    char line[512];
    std::va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    int fd = real_open()(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        if (write(fd, line, static_cast<std::size_t>(n)) < 0) {
        }
        close(fd);
    }
}

int faulty_open(const char *path, int flags, mode_t mode)
{
    long err = setting("FAULT_OPEN_ERRNO", 0);
    if (err) {
        note("open %s errno %ld\n", path, err);
        errno = static_cast<int>(err);
        return -1;
    }
    long size = setting("FAULT_RESIZE_ON_OPEN", -1);
    if (size >= 0) {
        if (truncate(path, size) == 0)
            note("open %s resized to %ld\n", path, size);
    }
    return real_open()(path, flags, mode);
}

long reads = 0;

}  // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & O_CREAT) {
        std::va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, int));
        va_end(args);
    }
    return faulty_open(path, flags, mode);
}

// The large-file name of the same call.
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int __open_2(const char *path, int flags) { return faulty_open(path, flags, 0); }
int __open64_2(const char *path, int flags) { return faulty_open(path, flags, 0); }

ssize_t read(int fd, void *buf, std::size_t count)
{
    static read_fn real = reinterpret_cast<read_fn>(dlsym(RTLD_NEXT, "read"));
    if (fd < 3)
        return real(fd, buf, count);
    long eintr = setting("FAULT_READ_EINTR", 0);
    if (eintr > 0 && random_below(100) < static_cast<unsigned>(eintr)) {
        note("read EINTR\n");
        errno = EINTR;
        return -1;
    }
    ++reads;
    if (reads == setting("FAULT_READ_FAIL_AT", 0)) {
        note("read %ld EIO\n", reads);
        errno = EIO;
        return -1;
    }
    if (setting("FAULT_READ_SHORT", 0) && count > 1) {
        std::size_t part = 1 + random_below(static_cast<unsigned>(count));
        if (part < count)
            note("read short %zu of %zu\n", part, count);
        count = part;
    }
    return real(fd, buf, count);
}

void *malloc(std::size_t size)
{
    static const long fail_size = setting("FAULT_MALLOC_FAIL_SIZE", -1);
    if (fail_size >= 0 && size == static_cast<std::size_t>(fail_size)) {
        note("malloc %zu null\n", size);
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

}  // extern "C"
