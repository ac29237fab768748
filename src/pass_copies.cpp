// pass_copies.cpp - the copies and the fetched copies (see pass.h): whole
// blocks of a large file read on several threads at offsets.
//
// Units of unit_blocks blocks are handed out in file order.  Each thread
// reads a unit into its own buffer and computes its CRC from 0.  One thread
// at a time holds the head: it reports the blocks read so far in file order
// and joins the units that are complete and next in file order into the
// running value.  A thread that changes what the head could do (a block or
// a unit read) takes the head if nobody holds it; the head is given up only
// after finding, under the lock, nothing more to do.  So nothing waits for
// the head, and no block read is left unreported and no unit unjoined: a
// change made while the head works is either seen by its next look or made
// after it left, and then its own thread takes the head.  The joined value
// and the count are written only by the head; the lock orders one head's
// writes before the next one's.
//
// A thread may take a unit only within a window of units ahead of the next
// one to join, which bounds the slots; it waits for room only when one
// unit lags far behind the others.  A unit in which the file ends early or
// a read fails stops the pass: nothing after it is reported or joined.
//
// The fetched copies hand out a unit only once a front of read-ahead
// requests, made in file order by one thread at a time, has passed it
// (pass_fetch*.cpp), no further than a distance ahead of the join.  The
// device then sees the file asked for in order, as cat asks for it, while
// the threads copy what has arrived on every core.  The invariants and who
// keeps them: doc/design.md, "The pass".
//
// What differs between systems (reads at an offset, the CPUs, starting a
// thread on one) is in platform_posix.cpp and platform_windows.cpp.
#include "pass.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstdio>

#include "grouplimits.h"
#include "platform.h"
#include "residency.h"
#include "threads.h"
#include "updcrc.h"

namespace {

constexpr int max_threads = pass_max_threads;
// 32 blocks of 64000 bytes: about 2 MB, large enough that handing out and
// joining costs nothing, small enough that the threads share the work out
// evenly to the end.
constexpr std::int64_t unit_blocks = 32;
constexpr int window_per_thread = 4;
constexpr std::size_t thread_stack = 512 * 1024;
// Pieces of the front seen to at once, at most.
constexpr std::int64_t fetch_ring = 32;
// The least the front may ask for ahead of the join: where a file's start
// is in memory, what the device reads while a few threads copy that start
// (doc/design.md, "The front's distance").  It costs page cache only, not
// the process's memory.
constexpr std::int64_t ahead_least = 64 << 20;
// The distance where an eighth of the memory to be had (the room of the
// process's groups, else the machine's free memory) holds it: a file whose
// first half is cached has the device read the second while the threads
// copy more of the first (doc/design.md, "The front's distance").
constexpr std::int64_t ahead_wide = 256 << 20;
// The largest folio the page cache reads ahead in, where pages are 4 KiB
// (a huge page's worth): what is given back is cut at these boundaries, and
// what the pass brought in itself is known in chunks of this size.
constexpr std::int64_t drop_align = 2 << 20;
// Ranges given back that are looked at again, for another reader of the
// file, which would read them again from the device.
constexpr int given_kept = 16;
// Units joined with none found partly gone from memory before the distance
// doubles again, up to where it started.
constexpr std::int64_t calm_units = 16;
// Units joined between two looks at the room, in a group.
constexpr std::int64_t look_units = 8;

// A piece is being seen to while a thread asks whether it is in memory; unknown
// where the kernel will not say, and the asker probes it in turn.
enum piece_seen { piece_being_seen, piece_needed, piece_in_memory, piece_unknown };

enum unit_end { unit_whole, unit_cut, unit_failed, unit_refused };

// A range given back, and what of it the kernel kept (pages in use).
struct given_range {
    std::int64_t from, to, kept;
};

struct unit_slot {
    std::int64_t unit;    // the unit in the slot; -1: none
    std::uint32_t crc;    // over its whole blocks read, from 0
    std::int64_t blocks;  // whole blocks read so far
    unit_end end;
    bool complete;        // read to its end, or stopped
    bool check;           // its pages should all be in memory when it is read
};

// Each field says what guards it, and clang checks what it can
// (threads.h):
//   fixed   written before the threads start, read by any thread
//   lock    read and written with lock held (GUARDED_BY(lock))
//   head    the thread that holds the head (head set, under the lock),
//           alone, with the lock dropped while it reports and joins
//           (GUARDED_BY(head_role))
//   asker   the thread that moves the front (asker_busy set, under the
//           lock), alone, with the lock dropped while it asks
//           (GUARDED_BY(asker_role))
//   atomic  read without the lock
struct pass_state {
    const pass_job *job;      // fixed
    std::int64_t blocks;      // fixed: whole blocks to take
    std::int64_t units;       // fixed
    std::int64_t window;      // fixed: the slots; units handed out ahead of the join, at most
    std::int64_t unit_bytes;  // fixed
    bool fetched;             // fixed: behind a front
    // What every thread needs of the front, copied from it once it starts.
    std::int64_t piece;       // fixed: bytes of one request or read
    std::int64_t beyond;      // fixed: what the kernel may read past the front on its own
    bool probing;             // fixed: the kernel hides the file's pages: the asker probes them
    bool one_piece;           // fixed: the front sees to one piece at a time (it reads each)
    bool reads_all;           // fixed: the front reads every piece once it has read one
    bool known_cache;         // fixed: the page cache's answers for this file are believed
    std::int64_t ahead_most;  // fixed: the distance the pass starts with
    bool in_group;            // fixed: a memory limit holds the process, whose room others may share

