// pass.h - the checksum pass's ways of reading the file, behind one narrow
// interface, and the one place that chooses among them.
//
// Every way takes the file's bytes in file order from where the last one
// stopped and carries the running CRC over them; the caller (calcrc) puts
// the length prefix in front and owns the stream.  Each way reports every
// block it takes, in file order and from one thread at a time, once that
// block and every block before it have been read.
//
//   serial   one thread, read() after read() to the end of the file: small
//            files, one CPU where the front would cost it (see pass_way_for),
//            and whatever a parallel way left over.
//   copies   several threads copy units of whole blocks with pread, each
//            unit's CRC from 0, joined in file order: the page cache hands
//            out bytes on every core at once.
//   fetched  the copies, behind a front of read-ahead requests in file order
//            for the parts of the file that are not in the page cache, so
//            that a device that pays for every jump (a spinning disk) sees
//            one stream, and one that serves many requests at once (an SSD)
//            gets them.
#ifndef FILECRC_PASS_H
#define FILECRC_PASS_H

#include <cstdint>

// Called once for each block taken, in file order and from one thread at a
// time; count is the number of bytes taken so far.
using block_taken_fn = void (*)(std::int64_t count, void *context);

// What a pass needs to know of its file and its caller.
struct pass_job {
    int fd;
    std::int32_t block_size;
    bool shortcrc;        // the 16-bit CRC
    block_taken_fn taken; // null: nothing to report
    void *context;
    const char *path = nullptr;  // the name fd was opened by, if known
    std::int64_t length = -1;    // the file's length when the pass began, if known
    bool sequential = false;     // fd is set for reading in order (POSIX_FADV_SEQUENTIAL)
};

// What a way took from the file.
struct pass_outcome {
    std::uint32_t crc;  // the running value after the bytes taken
    std::int64_t done;  // bytes taken from the start of the file
    bool failed;        // a read failed; done stops at the block before it
    bool refused;       // the file cannot be read at an offset; nothing was taken
};

enum pass_way { way_serial, way_copies, way_fetched };

// At most this many threads, so that memory stays small whatever the
// number of CPUs: each costs a buffer and a stack.
constexpr int pass_max_threads = 16;

// The way for fd's file of length bytes, and how many threads it runs on
// (1 for serial): pass_way_for, with what it needs asked of the system.
pass_way pass_choose(int fd, std::int64_t length, int *threads);

// What the choice depends on, and nothing else.
struct pass_facts {
    std::int64_t length;   // bytes
    int cpus;              // the CPUs this process may run on
    bool front;            // the system has a front (else the copies alone)
    bool front_cheap;      // the front copies nothing, so costs a CPU almost nothing
    bool probably_cached;  // a few pages probed across the file are all in memory
};
pass_way pass_way_for(const pass_facts &facts, int *threads);
// How many threads pay for a file of length bytes on the CPUs this process
// may run on; 1 means the serial way.
int parallel_threads(std::int64_t length);
int parallel_threads_on(std::int64_t length, int cpus);

// The serial way: from `from` (its value and bytes done) to the end of the
// file, with read() into buffer (block_size bytes), which stands where the
// file offset already is.
pass_outcome pass_serial(const pass_job &job, pass_outcome from, unsigned char *buffer);

// The copies and the fetched copies: the whole blocks of blocks from the
// start of the file, on up to threads threads, the calling one among them,
// carrying crc over them.  They stop early, without an error, at the start
// of a block in which the file ends (it was cut meanwhile): the serial way
// reads on from done as it would have.  A thread that cannot be started,
// or whose buffer cannot be had, means fewer threads, never another result;
// with no buffer at all nothing is taken.
pass_outcome pass_copies(const pass_job &job, std::int64_t blocks, int threads, bool fetched,
                         std::uint32_t crc);

// The front's distance ahead of the join, from what the pass knows before
// it starts: where it starts and the most it may grow back to.
struct distance_facts {
    std::int64_t window;  // bytes of the units the threads may hold at once
    std::int64_t unit;    // bytes of a unit, the least distance under a limit
    std::int64_t beyond;  // what the kernel reads past the piece in hand
    std::int64_t room;    // what the process's groups may still hold; -1: no limit
    std::int64_t spare;   // the room, or where there is no limit the machine's free memory
    std::int64_t all;     // bytes the pass reads
};
struct front_distance {
    std::int64_t start, most;
};
front_distance distance_for(const distance_facts &facts);

// The fetched copies' front: one interface, each kind of front a file of
// its own behind one table of operations (fetch_ops), the choice among them
// a file for each system (pass_fetch_linux.cpp, pass_fetch_windows.cpp),
// and what they share in pass_fetch.cpp.  The kind is decided once, by
// fetch_start; what the copies need to know of it is in its traits.
enum fetch_kind {
    front_asks,     // Linux: asks the kernel to read ahead and goes on at once
                    // (pass_fetch_asks.cpp)
    front_streams,  // Linux, a device that reads far ahead or shows no window:
                    // reads the pieces itself, in file order (pass_fetch_streams.cpp)
    front_reads,    // Windows: reads each piece itself, skipping ahead while
                    // the reads come from memory (pass_fetch_reads.cpp)
};
// What differs between the kinds, for the copies.
struct fetch_traits {
    bool one_in_hand;   // it waits for each piece it reads: one piece is seen
                        // to at a time (several, where it asks and goes on)
    bool reads_all;     // once it has read a piece, it reads every piece after,
                        // those in memory too (a reader that skips is taken for
                        // one at random, and the kernel's read-ahead shrinks)
    bool copies;        // it copies what it reads into a buffer: it costs a CPU
};
struct fetch_front;
struct pass_job;
struct fetch_ops {
    fetch_kind kind;
    const char *name;
    fetch_traits traits;
    // Sets up the front begun over job's file (fetch_begin); room: what the
    // process may still hold, where its own read-ahead must fit.  False
    // where this kind cannot be had for the file, with nothing left open.
    bool (*start)(fetch_front *front, const pass_job &job, std::int64_t room);
    // Asks for (or reads) [from, to), calls one at a time, in file order.
    // Returns where the front stands after it: to, or past it where the
    // front skips ahead (then to a multiple of the piece, or the end).
    std::int64_t (*ask)(fetch_front *front, std::int64_t from, std::int64_t to);
    // Reads ahead no more than the device's own window from now on, where
    // it had doubled it; false where it had not.
    bool (*narrow)(fetch_front *front);
    // Closes and frees what start opened and took.
    void (*stop)(fetch_front *front);
};
// This system's front of each kind, or null where it has none of it.
const fetch_ops *fetch_ops_of(fetch_kind kind);

