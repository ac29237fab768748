// An LD_PRELOAD library that injects faults into the tool's open, read,
// pread, pthread_create and malloc calls, as its environment asks, and
// writes a line to FAULT_LOG for every fault it injects, so that a test can
// prove the fault happened.  It is safe to call from several threads.
//
//   FAULT_OPEN_ERRNO=N        every open fails with errno N
//   FAULT_RESIZE_ON_OPEN=N    the file is cut or extended to N bytes just
//                             before it is opened (after the tool's stat)
//   FAULT_READ_FAIL_AT=K      the K-th read of a file (fd 3 and up) fails, EIO
//   FAULT_READ_EINTR=P        a read is interrupted (EINTR) with P% chance
//   FAULT_READ_SHORT=1        reads return a random part of what was asked
//   FAULT_PREAD_FAIL_AT=X[:E] a pread of a file at offset X fails, EIO (or
//                             errno E)
//   FAULT_PREAD_SHORT_AT=X:N  a pread at offset X reads N bytes at most
//   FAULT_PREAD_SHORT=1       preads return a random part of what was asked
//   FAULT_PREAD_EINTR=P       a pread is interrupted (EINTR) with P% chance
//   FAULT_PREAD_DELAY_AT=X:MS a pread at offset X first sleeps MS ms (before
//                             any resize FAULT_RESIZE_AT_PREAD asks for there)
//   FAULT_STDOUT_AT_PREAD=X   at a pread at offset X (after any delay), the
//                             size of standard output (a file) is logged
//   FAULT_PREAD_THREADS=1     each thread's first pread is logged
//   FAULT_READ_AT_OFFSETS=1   the two above apply to reads too, at the
//                             offset where the file stands
//   FAULT_UNSEEKABLE=N        every pread and lseek of a file fails with
//                             errno N, as for a file that can only be read
//                             in order
//   FAULT_SENDFILE_ERRNO=N    every sendfile fails with errno N (logged once)
//   FAULT_SENDFILE_LOG=1      the first sendfile is logged; =2: every one,
//                             "sendfile AT COUNT SENT", and every splice
//                             from a file, "splice AT COUNT SPLICED"
//   FAULT_SPLICE_ERRNO=N      every splice from a file fails with errno N
//                             (logged once)
//   FAULT_SPLICE_DRAIN_ERRNO=N every splice from a pipe fails with errno N
//                             (logged once)
//   FAULT_RESIZE_AT_PREAD=X:N the file is cut or extended to N bytes just
//                             before a pread at offset X
//   FAULT_THREADS=N           only the first N pthread_create calls succeed;
//                             later ones fail with EAGAIN
//   FAULT_THREADS_LOG=1       each thread started is logged; =2: with whose
//                             stack it runs on, "stack given" (the one the
//                             caller gave) or "stack of the library"
//   FAULT_READ_AHEAD_KB=N     a sysfs read_ahead_kb file, opened, reads N:
//                             every device reads ahead N KiB (logged once)
//   FAULT_REPLACE_ON_OPEN=W   just before the open (after the tool's stat),
//                             the file is replaced by W: "fifo", "zero" (a
//                             link to /dev/zero) or "dir"
//   FAULT_FIFO_AFTER_OPEN=P   once the file P has been opened, its name is
//                             given to a FIFO (once)
//   FAULT_FLUSH_STDOUT_FAIL=1 the first fflush of stdout writes to /dev/full
//   FAULT_CLOSE_STDOUT_ERRNO=N closing descriptor 1 closes it, then reports
//                             errno N
//   FAULT_CLOSE_LOG=N         each close of descriptor N is logged
//   FAULT_MALLOC_FAIL_SIZE=N  malloc(N) gives null
//   FAULT_MALLOC_FAIL_NTH=K   ... only the K-th time it is asked for N
//   FAULT_MALLOC_FAIL_FROM=K  ... the K-th time and every time after it
//   FAULT_MALLOC_FAIL_AT=K    the K-th malloc, whatever its size, gives null
//   FAULT_SEED=S              the random choices' seed
//   FAULT_DROP_LOG=1          each POSIX_FADV_DONTNEED is logged with its
//                             range, "dontneed FROM TO"
//   FAULT_DROP_READ_AGAIN=1   ... and what it gave back is read again at once,
//                             as another reader of the file would
//   FAULT_FADVISE_ERRNO=N     every posix_fadvise fails with N (logged once)
//   FAULT_SYSCALL_ENOSYS=N    syscall(N, ...) fails with ENOSYS (logged once),
//                             as on a kernel without it (451: cachestat)
//   FAULT_MINCORE_ERRNO=N     every mincore fails with errno N (logged once)
//   FAULT_MINCORE_ALL=1       mincore says every page is resident (logged
//                             once), as it does to one who may not see them
//   FAULT_AFFINITY_ERRNO=N    sched_getaffinity fails with errno N (logged once)
//   FAULT_OPEN_LOG=1          each open is logged with its path, "opened PATH"
//   FAULT_CACHESTAT_NONE=1    cachestat says no page of the file is cached
//                             (logged once), as if every page were gone
//   FAULT_READ_LOG=1          each read of a file is logged, "read N" (what
//                             it returned), and each pread of more than a
//                             byte, "pread AT N"
//   FAULT_ASK_LOG=1           each POSIX_FADV_WILLNEED is logged, "willneed
//                             FROM LENGTH", and each pread of one byte (a
//                             wait for what was asked), "wait AT"
//   FAULT_STATFS_LOG=1        each fstatfs and fstat is logged, "fstatfs",
//                             "fstat"
//   FAULT_COOL_LOG=1          each MADV_COLD of a file's mapping is logged
//                             with the part of the file, "cool AT LENGTH"
//                             (" early" where a page of it, but in the last
//                             64000 bytes of the file, was not pread before;
//                             ", refused" where refused)
//   FAULT_COOL_ERRNO=N        every MADV_COLD fails with errno N (logged once)
//   FAULT_GONE_AFTER_READ=1   cachestat of a part of a file whose first page
//                             has been pread says a page of it is gone, as if
//                             the kernel had taken it back ("cachestat
//                             answers" logged once cachestat answers at all)
// Built with FAULTSHIM_NO_MALLOC (sanitizer builds) it leaves malloc alone.
// Both open and open64 are defined here, so neither may be renamed to the
// other by the large-file setting of the rest of the build.
#undef _FILE_OFFSET_BITS
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void *__libc_malloc(std::size_t size);