    pass_mutex lock;
    pass_role head_role;
    pass_role asker_role;
    fetch_front front GUARDED_BY(asker_role);
    pthread_cond_t room;       // lock: for room in the window
    pthread_cond_t passed;     // lock: for the front past the next unit to hand out
    std::int64_t next_unit GUARDED_BY(lock);  // the next to hand out
    std::int64_t next_join GUARDED_BY(lock);  // the next to join
    std::int64_t shown GUARDED_BY(lock);      // blocks reported
    // Written by the head, read by every thread: the unit of the next block
    // to report.
    std::atomic<std::int64_t> display_unit;
    std::int64_t front_at GUARDED_BY(lock);   // every piece below is asked for or in memory
    std::int64_t seen_to GUARDED_BY(lock);    // every piece below is seen to, or being seen to
    piece_seen piece_state[fetch_ring] GUARDED_BY(lock);  // the pieces from front_at to seen_to
    int waiting_room GUARDED_BY(lock);        // threads waiting on room
    int waiting_front GUARDED_BY(lock);       // threads waiting on passed
    std::int64_t settled GUARDED_BY(lock);    // what the front asked for lies in memory this far behind it
    std::int64_t ahead GUARDED_BY(lock);      // how far the front may ask ahead of the join
    std::int64_t calm GUARDED_BY(lock);       // units joined since one was found partly gone
    bool lost_pages GUARDED_BY(lock);         // a unit was found partly gone before it was copied
    std::int64_t lost_from GUARDED_BY(lock);  // units below were asked for before the last change
    std::int64_t least_read GUARDED_BY(lock); // units checked since then, at the least distance
    std::int64_t least_lost GUARDED_BY(lock); // those found partly gone
    bool narrow GUARDED_BY(lock);             // the front is to read ahead no more than the device's window
    bool winding_down GUARDED_BY(lock);       // no more units: the serial way reads on
    bool cramped GUARDED_BY(lock);            // winding down, for even the least distance did not fit
    bool asker_busy GUARDED_BY(lock);         // a thread moves the front (holds asker_role)
    bool reading_all GUARDED_BY(lock);        // the front reads every piece from here on
    bool head GUARDED_BY(lock);               // a thread holds the head (and head_role)
    bool stop GUARDED_BY(lock);               // a unit ended the pass
    unit_slot *slots PT_GUARDED_BY(lock);     // window of them; unit u in slot u % window

    unit_slot *batch PT_GUARDED_BY(head_role);  // the units it joins next
    bool giving_back GUARDED_BY(head_role);     // gives back what the pass brought in, once joined
    // A byte a chunk of drop_align, 1: nothing of it was in memory when the
    // piece where it starts was seen to.  Written by the thread that sees to
    // that piece, without the lock (one writer a chunk); read by the head
    // once the front has passed the chunk, which the lock orders after.
    std::uint8_t *ours;
    std::int64_t dropped_to GUARDED_BY(head_role);  // below is given back, where it was the pass's
    std::int64_t cooled_to GUARDED_BY(head_role);   // below is cooled, where it was the pass's
    bool cooling GUARDED_BY(head_role);             // the kernel cools what the pass brought in
    given_range given[given_kept] GUARDED_BY(head_role);  // the last ranges given back, in turn
    std::int64_t given_count GUARDED_BY(head_role);
    std::uint32_t crc GUARDED_BY(head_role);     // the value joined so far
    std::int64_t done GUARDED_BY(head_role);     // bytes joined
    bool failed GUARDED_BY(head_role);
    bool refused GUARDED_BY(head_role);
};

struct worker {
    pass_state *pass;
    void *allocated;
    unsigned char *buffer;  // page-aligned, a block long
    int fd;                 // the thread's descriptor for the file
    pthread_t thread;
};

// Errors by which a file says it cannot be read at an offset at all (a pipe
// or a socket behind a regular file's name, some FUSE and network file
// systems): the serial way reads such a file as well as any other.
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
    if (read_full_at(fd, buffer, static_cast<std::size_t>(size), offset, &got) < 0)
        return got == 0 && positional_reads_refused(errno) ? -2 : -1;
    return got;
}

// The byte where unit ends: a whole unit's worth past its start, or the
// end of the whole blocks.
std::int64_t unit_end_at(const pass_state &p, std::int64_t unit)
{
    const std::int64_t end = (unit + 1) * p.unit_bytes;
    const std::int64_t all = p.blocks * p.job->block_size;
    return end < all ? end : all;
}

std::int64_t all_bytes(const pass_state &p)
{
    return p.blocks * p.job->block_size;
}

