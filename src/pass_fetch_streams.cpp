// pass_fetch_streams.cpp - the front that reads (Linux), for a device that
// reads far ahead or shows no read-ahead window: it reads what is missing
// itself, in file order, on a file description of its own, which brings
// the kernel's own read-ahead into play.  The kernel answers a request a
// page at a time, and a reader in order with its read-ahead in large
// folios, which on a device that reads far ahead takes much less time
// (doc/design.md, "The kinds of front"); where the device shows no
// window, nothing is known of it, and a reader in order gets whatever the
// kernel reads ahead for it, as cat does.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform.h"

namespace {

// What Linux reads ahead where a device shows no window of its own.
constexpr std::int64_t default_window = 128 * 1024;
// The reader's scratch buffer, where it cannot send to /dev/null: what it
// reads is thrown away.
constexpr std::size_t scratch_bytes = 64 * 1024;
// What it splices at a time, and the pipe it asks for: the most an
// unprivileged process may have, by default.
constexpr std::size_t pipe_bytes = 1024 * 1024;

// Refused, as by a file that cannot be sent or by a syscall filter.
bool refused(int err)
{
    return err == EINVAL || err == ENOSYS || err == EPERM;
}

void close_pipe(fetch_front *front)
{
    if (front->pipe_in >= 0)
        close(front->pipe_in);
    if (front->pipe_out >= 0)
        close(front->pipe_out);
    front->pipe_in = front->pipe_out = -1;
}

// Neither sent nor spliced: read into the scratch buffer from here on.
void to_buffer(fetch_front *front)
{
    close_pipe(front);
    close(front->sink);
    front->sink = -1;
    front->allocated = std::malloc(scratch_bytes);
}

// Up to count bytes at *offset of own spliced into the pipe and out of it
// to the sink: what sendfile does within the kernel, where sendfile itself
// is refused (a syscall filter).  The bytes taken, 0 at the end of the
// file, or -1 with errno set.
ssize_t splice_through(fetch_front *front, off_t *offset, std::size_t count)
{
    const ssize_t n = splice(front->own, offset, front->pipe_in, nullptr, count, SPLICE_F_MOVE);
    for (ssize_t out = 0; n > 0 && out < n;) {
        const ssize_t m = splice(front->pipe_out, nullptr, front->sink, nullptr,
                                 static_cast<std::size_t>(n - out), SPLICE_F_MOVE);
        if (m < 0 && errno == EINTR)
            continue;
        if (m <= 0) {
            // What is left in the pipe would come out at the next splice,
            // and a full pipe would stop the next one for good.
            to_buffer(front);
            return n;
        }
        out += m;
    }
    return n;
}

// The reader's bytes [at, to) of own: sent to sink (/dev/null) where it
// can, which reads them through the page cache with the same read-ahead as
// read() but copies nothing; where sendfile is refused, spliced through a
// pipe to it, which copies nothing either; else read into the scratch
// buffer.  Returns where it stopped: to, or before it at an error or the
// file's end, which are the copies' to meet and report.  Sent, the reader
// is at the next read-ahead mark sooner than read (doc/design.md).
std::int64_t reader_take(fetch_front *front, std::int64_t at, std::int64_t to)
{
    while (at < to) {
        if (front->sink >= 0) {
            off_t offset = static_cast<off_t>(at);
            const std::size_t count = static_cast<std::size_t>(to - at);
            const bool piped = front->pipe_in >= 0;
            const ssize_t n = piped ? splice_through(front, &offset, count < pipe_bytes ? count : pipe_bytes)
                                    : sendfile(front->sink, front->own, &offset, count);
            if (n > 0) {
                at += n;
                continue;
            }
            if (n == 0)
                return at;
            if (errno == EINTR)
                continue;
            // Another error is the copies' to meet.
            if (!refused(errno))
                return at;
            // Not sent: spliced from here on, where a pipe can be had;
            // not spliced either: read.
            int ends[2];
            if (!piped && pipe2(ends, O_CLOEXEC) == 0) {
                front->pipe_out = ends[0];
                front->pipe_in = ends[1];
                (void)fcntl(front->pipe_in, F_SETPIPE_SZ, static_cast<int>(pipe_bytes));
                continue;
            }
            to_buffer(front);
        }
        if (!front->allocated)
            return at;
        const std::int64_t want = to - at < static_cast<std::int64_t>(scratch_bytes)
                                      ? to - at
                                      : static_cast<std::int64_t>(scratch_bytes);
        const std::int64_t n = read_full_at(front->own, front->allocated, static_cast<std::size_t>(want), at);
        if (n <= 0)
            return at;
        at += n;
    }
    return at;
}

// fd's file opened again by its name, where the name still names it; -1
// otherwise.  Without blocking: the name may now be a FIFO's.
int open_again(int fd, const char *path)
{
    struct stat was, is;
    if (!path || fstat(fd, &was) != 0)
        return -1;
    const int again = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (again >= 0 && (fstat(again, &is) != 0 || is.st_dev != was.st_dev || is.st_ino != was.st_ino)) {
        close(again);
        return -1;
    }
    return again;
}

void streams_stop(fetch_front *front)
{
    if (front->own >= 0)
        close(front->own);
    if (front->sink >= 0)
        close(front->sink);
    close_pipe(front);
    std::free(front->allocated);
    front->own = front->sink = -1;
    front->allocated = nullptr;
}

bool streams_start(fetch_front *front, const pass_job &job, std::int64_t room)
{
    // A reader's pieces are what it reads at a time; the kernel's window is
    // its own.
    const std::int64_t window = front->window > 0 ? front->window : default_window;
    if (front->window < 0)
        front->piece = 1 << 20;
    // A file description of its own, so that the copies' reads at other
    // offsets do not disturb the kernel's view of one reader in order.
    front->own = descriptor_reopen(job.fd, true);
    // No /proc (a container or a sandbox without it): by its name.
    if (front->own < 0)
        front->own = open_again(job.fd, job.path);
    if (front->own < 0)
        return false;
    // Only the null device itself: a file of that name would be written
    // with the file's bytes.
    front->sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    struct stat st;
    if (front->sink >= 0 && (fstat(front->sink, &st) != 0 || !S_ISCHR(st.st_mode))) {
        close(front->sink);
        front->sink = -1;
    }
    if (front->sink < 0)
        front->allocated = std::malloc(scratch_bytes);
    if (front->sink < 0 && !front->allocated) {
        streams_stop(front);
        return false;
    }
    // Twice the device's read-ahead, as cat has it, where two such windows
    // in flight fit well inside the memory the process may still hold;
    // else the kernel's window as it is.  The kernel reads up to two
    // windows past the reader.
    const bool fits = room < 0 || 4 * window <= room / 2;
    front->advice_refused =
        posix_fadvise(front->own, 0, 0, fits ? POSIX_FADV_SEQUENTIAL : POSIX_FADV_NORMAL) != 0;
    front->doubled = fits && !front->advice_refused;
    front->beyond = front->piece + 2 * (front->doubled ? 2 * window : window);
    return true;
}

std::int64_t streams_ask(fetch_front *front, std::int64_t from, std::int64_t to)
{
    // A reader that starts past the file's start, where the part before is
    // in memory, reads the page before first: arriving there in order it
    // gets the kernel's full read-ahead at once, where a first read at an
    // offset gets a small one that grows over several reads.
    const auto lead = static_cast<std::int64_t>(page_size());
    if (from != front->read_to && from >= lead)
        (void)reader_take(front, from - lead, from);
    (void)reader_take(front, from, to);
    front->read_to = to;
    return to;
}

bool streams_narrow(fetch_front *front)
{
    if (!front->doubled)
        return false;
    front->doubled = posix_fadvise(front->own, 0, 0, POSIX_FADV_NORMAL) != 0;
    return !front->doubled;
}

}  // namespace

extern const fetch_ops fetch_streams = {
    front_streams, "streams", {false, true, false}, streams_start, streams_ask, streams_narrow, streams_stop};