namespace {

long long setting(const char *name, long long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtoll(v, nullptr, 10) : fallback;
}

// The shim's own state is shared by the tool's threads.
pthread_mutex_t shim_lock = PTHREAD_MUTEX_INITIALIZER;

std::uint64_t rng_state = 0;
unsigned random_below(unsigned n)
{
    pthread_mutex_lock(&shim_lock);
    if (rng_state == 0)
        rng_state = static_cast<std::uint64_t>(setting("FAULT_SEED", 1)) * 2654435761u + 1;
    rng_state = rng_state * 6364136223846793005ull + 1442695040888963407ull;
    const auto r = static_cast<unsigned>((rng_state >> 33) % n);
    pthread_mutex_unlock(&shim_lock);
    return r;
}

using open_fn = int (*)(const char *, int, ...);
using read_fn = ssize_t (*)(int, void *, std::size_t);

open_fn real_open()
{
    static open_fn f = reinterpret_cast<open_fn>(dlsym(RTLD_NEXT, "open"));
    return f;
}

// The shim's own descriptors are closed past its close(), which may log.
int real_close(int fd)
{
    using fn = int (*)(int);
    static fn f = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "close"));
    return f(fd);
}

// The path of the file open as fd, for resizing it; empty where unknown.
void path_of(int fd, char *path, std::size_t size)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, size - 1);
    path[n > 0 ? n : 0] = '\0';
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
        real_close(fd);
    }
}

// FAULT_READ_AHEAD_KB for an open of path: a descriptor that reads the
// number, or -1 where path is no read-ahead setting or none is asked for.
int read_ahead_answer(const char *path)
{
    const long long kb = setting("FAULT_READ_AHEAD_KB", -1);
    const std::size_t length = std::strlen(path), tail = std::strlen("/read_ahead_kb");
    if (kb < 0 || std::strncmp(path, "/sys/", 5) != 0 || length < tail ||
        std::strcmp(path + length - tail, "/read_ahead_kb") != 0)
        return -1;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        return -1;
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%lld\n", kb);
    if (write(ends[1], text, static_cast<std::size_t>(n)) < 0) {
    }
    real_close(ends[1]);
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        note("read-ahead %lld KiB\n", kb);
    return ends[0];
}