// With the lock held: units handed out ahead of the join, at most.  No
// longer than the distance, which may shrink: where the front stops at its
// bound, it has passed every unit a thread may take.
std::int64_t window_now(const pass_state &p) REQUIRES(p.lock)
{
    const std::int64_t units = p.fetched ? p.ahead / p.unit_bytes : p.window;
    return units < 1 ? 1 : units < p.window ? units : p.window;
}

void wake_waiters(pass_state &p) REQUIRES(p.lock)
{
    if (p.waiting_room)
        pthread_cond_broadcast(&p.room);
}

// With the lock held: threads waiting for the front are woken one at a
// time, when the unit next to hand out can be taken; the one that takes it
// wakes the next if the front has passed more (take_unit).  Woken all at
// every step of the front, the threads woken for nothing took the CPUs and
// the lock from the front and the device (doc/design.md, "The pass").  With
// nothing left to hand out, all of them, to leave.
void wake_waiting_front(pass_state &p) REQUIRES(p.lock)
{
    if (!p.waiting_front)
        return;
    if (p.stop || p.winding_down || p.next_unit >= p.units) {
        pthread_cond_broadcast(&p.passed);
        return;
    }
    if (p.front_at >= unit_end_at(p, p.next_unit))
        pthread_cond_signal(&p.passed);
}

// The joiner's work on one unit: its value after everything before it.  A
// unit whose reads were refused before anything was joined leaves the whole
// file to the serial way.
void join_unit(pass_state &p, const unit_slot &s) REQUIRES(p.head_role)
{
    const auto bytes = static_cast<std::uint64_t>(s.blocks) * static_cast<std::uint64_t>(p.job->block_size);
    p.crc = crc_join(p.job->shortcrc, p.crc, s.crc, bytes);
    p.done += static_cast<std::int64_t>(bytes);
    if (s.end == unit_refused && p.done == 0)
        p.refused = true;
    else if (s.end == unit_failed || s.end == unit_refused)
        p.failed = true;
}

bool is_ours(const pass_state &p, std::int64_t chunk)
{
    return p.ours[chunk] != 0;
}

// Without the lock, by the thread that sees to the piece [at, to): marks
// the chunks that start in it and hold nothing in the page cache now, which
// the pass then brings in itself.  Asked before the front reaches them, so
// before its reads bring anything in.
void look_before(pass_state &p, std::int64_t at, std::int64_t to)
{
    const std::int64_t all = all_bytes(p);
    for (std::int64_t c = (at + drop_align - 1) / drop_align; c * drop_align < to; ++c) {
        const std::int64_t end = (c + 1) * drop_align < all ? (c + 1) * drop_align : all;
        p.ours[c] = resident_bytes(p.job->fd, c * drop_align, end - c * drop_align) == 0 ? 1 : 0;
    }
}

// The head's: whether a range given back has come into memory again, which
// only another reader of the file does (the pass reads nothing behind the
// join): the last one, and now and then the oldest kept.
bool read_again(pass_state &p) REQUIRES(p.head_role)
{
    const auto gone = [&p](std::int64_t i) {
        const given_range &g = p.given[i % given_kept];
        const std::int64_t now = resident_bytes(p.job->fd, g.from, g.to - g.from);
        return now > g.kept + static_cast<std::int64_t>(page_size());
    };
    if (p.given_count == 0)
        return false;
    if (gone(p.given_count - 1))
        return true;
    // The oldest kept too, every other time: a reader further behind.
    const std::int64_t oldest = p.given_count > given_kept ? p.given_count - given_kept : 0;
    return (p.given_count % 2) == 0 && oldest < p.given_count - 1 && gone(oldest);
}

// The head's, without the lock: what the pass brought into the page cache
// itself and every thread has copied (everything below joined) is given
// back at once, where a memory limit is near.  The front's and the copies'
// reads together mark those pages as in use twice, and the kernel would
// take the ones read ahead and not yet copied first, to be read from the
// device again.  Only chunks that held nothing when looked at: what was in
// memory before the pass is someone else's.  The kernel gives back only
// folios that lie wholly in the range, and a reader's read-ahead comes in
// folios of up to drop_align, hence the chunks.  False where another
// reader reads what was given back: nothing more is.
bool give_back(pass_state &p, std::int64_t joined) REQUIRES(p.head_role)
{
    const std::int64_t all = all_bytes(p);
    std::int64_t hi = joined < all ? joined / drop_align * drop_align : all;
    if (read_again(p))
        return false;
    for (std::int64_t at = p.dropped_to; at < hi;) {
        const std::int64_t chunk = at / drop_align;
        std::int64_t to = (chunk + 1) * drop_align < hi ? (chunk + 1) * drop_align : hi;
        if (!is_ours(p, chunk)) {
            at = to;
            continue;
        }
        while (to < hi && is_ours(p, to / drop_align))
            to = (to / drop_align + 1) * drop_align < hi ? (to / drop_align + 1) * drop_align : hi;
        if (!fetch_drop(p.job->fd, at, to))
            return false;
        // What the kernel kept of it is in use: mapped by another process,
        // or read again already.
        const std::int64_t kept = resident_bytes(p.job->fd, at, to - at);
        if (kept > 2 * static_cast<std::int64_t>(page_size()))
            return false;
        given_range &g = p.given[p.given_count++ % given_kept];
        g = {at, to, kept};
        at = to;
    }
    if (hi > p.dropped_to)
        p.dropped_to = hi;
    return true;
}

