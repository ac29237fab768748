// parallel.cpp - the checksum pass on several threads (see parallel.h).
//
// Units of unit_blocks blocks are handed out in file order.  A thread that
// finishes a unit stores its result in a ring of slots and, unless another
// thread is joining already, becomes the joiner: it takes every stored unit
// that is next in file order, joins their CRCs into the running value and
// reports their blocks, then looks again.  No thread ever waits for the
// joiner, and nothing is reported out of order.
//
// The hand-off is proved by the lock: a unit is stored, and the joiner's
// role taken or left, only while the lock is held, and the joiner leaves
// only after finding, under the lock, that the next unit is not stored.  So
// a unit stored while a joiner works is either seen by that joiner's next
// look, or stored after it left, in which case its own thread sees no
// joiner and joins it.  The joined value and the count are written only by
// the joiner; the lock orders one joiner's writes before the next one's.
//
// A thread may take a unit only within a window of units ahead of the next
// one to join, which bounds the slots; it waits for room only when one
// unit lags far behind the others.  A unit in which the file ends early or a
// read fails stops the pass: nothing after it is joined or reported.
#include "parallel.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#ifdef _WIN32

// Windows has no pread: the sequential pass reads every file there.
int parallel_threads(std::int64_t)
{
    return 1;
}

parallel_outcome parallel_pass(int, std::int64_t, std::int32_t, int, bool, std::uint32_t crc,
                               block_taken_fn, void *)
{
    return {crc, 0, false, false};
}

#else

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "updcrc.h"
#include "platform.h"

namespace {

// Below this size starting threads costs about what it saves (measured with
// bench/tool_bench.sh: 8 MiB on two threads about broke even, 12 MiB on
// three took a fifth less time), and each thread should have this much to
// read.
constexpr std::int64_t parallel_from = 12ll << 20;
constexpr std::int64_t bytes_per_thread = 4ll << 20;
// A cap, so that memory stays small whatever the number of CPUs: each thread
// costs a buffer and a stack.  On the 15 CPUs measured, 4 GiB took 0.2 times
// as long as cat with all of them.
constexpr int max_threads = 16;
// 32 blocks of 64000 bytes: about 2 MB, large enough that handing out and
// joining costs nothing, small enough that the display advances smoothly.
constexpr std::int64_t unit_blocks = 32;
constexpr int window_per_thread = 4;
constexpr std::size_t thread_stack = 512 * 1024;

enum unit_end { unit_whole, unit_cut, unit_failed, unit_refused };

struct unit_result {
    std::uint32_t crc;    // over the unit's whole blocks read, from 0
    std::int64_t blocks;  // whole blocks read
    unit_end end;
    bool stored;
};

struct pass_state {
    // Fixed for the pass.
    int fd;
    std::int64_t blocks;
    std::int32_t block_size;
    bool shortcrc;
    std::int64_t units;
    std::int64_t window;
    block_taken_fn taken;
    void *context;

    // Under the lock.
    pthread_mutex_t lock;
    pthread_cond_t room;
    std::int64_t next_unit;  // the next to hand out
    std::int64_t next_join;  // the next to join
    int waiting;             // threads waiting for room in the window
    bool joining;            // a thread is joining
    bool stop;               // a unit ended the pass
    unit_result *slots;      // window of them; unit u in slot u % window

    // The joiner's alone.
    unit_result *batch;
    std::uint32_t crc;
    std::int64_t done;
    bool failed;
    bool refused;
};

struct worker {
    pass_state *pass;
    void *allocated;
    unsigned char *buffer;  // page-aligned, a block long
    pthread_t thread;
};

// Errors by which a file says it cannot be read at an offset at all (a pipe
// or a socket behind a regular file's name, some FUSE and network file
// systems): the sequential pass reads such a file as well as any other.
bool positional_reads_refused(int error)
{
    return error == ESPIPE || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP ||
           error == ENOTSUP;
}

// One block at offset, read to its end: block_size bytes, fewer where the
// file ends inside it, -1 on a read error, -2 where the file refuses reads
// at an offset.  A short read is not the end.
std::int64_t read_block(int fd, unsigned char *buffer, std::int32_t size, std::int64_t offset)
{
    std::int64_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buffer + got, static_cast<std::size_t>(size - got),
                          static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return got == 0 && positional_reads_refused(errno) ? -2 : -1;
        if (n == 0)
            break;
        got += n;
    }
    return got;
}