int faulty_open(const char *path, int flags, mode_t mode)
{
    long long err = setting("FAULT_OPEN_ERRNO", 0);
    if (err) {
        note("open %s errno %lld\n", path, err);
        errno = static_cast<int>(err);
        return -1;
    }
    if (const char *with = std::getenv("FAULT_REPLACE_ON_OPEN")) {
        int made = -1;
        if (unlink(path) == 0) {
            if (std::strcmp(with, "fifo") == 0)
                made = mkfifo(path, 0644);
            else if (std::strcmp(with, "zero") == 0)
                made = symlink("/dev/zero", path);
            else if (std::strcmp(with, "dir") == 0)
                made = mkdir(path, 0755);
        }
        if (made == 0)
            note("open %s replaced by %s\n", path, with);
    }
    long long size = setting("FAULT_RESIZE_ON_OPEN", -1);
    if (size >= 0) {
        if (truncate(path, static_cast<off_t>(size)) == 0)
            note("open %s resized to %lld\n", path, size);
    }
    if (setting("FAULT_OPEN_LOG", 0))
        note("opened %s\n", path);
    const int answer = read_ahead_answer(path);
    if (answer >= 0)
        return answer;
    const int fd = real_open()(path, flags, mode);
    const char *fifo = std::getenv("FAULT_FIFO_AFTER_OPEN");
    static std::atomic<bool> replaced{false};
    if (fd >= 0 && fifo && std::strcmp(path, fifo) == 0 && !replaced.exchange(true) && unlink(path) == 0 &&
        mkfifo(path, 0644) == 0)
        note("open %s then a fifo\n", path);
    return fd;
}

long reads = 0;

using pread_fn = ssize_t (*)(int, void *, std::size_t, long long);

// A "X:N" setting whose X is offset: N, else -1.
long long at_offset(const char *name, long long offset)
{
    const char *v = std::getenv(name);
    if (!v || std::strtoll(v, nullptr, 10) != offset)
        return -1;
    const char *colon = std::strchr(v, ':');
    return colon ? std::strtoll(colon + 1, nullptr, 10) : 0;
}

// FAULT_PREAD_DELAY_AT and FAULT_RESIZE_AT_PREAD for a read of fd at
// offset, by a pread or (what="read") a read where the file stands there.
void delay_at(int, const char *what, long long offset)
{
    const long long delay = at_offset("FAULT_PREAD_DELAY_AT", offset);
    if (delay >= 0) {
        note("%s %lld delayed %lld ms\n", what, offset, delay);
        usleep(static_cast<useconds_t>(delay * 1000));
    }
}

void resize_at(int fd, const char *what, long long offset)
{
    const long long size = at_offset("FAULT_RESIZE_AT_PREAD", offset);
    char opened[4096];
    if (size >= 0)
        path_of(fd, opened, sizeof opened);
    if (size >= 0 && truncate(opened, static_cast<off_t>(size)) == 0)
        note("%s %lld resized to %lld\n", what, offset, size);
}

// The pages of the file pread so far, for FAULT_GONE_AFTER_READ and
// FAULT_COOL_LOG: a bit a page, the first GiB (protected by shim_lock).  A
// question the tool asks before it reads a part starts at a page no read
// has reached.
constexpr long long read_page = 4096;
std::uint8_t pages_read[(1ll << 30) / read_page / 8];

void mark_read(long long offset, long long n)
{
    pthread_mutex_lock(&shim_lock);
    for (long long p = offset / read_page; n > 0 && p <= (offset + n - 1) / read_page; ++p)
        if (p < static_cast<long long>(sizeof pages_read) * 8)
            pages_read[p / 8] = static_cast<std::uint8_t>(pages_read[p / 8] | (1u << (p % 8)));
    pthread_mutex_unlock(&shim_lock);
}

bool all_read(long long offset, long long n)
{
    bool all = true;
    pthread_mutex_lock(&shim_lock);
    for (long long p = offset / read_page; n > 0 && all && p <= (offset + n - 1) / read_page; ++p)
        all = p < static_cast<long long>(sizeof pages_read) * 8 && (pages_read[p / 8] & (1u << (p % 8))) != 0;
    pthread_mutex_unlock(&shim_lock);
    return all;
}