// The head's, without the lock, where nothing is given back: the chunks the
// pass brought in itself, joined and still all in memory, go to the
// inactive list, where a page read once lies.  The front's reads and the
// copies' mark each of their pages in use twice or more, which puts them
// on the active list: reclaim would then take what others cached before
// them, where it takes cat's pages first (doc/design.md, "What the pass
// leaves in the page cache").  Once every whole block is joined, the last
// chunk goes to the file's end: the front has read the tail, and the
// serial way reads it once more, which marks it as a read does.  A chunk
// gone in part would be read again to be moved, and is left as it is.
void cool_joined(pass_state &p, std::int64_t joined) REQUIRES(p.head_role)
{
    const std::int64_t all = all_bytes(p);
    const std::int64_t known = (all + drop_align - 1) / drop_align * drop_align;
    const std::int64_t end = p.job->length < known ? p.job->length : known;
    const std::int64_t hi = joined >= all ? end : joined / drop_align * drop_align;
    const auto page = static_cast<std::int64_t>(page_size());
    for (; p.cooling && p.cooled_to < hi; p.cooled_to += drop_align) {
        const std::int64_t at = p.cooled_to;
        const std::int64_t to = at + drop_align < hi ? at + drop_align : hi;
        if (is_ours(p, at / drop_align) && resident_bytes(p.job->fd, at, to - at) == to - at)
            p.cooling = fetch_cool(p.job->fd, at, (to + page - 1) / page * page);
    }
}

// With the lock held: what a unit asked for since the last change of
// course showed, lost (partly gone from memory before it was copied) or
// kept; room: what the process may hold now, where lost.  A unit lost means
// the distance was too long for the room there is now, which others share:
// half of it, or what the room holds if less, and from then on what the
// pass brings in goes back once copied (run_head).  Lost at the least
// distance, what the kernel reads ahead does not fit: no more than the
// device's window; and where a quarter of the units are lost even so, the
// serial way, which reads as cat does.  Only units asked for after the
// change show what it did.
void lost_or_kept(pass_state &p, bool lost, std::int64_t room) REQUIRES(p.lock)
{
    const std::int64_t least = p.unit_bytes;
    if (p.ahead <= least && p.narrow) {
        ++p.least_read;
        p.least_lost += lost ? 1 : 0;
        if (p.least_read >= 4 && p.least_lost * 4 > p.least_read) {
            p.winding_down = true;
            p.cramped = true;
            wake_waiting_front(p);
            wake_waiters(p);
        }
    }
    if (!lost)
        return;
    p.lost_pages = true;
    p.calm = 0;
    if (p.ahead > least) {
        std::int64_t ahead = p.ahead / 2;
        if (room >= 0 && ahead > room / 8 * 7 - p.beyond)
            ahead = room / 8 * 7 - p.beyond;
        p.ahead = ahead > least ? ahead : least;
    } else if (!p.narrow) {
        p.narrow = true;
    } else {
        return;
    }
    p.lost_from = (p.front_at + p.unit_bytes - 1) / p.unit_bytes;
    p.least_read = p.least_lost = 0;
}