unit_result read_unit(const pass_state &p, std::int64_t unit, unsigned char *buffer)
{
    unit_result r{0, 0, unit_whole, true};
    const std::int64_t first = unit * unit_blocks;
    const std::int64_t end = first + unit_blocks < p.blocks ? first + unit_blocks : p.blocks;
    for (std::int64_t block = first; block < end; ++block) {
        const std::int64_t got = read_block(p.fd, buffer, p.block_size, block * p.block_size);
        if (got < 0) {
            r.end = got == -2 && block == first ? unit_refused : unit_failed;
            break;
        }
        if (got < p.block_size) {
            r.end = unit_cut;
            break;
        }
        r.crc = crc_add(p.shortcrc, buffer, p.block_size, r.crc);
        ++r.blocks;
    }
    return r;
}

// The joiner's work on one unit: its value after everything before it, and
// its blocks reported one by one.  A unit whose reads were refused before
// anything was joined leaves the whole file to the sequential pass.
void join_unit(pass_state &p, const unit_result &r)
{
    const auto bytes = static_cast<std::uint64_t>(r.blocks) * static_cast<std::uint64_t>(p.block_size);
    p.crc = crc_join(p.shortcrc, p.crc, r.crc, bytes);
    for (std::int64_t i = 0; i < r.blocks; ++i) {
        p.done += p.block_size;
        if (p.taken)
            p.taken(p.done, p.context);
    }
    if (r.end == unit_refused && p.done == 0)
        p.refused = true;
    else if (r.end == unit_failed || r.end == unit_refused)
        p.failed = true;
}

// Called with the lock held by the thread that became the joiner; returns
// with it held, the role given up.
void join_stored(pass_state &p)
{
    for (;;) {
        std::int64_t n = 0;
        while (!p.stop && p.next_join < p.units) {
            unit_result &slot = p.slots[p.next_join % p.window];
            if (!slot.stored)
                break;
            p.batch[n++] = slot;
            slot.stored = false;
            ++p.next_join;
            if (slot.end != unit_whole)
                p.stop = true;
        }
        if (n == 0) {
            p.joining = false;
            return;
        }
        if (p.waiting)
            pthread_cond_broadcast(&p.room);
        pthread_mutex_unlock(&p.lock);
        for (std::int64_t i = 0; i < n; ++i)
            join_unit(p, p.batch[i]);
        pthread_mutex_lock(&p.lock);
    }
}

void *work(void *arg)
{
    worker &w = *static_cast<worker *>(arg);
    pass_state &p = *w.pass;
    for (;;) {
        pthread_mutex_lock(&p.lock);
        while (!p.stop && p.next_unit < p.units && p.next_unit >= p.next_join + p.window) {
            ++p.waiting;
            pthread_cond_wait(&p.room, &p.lock);
            --p.waiting;
        }
        if (p.stop || p.next_unit >= p.units) {
            pthread_mutex_unlock(&p.lock);
            return nullptr;
        }
        const std::int64_t unit = p.next_unit++;
        pthread_mutex_unlock(&p.lock);

        const unit_result r = read_unit(p, unit, w.buffer);

        pthread_mutex_lock(&p.lock);
        p.slots[unit % p.window] = r;
        if (!p.joining) {
            p.joining = true;
            join_stored(p);
        }
        pthread_mutex_unlock(&p.lock);
    }
}

// The CPUs this process may run on; false where that cannot be asked.
bool process_cpus(cpu_set_t *cpus)
{
    CPU_ZERO(cpus);
    return sched_getaffinity(0, sizeof *cpus, cpus) == 0 && CPU_COUNT(cpus) > 0;
}

}  // namespace

int placement_cpu(const cpu_set_t &cpus, int here, int index)
{
    int others = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus) && cpu != here)
            ++others;
    if (others == 0 || index < 0)
        return -1;
    int k = index % others;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &cpus) && cpu != here && k-- == 0)
            return cpu;
    return -1;
}

