// diskmodel.cpp - slow storage as a small FUSE file system, for timing and
// counting how the tool reads.
//
//   diskmodel [--model=hdd|ssd|usb|net|queue] [--elevator=clook|fifo] [--request-us=N]
//             [--latency-us=N] [--queue=N] [--rate=MBPS]
//             [--background=N] [--scale=F] [--log=FILE] SOURCE MOUNTPOINT [-f] [-o OPTS]
//
// Serves the regular files of the folder SOURCE (not its subfolders)
// read-only at MOUNTPOINT.  An open of a file that is not open already
// starts with no cached pages (the kernel's page cache is used, but dropped
// at such an open), so each run of a reader is a cold one; a reader's
// further handles on a file it has open keep what is cached.  Each read request that reaches the daemon is charged
// what the device would take, by really sleeping:
//
//   hdd  one 7200 rpm disk with one head.  Requests wait in a queue served in
//        C-LOOK order (unless --elevator says otherwise): the nearest
//        request at or past the head, else the lowest one.  A request that
//        starts where the last one ended pays its transfer only
//        (160 MB/s); any other is a seek, 0.8 ms for the
//        shortest hop up to 15 ms across the 1 TB of nominal disk (growing
//        with the square root of the distance), plus half a rotation
//        (4.17 ms).  The files lie one after another on the disk, in name
//        order, each at a MiB boundary; the head starts at 0.
//   ssd  80 us per request plus the transfer at 2.5 GB/s, at most 8 requests
//        served at once; further ones wait in arrival order.
//   usb  a USB stick: one request at a time, in arrival order, 0.3 ms per
//        request plus the transfer at 40 MB/s.  Where a request starts
//        does not matter to it (its seeks are counted, not charged).
//   net  a file share far away: 1.5 ms from asking to the first byte, up
//        to 64 requests in flight, and the bytes of all of them share one
//        link of 1 GB/s (each request's bytes follow those before it).
//   queue  the net's device with its figures given: --latency-us=N from
//        asking to the first byte, --queue=N requests served at once,
//        --rate=MBPS the link all of them share (MB of 10^6 bytes a second);
//        the net's figures for those not given.  A deep queue of a far
//        device: --latency-us=5000 --queue=32 --rate=1000; a volume capped
//        in operations: --latency-us=1000 --queue=4 --rate=125.  The same
//        three options change the net too.  A request holds its place in the
//        queue from its start to its last byte.
//
// --elevator=clook|fifo  the order a one-at-a-time device (hdd, usb) takes
//        its queue in: C-LOOK as above (the hdd's default), or arrival
//        order (the usb's default), which a disk behind a controller that
//        does not reorder, or an elevator of "none", shows.
// --request-us=N  N microseconds more for every request, on any model: what
//        a command, its completion and the bus cost whatever its length, so
//        that a reader sending more, smaller requests pays for each one.
// --background=N  the kernel's limit of requests it sends without a reader
//        waiting on them (read-ahead; FUSE's max_background, 12 unless set),
//        and its congestion threshold, three quarters of it as the kernel's
//        own default.  It bounds how many read-ahead requests a device sees
//        at once.
//
// The hdd's order must not depend on thread scheduling, so one thread takes
// every request from the kernel and numbers the reads, and the disk chooses
// only among reads that have all reached it (see the device's notes below).
// The usb is served the same way, in the order the kernel sent the reads.
// The ssd and the net need no such order: a fixed set of threads each take
// requests and serve them, and a request's times follow from the lanes'
// clocks, so what the daemon itself costs stays small beside what the model
// charges.  Their order is the order requests reach the device through
// those threads, so their logs and seek counts vary a little between runs
// of the same reader.
//
// --scale=F multiplies every cost (0: no sleeping at all; the counts are
// still kept).  Time is kept as the device's own clock (a request starts when
// the device is free or when it arrives, whichever is later), so the
// sleeping's own lateness does not add up over a run.
//
// Counts:
//   --log=FILE  each request served is appended as a line
//               "OFFSET LENGTH seek|seq" (the offset in its file; in the
//               order served).  The file is emptied at mount.  To count a
//               run on its own, empty it from outside before the run
//               (": >FILE"): the daemon writes each line with one write() on
//               a descriptor opened with O_APPEND, so it carries on at the new
//               end.
//   .stats      a file in the mount's root: "requests N", "bytes N" and
//               "seeks N" lines, the totals since the mount (fixed width, so
//               its size never changes).  Take differences between reads.
//
// The first request after the head has been elsewhere is a seek, so a
// reader that reads one file in file order right after another read shows
// one seek.
//
// By hand, as root (the daemon stays in the foreground with -f):
//   build/diskmodel --model=hdd --log=/tmp/dm.log /srv/files /mnt/slow -f &
//   cat /mnt/slow/big >/dev/null; awk '$3 == "seek"' /tmp/dm.log | wc -l
//   fusermount3 -u /mnt/slow      (or umount /mnt/slow)
#define FUSE_USE_VERSION 31
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <linux/fuse.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