struct fetch_front {
    const fetch_ops *ops;    // its kind
    int fd;                  // where the front asks, reads or probes
    int own;                 // a descriptor of the front's own, or -1
    std::int64_t window;     // the device's read-ahead window, -1 where it shows none
    std::int64_t piece;      // bytes of one request or read
    std::int64_t settled;    // what it asked for lies in memory this far behind it
    std::int64_t beyond;     // what the kernel may read past it on its own, at most
    bool probing;            // the kernel hides this file's pages: the asker probes them
    bool advice_refused;     // the kernel refuses the front's advice (a syscall filter)
    bool doubled;            // the kernel reads ahead twice its window for it
    // front_streams:
    int sink;                // /dev/null, or -1
    int pipe_in, pipe_out;   // where it cannot send to the sink: a pipe it
                             // splices through to it, or -1
    std::int64_t read_to;    // where its last read ended
    const char *path;        // the file's name, where it may open the file again
    // front_streams (without a sink) and front_reads:
    void *allocated;         // a scratch buffer, or null
    // front_asks: the requests in flight, found as the pass goes
    int depth;               // at most this many
    int base;                // the depth kept, while another is tried
    std::int64_t base_rate;  // bytes a ms at base
    bool trying;             // depth is being tried against base
    bool going_up;           // ... and is more than base
    bool up_next;            // the next depth tried is more
    int hold;                // windows to wait before another depth is tried
    int backoff;             // ... after the next tried that buys nothing
    int measured;            // requests that waited, in a row, in this window
    std::int64_t began;      // when this window's first wait ended, ns
    // front_reads:
    std::int64_t skip_to;    // nothing below this is read
    std::int64_t skip;       // bytes the next fast read lets it skip
    int fast;                // fast reads in a row
};
// The asking front (Linux) after a window of its requests arrived at rate
// bytes a ms: the depth it keeps or tries next (pass_fetch_asks.cpp).
void fetch_depth_measured(fetch_front *front, std::int64_t rate);
// What this system's front can be before one starts, for the choice of a
// way: none (the copies run alone), one that copies what it reads, one that
// copies nothing and so costs a CPU almost nothing.
enum fetch_offer { front_none, front_copying, front_cheap };
fetch_offer fetch_offered();
// The front of one pass over job's file, of the kind this system chooses
// for it; false where none can be had.  room: what the process may still
// hold (memory_room).
bool fetch_start(fetch_front *front, const pass_job &job, std::int64_t room = -1);
// The kind this system chooses for a file on a device whose read-ahead
// window is window bytes (-1: it shows none).
fetch_kind fetch_kind_for(std::int64_t window);
// The bytes one request asks for on such a device: the kernel reads at
// most its read-ahead window for one request and silently drops the rest.
std::int64_t fetch_piece_for(std::int64_t window);
std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to);
bool fetch_narrow(fetch_front *front);
void fetch_stop(fetch_front *front);
// The same as fetch_narrow for a reader of fd's file in order (the serial
// way).
void fetch_narrow_reader(int fd);
// Gives the page cache's copy of [from, to) of fd's file back: the pass
// brought it in and is done with it.  False where the kernel refuses.
bool fetch_drop(int fd, std::int64_t from, std::int64_t to);
// Moves the page cache's copy of [from, to) of fd's file (page-aligned, all
// of it in memory) to the inactive list and unmarks it: the pass brought it
// in itself and has copied it.  False where the kernel refuses.
bool fetch_cool(int fd, std::int64_t from, std::int64_t to);
// Whether [from, to) is not known to be all in the page cache.  Any thread,
// several at once.
bool fetch_needed(int fd, std::int64_t from, std::int64_t to);
// Where the kernel will not say what of the file is cached (a file of
// another owner, probing set): whether a few pages spread over [from, to)
// cannot all be read without the device.  By the asker alone, in file
// order, since a probe that misses starts the kernel reading there.
bool fetch_probe_needed(fetch_front *front, std::int64_t from, std::int64_t to);
// Whether a few pages spread over the first length bytes of fd's file are
// all known to be in the page cache: a probe, not an answer for the file.
bool fetch_probably_cached(int fd, std::int64_t length);
// Asks for [from, to) (at most a piece); calls come one at a time, in file
// order.  Returns where the front stands after it: to, or past it where the
// front skips ahead (then to a multiple of the piece, or the end).
std::int64_t fetch_ask(fetch_front *front, std::int64_t from, std::int64_t to);

// How many CPUs this process may run on (1 where that cannot be asked), or
// fewer where its CPU quota allows less time.
int process_cpu_count();

struct cpu_list;
// The CPU the index-th new thread starts on: the CPUs of cpus other than
// here, in turn; -1 where there is no other.
int placement_cpu(const cpu_list &cpus, int here, int index);

#endif