int parallel_threads(std::int64_t length)
{
    if (length < parallel_from)
        return 1;
    cpu_set_t cpus;
    if (!process_cpus(&cpus))
        return 1;
    std::int64_t threads = CPU_COUNT(&cpus);
    if (threads > max_threads)
        threads = max_threads;
    if (threads > length / bytes_per_thread)
        threads = length / bytes_per_thread;
    return threads < 1 ? 1 : static_cast<int>(threads);
}

parallel_outcome parallel_pass(int fd, std::int64_t blocks, std::int32_t block_size, int threads,
                               bool shortcrc, std::uint32_t crc, block_taken_fn taken,
                               void *context)
{
    parallel_outcome none = {crc, 0, false, false};
    if (blocks <= 0)
        return none;
    pass_state p{};
    p.fd = fd;
    p.blocks = blocks;
    p.block_size = block_size;
    p.shortcrc = shortcrc;
    p.units = (blocks + unit_blocks - 1) / unit_blocks;
    if (threads > max_threads)
        threads = max_threads;
    if (threads > p.units)
        threads = static_cast<int>(p.units);
    if (threads < 1)
        threads = 1;

    // Each thread's buffer is a block of its own, page-aligned.  Memory that
    // cannot be had means fewer threads, and none at all leaves the file to
    // the sequential pass, which needs a single buffer.
    const std::size_t page = page_size();
    worker workers[max_threads];
    int buffers = 0;
    for (; buffers < threads; ++buffers) {
        void *raw = std::malloc(static_cast<std::size_t>(block_size) + page - 1);
        if (!raw)
            break;
        workers[buffers] = {&p, raw, page_aligned(raw), {}};
    }
    threads = buffers;
    p.window = static_cast<std::int64_t>(window_per_thread) * threads;
    p.slots = threads ? static_cast<unit_result *>(std::malloc(sizeof(unit_result) * p.window)) : nullptr;
    p.batch = threads ? static_cast<unit_result *>(std::malloc(sizeof(unit_result) * p.window)) : nullptr;
    if (!p.slots || !p.batch) {
        for (int i = 0; i < buffers; ++i)
            std::free(workers[i].allocated);
        std::free(p.slots);
        std::free(p.batch);
        return none;
    }
    for (std::int64_t i = 0; i < p.window; ++i)
        p.slots[i].stored = false;
    p.taken = taken;
    p.context = context;
    p.crc = crc;
    pthread_mutex_init(&p.lock, nullptr);
    pthread_cond_init(&p.room, nullptr);

    // Each new thread starts on a CPU of its own, other than this one's: left
    // to itself, the scheduler kept a new thread on its parent's CPU for a
    // tenth of a second, so that on two CPUs the two threads took turns on
    // one.  Once placed, the thread may go to any CPU of the process's
    // again, so that it never waits for the one it was placed on while
    // another is free.
    cpu_set_t cpus;
    const bool have_cpus = process_cpus(&cpus) && CPU_COUNT(&cpus) > 1;
    const int here = sched_getcpu();
    int started = 1;
    for (; started < threads; ++started) {
        worker &w = workers[started];
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, thread_stack);
        bool placed = false;
        const int cpu = have_cpus ? placement_cpu(cpus, here, started - 1) : -1;
        if (cpu >= 0) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            placed = pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0;
        }
        const bool ok = pthread_create(&w.thread, &attr, work, &w) == 0;
        pthread_attr_destroy(&attr);
        if (!ok)
            break;
        if (placed)
            pthread_setaffinity_np(w.thread, sizeof cpus, &cpus);
    }
    work(&workers[0]);
    for (int i = 1; i < started; ++i)
        pthread_join(workers[i].thread, nullptr);

    pthread_cond_destroy(&p.room);
    pthread_mutex_destroy(&p.lock);
    for (int i = 0; i < buffers; ++i)
        std::free(workers[i].allocated);
    std::free(p.batch);
    std::free(p.slots);
    return {p.crc, p.done, p.failed, p.refused};
}

#endif