// Called with the lock held by the thread that took the head; returns with
// it held, the head given up.  Blocks are reported as soon as they and every
// block before them are read; a unit is joined once its blocks are reported.
void run_head(pass_state &p) REQUIRES(p.lock, p.head_role)
{
    const bool reporting = p.job->taken != nullptr;
    for (;;) {
        // Blocks read in file order and not yet reported.
        const std::int64_t from = p.shown;
        while (reporting && p.shown < p.blocks) {
            const std::int64_t unit = p.shown / unit_blocks;
            if (unit >= p.next_unit)
                break;
            const unit_slot &s = p.slots[unit % p.window];
            if (s.unit != unit || p.shown - unit * unit_blocks >= s.blocks)
                break;
            ++p.shown;
        }
        const std::int64_t to = p.shown;
        p.display_unit.store(p.shown / unit_blocks, std::memory_order_relaxed);
        // Units complete and next in file order.  Their blocks are all
        // reported: the loop above has just gone past every block read in
        // order, and a complete unit's are all read.
        std::int64_t n = 0;
        while (!p.stop && p.next_join < p.units) {
            unit_slot &s = p.slots[p.next_join % p.window];
            if (s.unit != p.next_join || !s.complete)
                break;
            p.batch[n++] = s;
            s.unit = -1;
            ++p.next_join;
            if (s.end != unit_whole) {
                p.stop = true;
                wake_waiting_front(p);
            }
        }
        if (n == 0 && from == to) {
            p.head = false;
            return;
        }
        // Joined units make room in the window; reported blocks alone
        // change nothing a waiting thread waits for.  Where no unit has
        // been found partly gone for a while, the distance grows back.
        bool grow = false, look = false;
        if (n > 0) {
            p.calm += n;
            grow = p.calm >= calm_units && p.ahead < p.ahead_most;
            if (grow)
                p.calm = 0;
            // In a group, the room now and then: others may be taking it.
            look = p.in_group && (p.next_join / look_units) != ((p.next_join - n) / look_units);
            wake_waiters(p);
        }
        // Pages lost before they were copied: the room is less than the
        // pass took it for, and what it brings in goes back once copied.
        const bool start_giving = p.lost_pages && !p.giving_back && p.ours && !p.winding_down;
        mutex_unlock(p.lock);
        for (std::int64_t b = from; b < to; ++b)
            p.job->taken((b + 1) * p.job->block_size, p.job->context);
        for (std::int64_t i = 0; i < n; ++i)
            join_unit(p, p.batch[i]);
        if (start_giving)
            p.giving_back = true;
        bool another_reader = false;
        if (p.giving_back && n > 0)
            another_reader = !give_back(p, unit_end_at(p, p.batch[n - 1].unit));
        else if (p.cooling && n > 0)
            cool_joined(p, unit_end_at(p, p.batch[n - 1].unit));
        // Twice the distance only where the room there is now holds it:
        // the room is shared, and others may have taken it meanwhile.
        const std::int64_t room = grow || look ? memory_room() : memory_unlimited;
        mutex_lock(p.lock);
        if (grow && (room < 0 || room / 8 * 7 - p.beyond >= 2 * p.ahead))
            p.ahead = p.ahead * 2 < p.ahead_most ? p.ahead * 2 : p.ahead_most;
        // Less room than the pass holds ahead: as if pages were lost.
        else if (look && room >= 0) {
            // What the pass holds ahead is room it may use: what it has
            // brought in past the join (or, giving back, past what it gave
            // back), and the kernel's read-ahead past the front.
            const std::int64_t held =
                p.front_at - (p.giving_back ? p.dropped_to : p.next_join * p.unit_bytes) + p.beyond;
            const std::int64_t fits = (room + held) / 8 * 7 - p.beyond;
            if (fits < p.ahead) {
                p.ahead = fits > p.unit_bytes ? fits : p.unit_bytes;
                p.lost_pages = true;
                p.calm = 0;
            }
        }
        if (another_reader) {
            // The file is read by someone else too, who needs what the pass
            // would give back: the rest as cat reads it, one stream that
            // touches each page once.
            p.giving_back = false;
            p.winding_down = true;
            wake_waiting_front(p);
            wake_waiters(p);
        }
    }
}

// With the lock held: take the head unless another thread holds it.
void offer_head(pass_state &p) REQUIRES(p.lock)
{
    if (!p.head) {
        p.head = true;
        role_take(p.head_role);
        run_head(p);
        role_give(p.head_role);
    }
}

// The furthest the front may ask from: the distance ahead of the join.
// Checked before every request, as the front moves, so that what it has
// read ahead never exceeds the distance by more than the piece in hand.
std::int64_t ask_bound(const pass_state &p) REQUIRES(p.lock)
{
    return p.next_join * p.unit_bytes + p.ahead;
}

// With the lock held: the piece at the front has been seen to and may be
// asked for (or passed) by the asker.
bool front_ready(const pass_state &p) REQUIRES(p.lock)
{
    return !p.asker_busy && !p.stop && !p.winding_down && p.front_at < p.seen_to &&
           p.piece_state[p.front_at / p.piece % fetch_ring] != piece_being_seen;
}

// With the lock held, by one thread at a time, the asker: asks for every
// piece seen to, in turn, strictly in file order, as the head joins every
// unit done; pieces in memory it passes at once, whatever the bound.
void advance_front(pass_state &p, std::int64_t all) REQUIRES(p.lock)
{
    p.asker_busy = true;
    role_take(p.asker_role);
    if (p.narrow && p.front.doubled) {
        mutex_unlock(p.lock);
        (void)fetch_narrow(&p.front);
        mutex_lock(p.lock);
    }
    while (!p.stop && !p.winding_down && p.front_at < p.seen_to) {
        piece_seen &state = p.piece_state[p.front_at / p.piece % fetch_ring];
        if (state == piece_being_seen)
            break;
        const std::int64_t from = p.front_at;
        std::int64_t end = from + p.piece < all ? from + p.piece : all;
        if (state == piece_unknown && !p.reading_all) {
            // A probe that misses starts the device reading: within the
            // bound only.
            if (from >= ask_bound(p))
                break;
            mutex_unlock(p.lock);
            const bool needed = fetch_probe_needed(&p.front, from, end);
            mutex_lock(p.lock);
            state = needed ? piece_needed : piece_in_memory;
        }
        // A front that reads the file itself goes on reading every piece
        // once it has begun, those its own read-ahead has brought in too: a
        // reader that skips makes the kernel take it for one at random,
        // and its read-ahead shrinks (doc/design.md, "The kinds of front").
        if (state != piece_in_memory || p.reading_all) {
            if (from >= ask_bound(p))
                break;  // taken up again once the join has moved (take_unit)
            p.reading_all = p.reads_all;
            mutex_unlock(p.lock);
            // The part of a block where the file ends, which the serial
            // way reads after the threads, is asked for with the last
            // piece, in pieces from where that starts: the device sees the
            // requests cat makes, to the end.
            const std::int64_t to = end == all && p.job->length > all ? p.job->length : end;
            const std::int64_t first_to = from + p.piece < to ? from + p.piece : to;
            const std::int64_t reached = fetch_ask(&p.front, from, first_to);
            if (first_to < to)
                (void)fetch_ask(&p.front, first_to, to);
            const std::int64_t settled = p.front.settled;
            mutex_lock(p.lock);
            p.settled = settled;
            // A front that skips ahead, with no other piece in hand, moves
            // past what it skips in one step.
            if (reached > end && p.seen_to == end) {
                end = reached < all ? reached : all;
                p.seen_to = end;
            }
        }
        state = piece_being_seen;
        p.front_at = end;
        wake_waiting_front(p);
    }
    role_give(p.asker_role);
    p.asker_busy = false;
}