ssize_t faulty_pread(pread_fn real, int fd, void *buf, std::size_t count, long long offset)
{
    if (const long long err = setting("FAULT_UNSEEKABLE", 0)) {
        note("pread %lld errno %lld\n", offset, err);
        errno = static_cast<int>(err);
        return -1;
    }
    const long long eintr = setting("FAULT_PREAD_EINTR", 0);
    if (eintr > 0 && random_below(100) < static_cast<unsigned>(eintr)) {
        note("pread EINTR\n");
        errno = EINTR;
        return -1;
    }
    delay_at(fd, "pread", offset);
    if (setting("FAULT_STDOUT_AT_PREAD", -1) == offset) {
        struct stat st;
        note("pread %lld stdout %lld\n", offset, fstat(1, &st) == 0 ? static_cast<long long>(st.st_size) : -1ll);
    }
    if (setting("FAULT_PREAD_THREADS", 0)) {
        static thread_local bool seen = false;
        if (!seen) {
            seen = true;
            note("pread thread\n");
        }
    }
    if (offset == setting("FAULT_PREAD_FAIL_AT", -1)) {
        const long long err = at_offset("FAULT_PREAD_FAIL_AT", offset);
        if (err > 0)
            note("pread %lld errno %lld\n", offset, err);
        else
            note("pread %lld EIO\n", offset);
        errno = err > 0 ? static_cast<int>(err) : EIO;
        return -1;
    }
    resize_at(fd, "pread", offset);
    if (count == 1 && fd >= 3 && setting("FAULT_ASK_LOG", 0))
        note("wait %lld\n", offset);
    if (count > 1 && fd >= 3 && setting("FAULT_READ_LOG", 0))
        note("pread %lld %zu\n", offset, count);
    const long long most = at_offset("FAULT_PREAD_SHORT_AT", offset);
    if (most >= 0 && static_cast<unsigned long long>(most) < count) {
        note("pread %lld short %lld\n", offset, most);
        count = static_cast<std::size_t>(most);
    }
    if (setting("FAULT_PREAD_SHORT", 0) && count > 1) {
        std::size_t part = 1 + random_below(static_cast<unsigned>(count));
        if (part < count)
            note("pread short\n");
        count = part;
    }
    const ssize_t n = real(fd, buf, count, offset);
    if (n > 0 && fd >= 3 && (setting("FAULT_GONE_AFTER_READ", 0) || setting("FAULT_COOL_LOG", 0)))
        mark_read(offset, n);
    return n;
}

// FAULT_UNSEEKABLE for an lseek of fd: true, with errno set and the fault
// logged, where the seek is to fail.
bool seek_refused(int fd)
{
    const long long err = fd >= 3 ? setting("FAULT_UNSEEKABLE", 0) : 0;
    if (err == 0)
        return false;
    note("lseek errno %lld\n", err);
    errno = static_cast<int>(err);
    return true;
}

// FAULT_STATFS_LOG: what asks the file system, which on FUSE or a network
// share may be a round trip to its server: each call of name (fstatfs or
// fstat, either size) is logged, "fstatfs" or "fstat".
template <typename Status>
int status_logged(const char *name, int fd, Status *buf)
{
    if (setting("FAULT_STATFS_LOG", 0))
        note(std::strncmp(name, "fstatfs", 7) == 0 ? "fstatfs\n" : "fstat\n");
    using fn = int (*)(int, Status *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, name));
    return real(fd, buf);
}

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
    // A reader that seeks and reads (wine's, for a Windows program) meets
    // the offset faults where its file stands.
    if (std::getenv("FAULT_READ_AT_OFFSETS")) {
        using seek_fn = off64_t (*)(int, off64_t, int);
        static seek_fn seek = reinterpret_cast<seek_fn>(dlsym(RTLD_NEXT, "lseek64"));
        struct stat st;
        const off64_t at = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? seek(fd, 0, SEEK_CUR) : -1;
        if (at >= 0) {
            delay_at(fd, "read", at);
            resize_at(fd, "read", at);
        }
    }
    long eintr = setting("FAULT_READ_EINTR", 0);
    if (eintr > 0 && random_below(100) < static_cast<unsigned>(eintr)) {
        note("read EINTR\n");
        errno = EINTR;
        return -1;
    }
    pthread_mutex_lock(&shim_lock);
    const long this_read = ++reads;
    pthread_mutex_unlock(&shim_lock);
    if (this_read == setting("FAULT_READ_FAIL_AT", 0)) {
        note("read %ld EIO\n", this_read);
        errno = EIO;
        return -1;
    }
    if (setting("FAULT_READ_SHORT", 0) && count > 1) {
        std::size_t part = 1 + random_below(static_cast<unsigned>(count));
        if (part < count)
            note("read short %zu of %zu\n", part, count);
        count = part;
    }
    const ssize_t n = real(fd, buf, count);
    if (setting("FAULT_READ_LOG", 0))
        note("read %zd\n", n);
    return n;
}