enum model_kind { model_hdd, model_ssd, model_usb, model_net };  // queue: a net
enum elevator_kind { elevator_clook, elevator_fifo };

struct settings {
    char *model;
    char *scale;
    char *log;
    char *elevator;
    char *request_us;
    char *background;
    char *latency_us;
    char *queue;
    char *rate;
};

model_kind model = model_hdd;
elevator_kind elevator = elevator_clook;
double scale = 1.0;
double request_cost = 0;  // seconds, on every request
unsigned background = 0;  // 0: the kernel's own limit
std::string source;
int source_fd = -1;
int log_fd = -1;

constexpr double hdd_rate = 160e6;                // bytes per second
constexpr double hdd_half_turn = 0.5 * 60.0 / 7200.0;
constexpr double hdd_short_seek = 0.8e-3;
constexpr double hdd_full_seek = 15e-3;
constexpr double hdd_span = 1e12;                 // the nominal disk, bytes
constexpr double ssd_fixed = 80e-6;
constexpr double ssd_rate = 2.5e9;
constexpr int ssd_lanes = 8;
constexpr double usb_fixed = 0.3e-3;
constexpr double usb_rate = 40e6;
constexpr int net_lanes = 64;
double net_latency = 1.5e-3;  // --latency-us
double net_rate = 1e9;        // --rate
constexpr int max_lanes = 256;
constexpr std::uint64_t file_align = 1u << 20;

// Where each file lies on the nominal disk.
std::mutex layout_lock;
std::map<std::string, std::uint64_t> file_base;
std::uint64_t layout_end = 0;

// The device: its queue, its head, its clock and the counts.
//
// hdd and usb: reads are numbered in the order the kernel sent them: one
// thread takes every request from the kernel and hands it to a worker
// (take_requests).
// The device chooses its next request only once every read taken so far has
// joined its queue (or turned out to need no device, as a read of .stats
// does), so its choice depends on the order the kernel sent the reads in,
// never on how the workers happened to be scheduled: one reader's reads,
// sent in file order, are served in file order, with --scale=0 too.
std::mutex dev_lock;
std::condition_variable dev_wake;
std::multimap<std::uint64_t, std::uint64_t> queue;  // disk address -> number
std::uint64_t reads_taken = 0;   // read requests taken from the kernel
std::uint64_t reads_joined = 0;  // of those, in the queue or past it
bool hdd_busy = false;
std::uint64_t head = 0;          // where the last request served ended
std::int64_t hdd_free_at = 0;    // ns on CLOCK_MONOTONIC
// ssd and net: when each lane is free; net: when its link is.
int lanes = ssd_lanes;
std::int64_t lane_free_at[max_lanes];
std::int64_t link_free_at = 0;
std::uint64_t count_requests = 0, count_bytes = 0, count_seeks = 0;

// The request the calling worker is handling: its number, if it is a read,
// and whether it has been counted as joined.
thread_local std::uint64_t this_read = 0;
thread_local bool this_joined = true;

struct open_file {
    int fd;  // -1: the .stats file
    std::uint64_t base;
    std::uint64_t size;
    std::string name;
};

// How many times each file is open now.
std::mutex opens_lock;
std::map<std::string, int> opens;

const char stats_name[] = ".stats";
const char stats_format[] = "requests %20" PRIu64 "\nbytes    %20" PRIu64 "\nseeks    %20" PRIu64 "\n";

std::size_t stats_text(char *out, std::size_t room, std::uint64_t r, std::uint64_t b, std::uint64_t s)
{
    int n = std::snprintf(out, room, stats_format, r, b, s);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
}