// With the lock held: sees to the next piece.  Whether a piece is in
// memory is asked by any thread, several at once (the query can cost more
// than the copying, where the kernel has no cachestat); then the front
// moves if no other thread moves it, so no thread waits for its turn.
void see_to_piece(pass_state &p, std::int64_t all) REQUIRES(p.lock)
{
    const std::int64_t at = p.seen_to;
    const std::int64_t to = at + p.piece < all ? at + p.piece : all;
    p.seen_to = to;
    p.piece_state[at / p.piece % fetch_ring] = piece_being_seen;
    if (p.probing) {
        p.piece_state[at / p.piece % fetch_ring] = piece_unknown;
    } else {
        mutex_unlock(p.lock);
        const bool needed = fetch_needed(p.job->fd, at, to);
        if (p.ours)
            look_before(p, at, to);
        mutex_lock(p.lock);
        p.piece_state[at / p.piece % fetch_ring] = needed ? piece_needed : piece_in_memory;
    }
    if (!p.asker_busy)
        advance_front(p, all);
}

// With the lock held: the next unit this thread may read, or -1 when there
// is no more work.  Waits for room in the window and, fetched, for the
// front, which it moves itself when no other thread does.
std::int64_t take_unit(pass_state &p) REQUIRES(p.lock)
{
    for (;;) {
        if (p.stop || p.winding_down || p.next_unit >= p.units)
            return -1;
        const std::int64_t unit = p.next_unit;
        const std::int64_t end = unit_end_at(p, unit);
        const std::int64_t all = p.blocks * p.job->block_size;
        if (unit >= p.next_join + window_now(p)) {
            ++p.waiting_room;
            cond_wait(p.room, p.lock);
            --p.waiting_room;
            continue;
        }
        if (p.fetched) {
            // The front asks for nothing further than a distance ahead of
            // the join; the pieces in memory it passes as fast as they are
            // seen to.  So where the start of a file is in memory, the
            // device is reading the rest while the threads copy that start.
            // A thread waiting for the front below finds it within the
            // distance, for the window of units is no longer than that:
            // where the asker stopped at the bound, the front has passed
            // every unit the window lets a thread take.
            const std::int64_t seen_most = p.one_piece ? p.piece : fetch_ring * p.piece;
            if (p.seen_to < all && p.seen_to - p.front_at < seen_most) {
                see_to_piece(p, all);
                continue;
            }
            if (front_ready(p) && p.front_at < ask_bound(p)) {
                advance_front(p, all);
                continue;
            }
        }
        if (p.fetched && p.front_at < end) {
            ++p.waiting_front;
            cond_wait(p.passed, p.lock);
            --p.waiting_front;
            continue;
        }
        ++p.next_unit;
        if (p.fetched)
            wake_waiting_front(p);
        unit_slot &s = p.slots[unit % p.window];
        s = {unit, 0, 0, unit_whole, false, false};
        // Whether the unit's pages should all be in memory by now: the
        // front has passed it far enough that what it asked for has come.
        s.check = p.fetched && p.known_cache && end <= p.front_at - p.settled;
        return unit;
    }
}

// Reads the unit into its slot; with the lock held before and after.
void read_unit(pass_state &p, std::int64_t unit, int fd, unsigned char *buffer) REQUIRES(p.lock)
{
    const pass_job &job = *p.job;
    unit_slot &s = p.slots[unit % p.window];
    const bool reporting = job.taken != nullptr;
    const std::int64_t first = unit * unit_blocks;
    const std::int64_t end = first + unit_blocks < p.blocks ? first + unit_blocks : p.blocks;
    std::uint32_t crc = 0;
    std::int64_t whole = 0;
    unit_end how = unit_whole;
    const bool check = s.check;
    mutex_unlock(p.lock);
    // A unit partly gone from memory before it is copied: the kernel took
    // back what the front brought in, and the copies read it again.
    bool lost = false;
    std::int64_t room = memory_unlimited;
    if (check) {
        const std::int64_t bytes = (end - first) * job.block_size;
        const std::int64_t there = resident_bytes(job.fd, first * job.block_size, bytes);
        lost = there >= 0 && there < bytes - bytes / 16;
        if (lost)
            room = memory_room();
    }
    for (std::int64_t block = first; block < end; ++block) {
        const std::int64_t got = read_block(fd, buffer, job.block_size, block * job.block_size);
        if (got < 0) {
            how = got == -2 && block == first ? unit_refused : unit_failed;
            break;
        }
        if (got < job.block_size) {
            how = unit_cut;
            break;
        }
        ++whole;
        // Reported as read, before it enters the CRC, as the serial way
        // reports each read; only the unit the display has come to can
        // show a block now, so the others take the lock once, at their end.
        if (reporting && block + 1 < end &&
            p.display_unit.load(std::memory_order_relaxed) == unit) {
            mutex_lock(p.lock);
            s.blocks = whole;
            offer_head(p);
            mutex_unlock(p.lock);
        }
        crc = crc_add(job.shortcrc, buffer, job.block_size, crc);
    }
    mutex_lock(p.lock);
    s.crc = crc;
    s.blocks = whole;
    s.end = how;
    s.complete = true;
    if (check && unit >= p.lost_from)
        lost_or_kept(p, lost, room);
}