ssize_t pread(int fd, void *buf, std::size_t count, off_t offset)
{
    using fn = ssize_t (*)(int, void *, std::size_t, off_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pread"));
    return faulty_pread(
        [](int f, void *b, std::size_t n, long long o) { return real(f, b, n, static_cast<off_t>(o)); },
        fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, std::size_t count, off64_t offset)
{
    using fn = ssize_t (*)(int, void *, std::size_t, off64_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pread64"));
    return faulty_pread(
        [](int f, void *b, std::size_t n, long long o) { return real(f, b, n, static_cast<off64_t>(o)); },
        fd, buf, count, offset);
}

// The front's reader sends what it reads to /dev/null where it can.
static ssize_t faulty_sendfile(ssize_t (*real)(int, int, long long *, std::size_t), int out, int in,
                               long long *offset, std::size_t count)
{
    static std::atomic<bool> seen{false};
    const long long err = setting("FAULT_SENDFILE_ERRNO", 0);
    if ((err || setting("FAULT_SENDFILE_LOG", 0)) && !seen.exchange(true))
        note(err ? "sendfile errno %lld\n" : "sendfile\n", err);
    if (err) {
        errno = static_cast<int>(err);
        return -1;
    }
    const long long at = *offset;
    const ssize_t sent = real(out, in, offset, count);
    if (setting("FAULT_SENDFILE_LOG", 0) == 2)
        note("sendfile %lld %zu %zd\n", at, count, sent);
    return sent;
}

ssize_t sendfile(int out, int in, off_t *offset, std::size_t count)
{
    using fn = ssize_t (*)(int, int, off_t *, std::size_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendfile"));
    long long at = offset ? *offset : 0;
    const ssize_t n = faulty_sendfile(
        [](int o, int i, long long *p, std::size_t c) {
            off_t t = static_cast<off_t>(*p);
            const ssize_t r = real(o, i, &t, c);
            *p = t;
            return r;
        },
        out, in, &at, count);
    if (offset)
        *offset = static_cast<off_t>(at);
    return n;
}

// Where sendfile is refused, the reader splices through a pipe to /dev/null.
ssize_t splice(int in, loff_t *in_offset, int out, loff_t *out_offset, std::size_t count, unsigned flags)
{
    using fn = ssize_t (*)(int, loff_t *, int, loff_t *, std::size_t, unsigned);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "splice"));
    static std::atomic<bool> seen_file{false}, seen_drain{false};
    // From a pipe (no offset) to the sink: the drain.
    const long long err = setting(in_offset ? "FAULT_SPLICE_ERRNO" : "FAULT_SPLICE_DRAIN_ERRNO", 0);
    if (err && !(in_offset ? seen_file : seen_drain).exchange(true))
        note(in_offset ? "splice errno %lld\n" : "splice drain errno %lld\n", err);
    if (err) {
        errno = static_cast<int>(err);
        return -1;
    }
    const long long at = in_offset ? static_cast<long long>(*in_offset) : -1;
    const ssize_t n = real(in, in_offset, out, out_offset, count, flags);
    if (at >= 0 && setting("FAULT_SENDFILE_LOG", 0) == 2)
        note("splice %lld %zu %zd\n", at, count, n);
    return n;
}

ssize_t sendfile64(int out, int in, off64_t *offset, std::size_t count)
{
    using fn = ssize_t (*)(int, int, off64_t *, std::size_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sendfile64"));
    long long at = offset ? *offset : 0;
    const ssize_t n = faulty_sendfile(
        [](int o, int i, long long *p, std::size_t c) {
            off64_t t = static_cast<off64_t>(*p);
            const ssize_t r = real(o, i, &t, c);
            *p = t;
            return r;
        },
        out, in, &at, count);
    if (offset)
        *offset = static_cast<off64_t>(at);
    return n;
}

off_t lseek(int fd, off_t offset, int whence)
{
    using fn = off_t (*)(int, off_t, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "lseek"));
    return seek_refused(fd) ? -1 : real(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence)
{
    using fn = off64_t (*)(int, off64_t, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "lseek64"));
    return seek_refused(fd) ? -1 : real(fd, offset, whence);
}

struct started_on {
    void *(*start)(void *);
    void *arg;
    void *stack;
    std::size_t size;
};

// No allocation for them: a sanitizer's allocator owns malloc and free.
started_on starts[256];
int starts_taken = 0;

void *logged_start(void *arg)
{
    const started_on on = *static_cast<started_on *>(arg);
    const char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    const auto from = reinterpret_cast<std::uintptr_t>(on.stack);
    note(at >= from && at - from < on.size ? "pthread_create, stack given\n"
                                           : "pthread_create, stack of the library\n");
    return on.start(on.arg);
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg)
{
    using fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "pthread_create"));
    static long created = 0;
    const long long allowed = setting("FAULT_THREADS", -1);
    pthread_mutex_lock(&shim_lock);
    const bool refuse = allowed >= 0 && created >= allowed;
    if (!refuse)
        ++created;
    pthread_mutex_unlock(&shim_lock);
    if (refuse) {
        note("pthread_create EAGAIN\n");
        return EAGAIN;
    }
    const long long log = setting("FAULT_THREADS_LOG", 0);
    if (log >= 2) {
        // Also whose stack the thread runs on: the one the caller gave, if
        // the thread's first frame lies in it, else one the library made.
        pthread_mutex_lock(&shim_lock);
        started_on *on = starts_taken < 256 ? &starts[starts_taken++] : nullptr;
        pthread_mutex_unlock(&shim_lock);
        if (!on) {
            note("pthread_create, too many to follow\n");
            return real(thread, attr, start, arg);
        }
        *on = {start, arg, nullptr, 0};
        if (attr)
            (void)pthread_attr_getstack(attr, &on->stack, &on->size);
        return real(thread, attr, logged_start, on);
    }
    const int r = real(thread, attr, start, arg);
    if (r == 0 && log == 1)
        note("pthread_create\n");
    return r;
}