std::size_t stats_size()
{
    char text[128];
    return stats_text(text, sizeof text, 0, 0, 0);
}

std::int64_t now_ns()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::int64_t scaled_ns(double seconds)
{
    return static_cast<std::int64_t>(seconds * scale * 1e9);
}

// What a one-at-a-time device charges for a request.
double one_cost(std::uint64_t addr, std::uint64_t length, bool seek)
{
    if (model == model_usb)
        return usb_fixed + request_cost + static_cast<double>(length) / usb_rate;
    double t = request_cost + static_cast<double>(length) / hdd_rate;
    if (seek) {
        double distance = static_cast<double>(addr > head ? addr - head : head - addr);
        double reach = std::sqrt(std::min(distance, hdd_span) / hdd_span);
        t += hdd_short_seek + (hdd_full_seek - hdd_short_seek) * reach + hdd_half_turn;
    }
    return t;
}

// Under dev_lock: count and log the request the device starts now.
bool note_served(std::uint64_t addr, std::uint64_t offset, std::uint64_t length)
{
    bool seek = addr != head;
    count_requests++;
    count_bytes += length;
    count_seeks += seek;
    if (log_fd >= 0) {
        char line[80];
        int n = std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %s\n", offset, length,
                              seek ? "seek" : "seq");
        if (n > 0 && write(log_fd, line, static_cast<std::size_t>(n)) < 0) {
            // A lost log line is not worth failing the read for.
        }
    }
    return seek;
}

// Under dev_lock: the request the device takes next.  C-LOOK: the first at
// or past the head, else the lowest.  fifo: the one the kernel sent first.
std::uint64_t next_chosen()
{
    if (elevator == elevator_fifo) {
        std::uint64_t first = queue.begin()->second;
        for (const auto &q : queue)
            first = std::min(first, q.second);
        return first;
    }
    auto it = queue.lower_bound(head);
    if (it == queue.end())
        it = queue.begin();
    return it->second;
}

// A worker's read that will not reach the device.
void join_without_device()
{
    if (this_joined)
        return;
    this_joined = true;
    {
        std::lock_guard<std::mutex> lock(dev_lock);
        reads_joined++;
    }
    dev_wake.notify_all();
}