void *work(void *arg)
{
    worker &w = *static_cast<worker *>(arg);
    pass_state &p = *w.pass;
    mutex_lock(p.lock);
    for (std::int64_t unit; (unit = take_unit(p)) >= 0;) {
        read_unit(p, unit, w.fd, w.buffer);
        offer_head(p);
    }
    mutex_unlock(p.lock);
    return nullptr;
}

}  // namespace

namespace {

// Before the threads start and after they end, this thread is the only
// one: it holds every capability of the pass.
void alone(pass_state &p) ACQUIRE(p.lock, p.head_role, p.asker_role) NO_THREAD_SAFETY_ANALYSIS
{
    (void)p;
}
void not_alone(pass_state &p) RELEASE(p.lock, p.head_role, p.asker_role) NO_THREAD_SAFETY_ANALYSIS
{
    (void)p;
}

// Each thread's buffer is a block of its own, page-aligned.  Memory that
// cannot be had means fewer threads.  Returns how many buffers were had.
int take_buffers(pass_state &p, worker *workers, int threads)
{
    const std::size_t page = page_size();
    int buffers = 0;
    for (; buffers < threads; ++buffers) {
        void *raw = std::malloc(static_cast<std::size_t>(p.job->block_size) + page - 1);
        if (!raw)
            break;
        workers[buffers] = {&p, raw, page_aligned(raw), p.job->fd, {}};
    }
    return buffers;
}

}  // namespace

front_distance distance_for(const distance_facts &f)
{
    // The front runs the window ahead of the join, or ahead_least if that
    // is more: far enough that a device with many requests in flight has
    // them, and every thread finds a unit asked for.
    std::int64_t ahead = f.window < ahead_least ? ahead_least : f.window;
    if (f.spare / 8 >= ahead_wide && ahead < ahead_wide)
        ahead = ahead_wide;
    const bool limited = f.room >= 0 && f.room < f.all;
    if (limited) {
        // Seven eighths of the room for the pass, less the piece in hand
        // and what the kernel reads past it.
        std::int64_t most = f.room / 8 * 7 - f.beyond;
        if (most < f.unit)
            most = f.unit;
        if (ahead > most)
            ahead = most;
    }
    front_distance d = {ahead, ahead};
    // In a group the file fits, whose room others may share, the pass
    // starts at a sixteenth of the room and grows as the room allows
    // (run_head).
    if (f.room >= 0 && !limited && ahead > f.room / 16)
        d.start = f.room / 16 > f.unit ? f.room / 16 : f.unit;
    return d;
}