int fflush(FILE *stream)
{
    using fn = int (*)(FILE *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "fflush"));
    static bool failed = false;
    if (stream != stdout || failed || !setting("FAULT_FLUSH_STDOUT_FAIL", 0))
        return real(stream);
    // The stream's own write fails, as on a full disk; later ones go where
    // standard output really goes.
    failed = true;
    const int saved = dup(1), full = real_open()("/dev/full", O_WRONLY, 0);
    if (saved < 0 || full < 0)
        return real(stream);
    dup2(full, 1);
    const int r = real(stream);
    dup2(saved, 1);
    close(saved);
    close(full);
    note("fflush stdout to /dev/full\n");
    return r;
}

int close(int fd)
{
    using fn = int (*)(int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "close"));
    // Once: afterwards descriptor 1 may well be the log this shim writes.
    static bool failed = false;
    const long long err = fd == 1 && !failed ? setting("FAULT_CLOSE_STDOUT_ERRNO", 0) : 0;
    if (fd >= 0 && fd == setting("FAULT_CLOSE_LOG", -1))
        note("close %d\n", fd);
    const int r = real(fd);
    if (err == 0 || r != 0)
        return r;
    failed = true;
    note("close 1 errno %lld\n", err);
    errno = static_cast<int>(err);
    return -1;
}