// Waits until the clock reaches when; returns at once for a time past.
void sleep_until(std::int64_t when)
{
    timespec t;
    t.tv_sec = static_cast<time_t>(when / 1000000000);
    t.tv_nsec = static_cast<long>(when % 1000000000);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// hdd and usb: waits for the device, charges the request and returns when
// the device would have delivered it.
void serve_one(std::uint64_t addr, std::uint64_t offset, std::uint64_t length)
{
    std::unique_lock<std::mutex> lock(dev_lock);
    std::uint64_t ticket = this_read;
    auto mine = queue.emplace(addr, ticket);
    std::int64_t arrived = scale == 0 ? 0 : now_ns();
    if (!this_joined) {
        this_joined = true;
        reads_joined++;
        dev_wake.notify_all();
    }
    dev_wake.wait(lock, [&] {
        return reads_joined == reads_taken && !hdd_busy && next_chosen() == ticket;
    });
    queue.erase(mine);
    bool seek = note_served(addr, offset, length);
    double cost = one_cost(addr, length, seek);
    head = addr + length;
    if (scale == 0) {
        // Nothing to wait for: the next request may be chosen at once.
        lock.unlock();
        dev_wake.notify_all();
        return;
    }
    // The disk's clock: a request starts when the disk is free or when it
    // arrived, whichever is later, so that a worker woken late does not
    // delay the requests waiting behind it.
    hdd_busy = true;
    std::int64_t done = std::max(arrived, hdd_free_at) + scaled_ns(cost);
    hdd_free_at = done;
    lock.unlock();
    sleep_until(done);
    lock.lock();
    hdd_busy = false;
    lock.unlock();
    dev_wake.notify_all();
}

// ssd and net: the request goes, in arrival order, to the lane that is free
// first, and starts when that lane is free or when it arrived, whichever is
// later.  On the net its bytes then wait for the link, after those of the
// requests before it.  Its times follow from the clocks alone, so nothing
// waits for another request's worker to wake up: the worker only sleeps
// until its own request is done.
void serve_lanes(std::uint64_t addr, std::uint64_t offset, std::uint64_t length)
{
    std::int64_t done;
    {
        std::lock_guard<std::mutex> lock(dev_lock);
        note_served(addr, offset, length);
        head = addr + length;
        if (scale == 0)
            return;
        int lane = 0;
        for (int i = 1; i < lanes; i++)
            if (lane_free_at[i] < lane_free_at[lane])
                lane = i;
        std::int64_t start = std::max(now_ns(), lane_free_at[lane]);
        if (model == model_net) {
            std::int64_t first_byte = start + scaled_ns(net_latency + request_cost);
            done = std::max(first_byte, link_free_at) + scaled_ns(static_cast<double>(length) / net_rate);
            link_free_at = done;
        } else {
            double cost = ssd_fixed + request_cost + static_cast<double>(length) / ssd_rate;
            done = start + scaled_ns(cost);
        }
        lane_free_at[lane] = done;
    }
    sleep_until(done);
}

bool one_at_a_time()
{
    return model == model_hdd || model == model_usb;
}

void serve(std::uint64_t addr, std::uint64_t offset, std::uint64_t length)
{
    if (one_at_a_time())
        serve_one(addr, offset, length);
    else
        serve_lanes(addr, offset, length);
}

// "/name" to "name"; nothing for the root or a deeper path.
const char *leaf(const char *path)
{
    if (path[0] != '/' || path[1] == '\0' || std::strchr(path + 1, '/'))
        return nullptr;
    return path + 1;
}

bool is_stats(const char *name)
{
    return std::strcmp(name, stats_name) == 0;
}

std::uint64_t base_of(const char *name, std::uint64_t size)
{
    std::lock_guard<std::mutex> lock(layout_lock);
    auto it = file_base.find(name);
    if (it != file_base.end())
        return it->second;
    std::uint64_t base = layout_end;
    layout_end += (size + file_align - 1) / file_align * file_align;
    file_base.emplace(name, base);
    return base;
}

// The files present at the mount lie on the disk in name order.
void lay_out()
{
    DIR *dir = opendir(source.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (dirent *e = readdir(dir))
        names.push_back(e->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        struct stat st;
        if (!is_stats(name.c_str()) && fstatat(source_fd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            base_of(name.c_str(), static_cast<std::uint64_t>(st.st_size));
    }
}

void *dm_init(fuse_conn_info *conn, fuse_config *cfg)
{
    // Requests in memory buffers, which the hdd's receiving thread hands on.
    conn->want &= ~FUSE_CAP_SPLICE_READ;
    if (background) {
        conn->max_background = background;
        conn->congestion_threshold = std::max(1u, background * 3 / 4);
    }
    cfg->kernel_cache = 0;
    cfg->auto_cache = 0;
    cfg->direct_io = 0;
    return nullptr;
}

int dm_getattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (std::strcmp(path, "/") == 0) {
        if (fstat(source_fd, st) != 0)
            return -errno;
        st->st_mode = S_IFDIR | 0555;
        return 0;
    }
    const char *name = leaf(path);
    if (!name)
        return -ENOENT;
    if (is_stats(name)) {
        std::memset(st, 0, sizeof *st);
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = static_cast<off_t>(stats_size());
        return 0;
    }
    if (fstatat(source_fd, name, st, 0) != 0)
        return -errno;
    if (!S_ISREG(st->st_mode))
        return -ENOENT;
    st->st_mode = S_IFREG | 0444;
    st->st_nlink = 1;
    return 0;
}

int dm_readdir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *,
               fuse_readdir_flags)
{
    if (std::strcmp(path, "/") != 0)
        return -ENOENT;
    DIR *dir = opendir(source.c_str());
    if (!dir)
        return -errno;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags());
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags());
    fill(buf, stats_name, nullptr, 0, fuse_fill_dir_flags());
    while (dirent *e = readdir(dir)) {
        struct stat st;
        if (!is_stats(e->d_name) && fstatat(source_fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
            fill(buf, e->d_name, nullptr, 0, fuse_fill_dir_flags());
    }
    closedir(dir);
    return 0;
}

int dm_open(const char *path, fuse_file_info *fi)
{
    const char *name = leaf(path);
    if (!name)
        return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    if (is_stats(name)) {
        // Read afresh each time.
        fi->direct_io = 1;
        fi->fh = reinterpret_cast<std::uintptr_t>(new open_file{-1, 0, 0, std::string()});
        return 0;
    }
    int fd = openat(source_fd, name, O_RDONLY);
    if (fd < 0)
        return -errno;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -ENOENT;
    }
    // The page cache is used, but a run starts without it: an open of a
    // file that nobody has open is cold.  Further opens while it is open
    // (a reader with several handles on one file) keep what is cached, as
    // a disk's page cache would.
    {
        std::lock_guard<std::mutex> lock(opens_lock);
        fi->keep_cache = opens[name]++ > 0;
    }
    fi->direct_io = 0;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    fi->fh = reinterpret_cast<std::uintptr_t>(new open_file{fd, base_of(name, size), size, name});
    return 0;
}

int dm_read(const char *, char *buf, std::size_t size, off_t offset, fuse_file_info *fi)
{
    const open_file *f = reinterpret_cast<const open_file *>(static_cast<std::uintptr_t>(fi->fh));
    if (f->fd < 0) {
        char text[128];
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(dev_lock);
            n = stats_text(text, sizeof text, count_requests, count_bytes, count_seeks);
        }
        if (offset < 0 || static_cast<std::size_t>(offset) >= n)
            return 0;
        std::size_t take = std::min(size, n - static_cast<std::size_t>(offset));
        std::memcpy(buf, text + offset, take);
        return static_cast<int>(take);
    }
    // The device moves what the file holds, not the part of a page past
    // its end.
    std::uint64_t off = static_cast<std::uint64_t>(offset);
    if (offset >= 0 && off < f->size)
        serve(f->base + off, off, std::min<std::uint64_t>(size, f->size - off));
    else
        join_without_device();
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = pread(f->fd, buf + got, size - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<int>(got);
}

int dm_release(const char *, fuse_file_info *fi)
{
    open_file *f = reinterpret_cast<open_file *>(static_cast<std::uintptr_t>(fi->fh));
    if (f->fd >= 0) {
        close(f->fd);
        std::lock_guard<std::mutex> lock(opens_lock);
        if (--opens[f->name] == 0)
            opens.erase(f->name);
    }
    delete f;
    return 0;
}

int take_arg(void *data, const char *arg, int key, fuse_args *)
{
    if (key == FUSE_OPT_KEY_NONOPT && source.empty()) {
        source = arg;
        return 0;
    }
    (void)data;
    return 1;  // the mount point and fuse's own options go on to fuse
}

void usage(const char *name)
{
    std::fprintf(stderr,
                 "usage: %s [--model=hdd|ssd|usb|net|queue] [--elevator=clook|fifo] [--request-us=N]\n"
                 "       [--latency-us=N] [--queue=N] [--rate=MBPS]\n"
                 "       [--background=N] [--scale=F] [--log=FILE] SOURCE MOUNTPOINT [-f] [-o OPTS]\n",
                 name);
}

// hdd and usb: one thread takes every request from the kernel (take_requests), so
// reads are numbered in the order the kernel sent them, and hands it to a
// worker, which hands it to the library.  A worker is started whenever none
// is idle, since the disk may be waiting for a read that no worker has
// picked up yet.
struct job {
    fuse_buf buf;
    std::uint64_t read;  // its number among the reads
    bool is_read;
};
fuse_session *session;
std::mutex jobs_lock;
std::condition_variable jobs_wake;
std::deque<job> jobs;
std::vector<void *> spare_buffers;  // the library's, all of one size
std::size_t idle_workers = 0;

void work()
{
    std::unique_lock<std::mutex> lock(jobs_lock);
    for (;;) {
        idle_workers++;
        jobs_wake.wait(lock, [] { return !jobs.empty(); });
        idle_workers--;
        job j = jobs.front();
        jobs.pop_front();
        lock.unlock();
        this_read = j.read;
        this_joined = !j.is_read;
        fuse_session_process_buf(session, &j.buf);
        join_without_device();
        lock.lock();
        spare_buffers.push_back(j.buf.mem);
    }
}

int take_requests()
{
    int status = 0;
    while (!fuse_session_exited(session)) {
        fuse_buf buf{};
        {
            std::lock_guard<std::mutex> lock(jobs_lock);
            if (!spare_buffers.empty()) {
                buf.mem = spare_buffers.back();
                spare_buffers.pop_back();
            }
        }
        int n = fuse_session_receive_buf(session, &buf);
        if (n == -EINTR) {
            std::lock_guard<std::mutex> lock(jobs_lock);
            spare_buffers.push_back(buf.mem);
            continue;
        }
        if (n <= 0) {
            // 0: unmounted.
            std::free(buf.mem);
            status = n < 0 ? 1 : 0;
            break;
        }
        std::uint32_t opcode = 0;
        if (n >= 8)
            std::memcpy(&opcode, static_cast<const char *>(buf.mem) + 4, sizeof opcode);
        job j{buf, 0, opcode == FUSE_READ};
        if (j.is_read) {
            std::lock_guard<std::mutex> lock(dev_lock);
            j.read = reads_taken++;
        }
        std::lock_guard<std::mutex> lock(jobs_lock);
        jobs.push_back(j);
        if (jobs.size() > idle_workers)
            std::thread(work).detach();
        else
            jobs_wake.notify_one();
    }
    return status;
}

// ssd and net: a fixed set of threads, each taking requests from the kernel
// and handling them itself, so a request costs no hand-over between
// threads.  There are enough of them for every lane to have a request in
// hand and some to spare; a request that waits in the kernel for a free
// thread would have waited for a lane anyway.
constexpr int ssd_receivers = 32;
int net_receivers() { return lanes + 16; }

int receive_and_handle()
{
    fuse_buf buf{};
    int status = 0;
    while (!fuse_session_exited(session)) {
        int n = fuse_session_receive_buf(session, &buf);
        if (n == -EINTR)
            continue;
        if (n <= 0) {
            // 0: unmounted.
            status = n < 0 ? 1 : 0;
            break;
        }
        fuse_session_process_buf(session, &buf);
    }
    std::free(buf.mem);
    return status;
}

// The other receivers; the main thread is one too.  They leave the
// signals that end the daemon to the main thread, whose wait for a request
// they interrupt.
void start_receivers()
{
    sigset_t ending, old;
    sigemptyset(&ending);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, &old);
    int receivers = model == model_net ? net_receivers() : ssd_receivers;
    for (int i = 1; i < receivers; i++)
        std::thread(receive_and_handle).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

int main(int argc, char **argv)
{
    fuse_args args = FUSE_ARGS_INIT(argc, argv);
    settings s{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    const fuse_opt options[] = {
        {"--model=%s", offsetof(settings, model), 0},
        {"--scale=%s", offsetof(settings, scale), 0},
        {"--log=%s", offsetof(settings, log), 0},
        {"--elevator=%s", offsetof(settings, elevator), 0},
        {"--request-us=%s", offsetof(settings, request_us), 0},
        {"--background=%s", offsetof(settings, background), 0},
        {"--latency-us=%s", offsetof(settings, latency_us), 0},
        {"--queue=%s", offsetof(settings, queue), 0},
        {"--rate=%s", offsetof(settings, rate), 0},
        FUSE_OPT_END,
    };
    if (fuse_opt_parse(&args, &s, options, take_arg) != 0)
        return 2;
    if (!s.model || std::strcmp(s.model, "hdd") == 0) {
        model = model_hdd;
    } else if (std::strcmp(s.model, "ssd") == 0) {
        model = model_ssd;
    } else if (std::strcmp(s.model, "usb") == 0) {
        model = model_usb;
        elevator = elevator_fifo;
    } else if (std::strcmp(s.model, "net") == 0 || std::strcmp(s.model, "queue") == 0) {
        model = model_net;
        lanes = net_lanes;
    } else {
        std::fprintf(stderr, "%s: --model is hdd, ssd, usb, net or queue\n", argv[0]);
        return 2;
    }
    if ((s.latency_us || s.queue || s.rate) && model != model_net) {
        std::fprintf(stderr, "%s: --latency-us, --queue and --rate are for the net and queue models\n", argv[0]);
        return 2;
    }
    if (s.latency_us) {
        char *end;
        double us = std::strtod(s.latency_us, &end);
        if (end == s.latency_us || *end != '\0' || !(us >= 0)) {
            std::fprintf(stderr, "%s: --latency-us is a number of 0 or more\n", argv[0]);
            return 2;
        }
        net_latency = us * 1e-6;
    }
    if (s.queue) {
        char *end;
        unsigned long n = std::strtoul(s.queue, &end, 10);
        if (end == s.queue || *end != '\0' || s.queue[0] == '-' || n < 1 || n > max_lanes) {
            std::fprintf(stderr, "%s: --queue is a number from 1 to %d\n", argv[0], max_lanes);
            return 2;
        }
        lanes = static_cast<int>(n);
    }
    if (s.rate) {
        char *end;
        double mbps = std::strtod(s.rate, &end);
        if (end == s.rate || *end != '\0' || !(mbps > 0)) {
            std::fprintf(stderr, "%s: --rate is a number of MB a second, more than 0\n", argv[0]);
            return 2;
        }
        net_rate = mbps * 1e6;
    }
    if (s.elevator) {
        if (!one_at_a_time()) {
            std::fprintf(stderr, "%s: --elevator is for the hdd and usb models\n", argv[0]);
            return 2;
        }
        if (std::strcmp(s.elevator, "clook") == 0) {
            elevator = elevator_clook;
        } else if (std::strcmp(s.elevator, "fifo") == 0) {
            elevator = elevator_fifo;
        } else {
            std::fprintf(stderr, "%s: --elevator is clook or fifo\n", argv[0]);
            return 2;
        }
    }
    if (s.request_us) {
        char *end;
        double us = std::strtod(s.request_us, &end);
        if (end == s.request_us || *end != '\0' || !(us >= 0)) {
            std::fprintf(stderr, "%s: --request-us is a number of 0 or more\n", argv[0]);
            return 2;
        }
        request_cost = us * 1e-6;
    }
    if (s.background) {
        char *end;
        unsigned long n = std::strtoul(s.background, &end, 10);
        // The kernel takes it as 16 bits.
        if (end == s.background || *end != '\0' || s.background[0] == '-' || n < 1 || n > 65535) {
            std::fprintf(stderr, "%s: --background is a number from 1 to 65535\n", argv[0]);
            return 2;
        }
        background = static_cast<unsigned>(n);
    }
    if (s.scale) {
        char *end;
        scale = std::strtod(s.scale, &end);
        if (end == s.scale || *end != '\0' || !(scale >= 0)) {
            std::fprintf(stderr, "%s: --scale is a number of 0 or more\n", argv[0]);
            return 2;
        }
    }
    if (source.empty()) {
        usage(argv[0]);
        return 2;
    }
    source_fd = open(source.c_str(), O_RDONLY | O_DIRECTORY);
    if (source_fd < 0) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], source.c_str(), std::strerror(errno));
        return 2;
    }
    if (s.log) {
        log_fd = open(s.log, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            std::fprintf(stderr, "%s: %s: %s\n", argv[0], s.log, std::strerror(errno));
            return 2;
        }
    }
    lay_out();
    // Sleeps end when asked, not up to the default 50 us later, which would
    // be a large part of an ssd request.  Threads started later inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Read-only; options given later win.
    fuse_opt_insert_arg(&args, 1, "-oro,fsname=diskmodel,subtype=diskmodel");
    fuse_cmdline_opts opts{};
    if (fuse_parse_cmdline(&args, &opts) != 0)
        return 2;
    if (!opts.mountpoint) {
        usage(argv[0]);
        return 2;
    }

    fuse_operations ops{};
    ops.init = dm_init;
    ops.getattr = dm_getattr;
    ops.readdir = dm_readdir;
    ops.open = dm_open;
    ops.read = dm_read;
    ops.release = dm_release;
    fuse *fs = fuse_new(&args, &ops, sizeof ops, nullptr);
    if (!fs)
        return 2;
    if (fuse_mount(fs, opts.mountpoint) != 0) {
        fuse_destroy(fs);
        return 1;
    }
    session = fuse_get_session(fs);
    int status = 1;
    if (fuse_set_signal_handlers(session) == 0 && fuse_daemonize(opts.foreground) == 0) {
        if (one_at_a_time()) {
            status = take_requests();
        } else {
            start_receivers();
            status = receive_and_handle();
        }
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(fs);
    // Other threads may still be in the library or waiting on a condition
    // variable (whose destructor at exit would wait for them): leave without
    // tearing anything down.
    std::_Exit(status);
}