namespace {

// The front, its distance ahead of the join, and under a memory limit the
// file does not fit in, a shorter distance (what is read ahead must fit
// well inside what the process may still hold, or the kernel takes it back
// before it is copied: doc/design.md, "Under a memory limit").  Before the
// threads start.  False where the file is better read as cat reads it, by
// the serial way: a front that cannot be had, or a memory limit where the
// pass could not tell its own pages from those that were in memory before.
bool start_front(pass_state &p, bool fetched) REQUIRES(p.lock, p.head_role, p.asker_role)
{
    if (!fetched)
        return true;
    const std::int64_t all = all_bytes(p);
    const std::int64_t room = memory_room();
    const bool limited = room >= 0 && room < all;
    if (!fetch_start(&p.front, *p.job, room))
        return false;
    p.fetched = true;
    p.piece = p.front.piece;
    p.settled = p.front.settled;
    p.beyond = p.front.beyond;
    p.probing = p.front.probing;
    p.known_cache = !p.probing && resident_bytes(p.job->fd, 0, 1) >= 0;
    // A front that waits for its reads gains nothing from several pieces
    // in hand (they are there for the Linux front's queries of the page
    // cache, which run side by side), and each thread in line would be
    // woken at every step of the front.
    p.one_piece = p.front.ops->traits.one_in_hand;
    p.reads_all = p.front.ops->traits.reads_all;
    const front_distance d = distance_for(
        {p.window * p.unit_bytes, p.unit_bytes, p.beyond, room, room >= 0 ? room : memory_free(), all});
    // Which chunks the pass brings in itself, where it can tell: under a
    // limit, looked at now; else once a unit is found partly gone.
    const std::int64_t chunks = (all + drop_align - 1) / drop_align;
    if (p.known_cache)
        p.ours = static_cast<std::uint8_t *>(std::calloc(static_cast<std::size_t>(chunks), 1));
    p.cooling = p.ours != nullptr;
    if (limited) {
        if (!p.ours || p.front.advice_refused) {
            fetch_stop(&p.front);
            p.fetched = false;
            return false;
        }
        p.giving_back = true;
    }
    p.ahead = d.start;
    p.ahead_most = d.most;
    p.in_group = room >= 0;
    return true;
}

// Runs the pass on up to threads of the workers, the calling thread among
// them; returns how many had a descriptor (to be given back).
//
// Each new thread starts on a CPU of its own, other than this one's: left
// to itself, the scheduler kept a new thread on its parent's CPU for a
// while, so that on two CPUs the two threads took turns on one
// (doc/design.md, "The pass").  Once placed, the thread may go to any CPU of the process's again,
// so that it never waits for the one it was placed on while another is
// free.
//
// Every thread's descriptor is had before any reading starts: on some file
// systems an open drops what the file has in the cache.  A thread that can
// have none is not started.
int run_workers(pass_state &p, worker *workers, int threads)
{
    int readers = 0;
    while (readers < threads && (workers[readers].fd = thread_descriptor(p.job->fd)) >= 0)
        ++readers;
    cpu_list cpus;
    const bool have_cpus = process_cpus(&cpus) && cpu_count(cpus) > 1;
    const int here = current_cpu();
    // All the stacks at once, before any thread runs: through an overlay,
    // warm 1 GiB written by the tool's user, each thread that mapped its
    // own stack as it started held up the threads asking mincore, 166 to
    // 413 times a run (doc/design.md, "The pass").
    thread_stacks stacks;
    thread_stacks_make(&stacks, readers - 1, thread_stack);
    int started = readers > 0 ? 1 : 0;
    for (; started < readers; ++started) {
        worker &w = workers[started];
        const int cpu = have_cpus ? placement_cpu(cpus, here, started - 1) : -1;
        if (!start_thread(&w.thread, work, &w, thread_stack, thread_stack_at(stacks, started - 1), cpu, cpus))
            break;
    }
    if (readers > 0)
        work(&workers[0]);
    for (int i = 1; i < started; ++i)
        pthread_join(workers[i].thread, nullptr);
    thread_stacks_free(&stacks);
    return readers;
}

}  // namespace

pass_outcome pass_copies(const pass_job &job, std::int64_t blocks, int threads, bool fetched,
                         std::uint32_t crc)
{
    pass_outcome none = {crc, 0, false, false};
    if (blocks <= 0)
        return none;
    pass_state p{};
    p.job = &job;
    p.blocks = blocks;
    p.units = (blocks + unit_blocks - 1) / unit_blocks;
    p.unit_bytes = unit_blocks * job.block_size;
    if (threads > max_threads)
        threads = max_threads;
    if (threads > p.units)
        threads = static_cast<int>(p.units);
    if (threads < 1)
        threads = 1;

    // No buffer at all leaves the file to the serial way, which needs a
    // single one.
    worker workers[max_threads];
    const int buffers = take_buffers(p, workers, threads);
    p.window = static_cast<std::int64_t>(window_per_thread) * buffers;
    p.slots = buffers ? static_cast<unit_slot *>(std::malloc(sizeof(unit_slot) * p.window)) : nullptr;
    p.batch = buffers ? static_cast<unit_slot *>(std::malloc(sizeof(unit_slot) * p.window)) : nullptr;
    if (!p.slots || !p.batch) {
        for (int i = 0; i < buffers; ++i)
            std::free(workers[i].allocated);
        std::free(p.slots);
        std::free(p.batch);
        return none;
    }
    alone(p);
    for (std::int64_t i = 0; i < p.window; ++i)
        p.slots[i].unit = -1;
    p.crc = crc;
    const bool started = start_front(p, fetched);
    not_alone(p);
    if (!started) {
        // Nothing taken: the serial way reads the whole file.
        for (int i = 0; i < buffers; ++i)
            std::free(workers[i].allocated);
        std::free(p.ours);
        std::free(p.slots);
        std::free(p.batch);
        return none;
    }
    mutex_init(p.lock);
    pthread_cond_init(&p.room, nullptr);
    pthread_cond_init(&p.passed, nullptr);
    const int readers = run_workers(p, workers, buffers);
    alone(p);
    // The serial way reads on with no more than the device's window ahead.
    if (p.cramped)
        fetch_narrow_reader(job.fd);
    if (p.fetched)
        fetch_stop(&p.front);
    const pass_outcome taken = {p.crc, p.done, p.failed, p.refused};
    not_alone(p);
    pthread_cond_destroy(&p.room);
    pthread_cond_destroy(&p.passed);
    mutex_destroy(p.lock);
    for (int i = 0; i < buffers; ++i) {
        if (i < readers)
            thread_descriptor_close(job.fd, workers[i].fd);
        std::free(workers[i].allocated);
    }
    std::free(p.ours);
    std::free(p.batch);
    std::free(p.slots);
    return taken;
}