#ifndef FAULTSHIM_NO_MALLOC
void *malloc(std::size_t size)
{
    static const long long fail_size = setting("FAULT_MALLOC_FAIL_SIZE", -1);
    static const long long fail_nth = setting("FAULT_MALLOC_FAIL_NTH", 1);
    static const long long fail_from = setting("FAULT_MALLOC_FAIL_FROM", 0);
    static const long long fail_at = setting("FAULT_MALLOC_FAIL_AT", 0);
    static long long seen = 0;
    static std::atomic<long long> all{0};
    if ((fail_size >= 0 && size == static_cast<std::size_t>(fail_size) &&
         (fail_from > 0 ? ++seen >= fail_from : ++seen == fail_nth)) ||
        (fail_at > 0 && ++all == fail_at)) {
        note("malloc %zu null\n", size);
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
#endif

// FAULT_FADVISE_ERRNO, FAULT_DROP_LOG and FAULT_DROP_READ_AGAIN.
static int faulty_fadvise(int fd, long long offset, long long length, int advice)
{
    using fn = int (*)(int, off64_t, off64_t, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "posix_fadvise64"));
    if (const long long err = setting("FAULT_FADVISE_ERRNO", 0)) {
        static bool told = false;
        if (!told) {
            told = true;
            note("fadvise errno %lld\n", err);
        }
        return static_cast<int>(err);
    }
    if (advice == POSIX_FADV_WILLNEED && fd >= 3 && setting("FAULT_ASK_LOG", 0))
        note("willneed %lld %lld\n", offset, length);
    const int r = real(fd, offset, length, advice);
    if (advice == POSIX_FADV_DONTNEED && fd >= 3 && setting("FAULT_DROP_LOG", 0)) {
        note("dontneed %lld %lld\n", offset, offset + length);
        if (setting("FAULT_DROP_READ_AGAIN", 0)) {
            static pread_fn pread_real = reinterpret_cast<pread_fn>(dlsym(RTLD_NEXT, "pread64"));
            static char scratch[1 << 16];
            for (long long at = offset; at < offset + length; at += sizeof scratch)
                if (pread_real(fd, scratch, sizeof scratch, at) <= 0)
                    break;
        }
    }
    return r;
}

int posix_fadvise(int fd, off_t offset, off_t length, int advice)
{
    return faulty_fadvise(fd, offset, length, advice);
}

int posix_fadvise64(int fd, off64_t offset, off64_t length, int advice)
{
    return faulty_fadvise(fd, offset, length, advice);
}

// One refusal, logged the first time.
static int refused(const char *setting_name, const char *what)
{
    const long long err = setting(setting_name, 0);
    if (err == 0)
        return 0;
    static bool told[4];
    const int i = what[0] == 'm' ? 0 : what[0] == 'a' ? 1 : what[0] == 'c' ? 3 : 2;
    if (!told[i]) {
        told[i] = true;
        note("%s errno %lld\n", what, err);
    }
    errno = static_cast<int>(err);
    return -1;
}

long syscall(long number, ...)
{
    std::va_list args;
    va_start(args, number);
    long a[6];
    for (long &v : a)
        v = va_arg(args, long);
    va_end(args);
    if (number == setting("FAULT_SYSCALL_ENOSYS", -1)) {
        static bool told = false;
        if (!told) {
            told = true;
            note("syscall %ld ENOSYS\n", number);
        }
        errno = ENOSYS;
        return -1;
    }
    if (number == 451 && setting("FAULT_CACHESTAT_NONE", 0)) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            note("cachestat none\n");
        // struct cachestat: five counts of pages, the cached first.
        std::memset(reinterpret_cast<void *>(a[2]), 0, 5 * sizeof(std::uint64_t));
        return 0;
    }
    using fn = long (*)(long, ...);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "syscall"));
    const long r = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (number == 451 && r == 0 && setting("FAULT_GONE_AFTER_READ", 0)) {
        // struct cachestat_range: the offset and the length.
        const auto *range = reinterpret_cast<const std::uint64_t *>(a[1]);
        auto *cached = reinterpret_cast<std::uint64_t *>(a[2]);
        static std::atomic<bool> told{false};
        if (!told.exchange(true))
            note("cachestat answers\n");
        if (*cached > 0 && all_read(static_cast<long long>(range[0]), 1))
            --*cached;
    }
    return r;
}

// The file mappings made, for MADV_COLD's log: where each lies, and the
// part of the file it maps (protected by shim_lock).
namespace {
struct file_map {
    const char *at;
    std::size_t length;
    long long offset;
    long long file_size;
};
file_map maps[64];
}  // namespace

static void *faulty_mmap(void *(*real)(void *, std::size_t, int, int, int, off64_t), void *addr,
                         std::size_t length, int prot, int flags, int fd, long long offset)
{
    void *m = real(addr, length, prot, flags, fd, offset);
    if (m == MAP_FAILED || fd < 3 || (flags & MAP_ANONYMOUS))
        return m;
    // The file's size, for the log: not through this shim's fstat, which
    // may count each call.
    using stat_fn = int (*)(int, struct stat64 *);
    static stat_fn real_fstat = reinterpret_cast<stat_fn>(dlsym(RTLD_NEXT, "fstat64"));
    struct stat64 st;
    const long long size = setting("FAULT_COOL_LOG", 0) && real_fstat && real_fstat(fd, &st) == 0
                               ? static_cast<long long>(st.st_size)
                               : 0;
    pthread_mutex_lock(&shim_lock);
    for (file_map &f : maps)
        if (!f.at) {
            f = {static_cast<const char *>(m), length, offset, size};
            break;
        }
    pthread_mutex_unlock(&shim_lock);
    return m;
}

void *mmap(void *addr, std::size_t length, int prot, int flags, int fd, off_t offset)
{
    using fn = void *(*)(void *, std::size_t, int, int, int, off64_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "mmap64"));
    return faulty_mmap(real, addr, length, prot, flags, fd, offset);
}

void *mmap64(void *addr, std::size_t length, int prot, int flags, int fd, off64_t offset)
{
    using fn = void *(*)(void *, std::size_t, int, int, int, off64_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "mmap64"));
    return faulty_mmap(real, addr, length, prot, flags, fd, offset);
}

int munmap(void *addr, std::size_t length)
{
    pthread_mutex_lock(&shim_lock);
    for (file_map &f : maps)
        if (f.at == addr)
            f = {};
    pthread_mutex_unlock(&shim_lock);
    using fn = int (*)(void *, std::size_t);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "munmap"));
    return real(addr, length);
}

int madvise(void *addr, std::size_t length, int advice)
{
    if (advice == MADV_COLD) {
        long long offset = -1, size = 0;
        pthread_mutex_lock(&shim_lock);
        for (const file_map &f : maps)
            if (f.at && static_cast<const char *>(addr) >= f.at && static_cast<const char *>(addr) < f.at + f.length) {
                offset = f.offset + (static_cast<const char *>(addr) - f.at);
                size = f.file_size;
            }
        pthread_mutex_unlock(&shim_lock);
        const bool refuse = setting("FAULT_COOL_ERRNO", 0) != 0;
        if (offset >= 0 && setting("FAULT_COOL_LOG", 0)) {
            // Before the copies have read it all, but for the part of a
            // block at the file's end, which the serial way reads after.
            const long long to = offset + static_cast<long long>(length) < size - 64000
                                     ? offset + static_cast<long long>(length)
                                     : size - 64000;
            const char *early = all_read(offset, to - offset) ? "" : " early";
            note(refuse ? "cool %lld %zu%s, refused\n" : "cool %lld %zu%s\n", offset, length, early);
        }
        if (refused("FAULT_COOL_ERRNO", "cool") != 0)
            return -1;
    }
    using fn = int (*)(void *, std::size_t, int);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "madvise"));
    return real(addr, length, advice);
}

int mincore(void *addr, std::size_t length, unsigned char *vec)
{
    if (refused("FAULT_MINCORE_ERRNO", "mincore") != 0)
        return -1;
    using fn = int (*)(void *, std::size_t, unsigned char *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "mincore"));
    const int r = real(addr, length, vec);
    if (r == 0 && setting("FAULT_MINCORE_ALL", 0)) {
        static bool told = false;
        if (!told) {
            told = true;
            note("mincore all\n");
        }
        const long page = sysconf(_SC_PAGESIZE);
        for (std::size_t i = 0; i < (length + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page); ++i)
            vec[i] = 1;
    }
    return r;
}

int sched_getaffinity(pid_t pid, std::size_t size, cpu_set_t *mask)
{
    if (refused("FAULT_AFFINITY_ERRNO", "affinity") != 0)
        return -1;
    using fn = int (*)(pid_t, std::size_t, cpu_set_t *);
    static fn real = reinterpret_cast<fn>(dlsym(RTLD_NEXT, "sched_getaffinity"));
    return real(pid, size, mask);
}

int fstatfs(int fd, struct statfs *buf)
{
    return status_logged("fstatfs", fd, buf);
}

int fstatfs64(int fd, struct statfs64 *buf)
{
    return status_logged("fstatfs64", fd, buf);
}

int fstat(int fd, struct stat *buf)
{
    return status_logged("fstat", fd, buf);
}

int fstat64(int fd, struct stat64 *buf)
{
    return status_logged("fstat64", fd, buf);
}

}  // extern "C"
