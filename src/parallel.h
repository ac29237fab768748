// parallel.h - the checksum pass over the whole blocks of a large regular
// file, on several threads at once.
//
// The file is cut into units of whole blocks; each thread reads units with
// pread into a buffer of its own and computes each unit's CRC from 0; the
// units' CRCs are joined strictly in file order (crc_shift.cpp).  The
// caller learns of every block in file order, as a sequential reader would,
// and the value that comes back is the one the sequential pass computes over
// the same blocks.
#ifndef FILECRC_PARALLEL_H
#define FILECRC_PARALLEL_H

#include <cstdint>

// What a parallel pass took from the file.
struct parallel_outcome {
    std::uint32_t crc;  // the running value after the blocks taken
    std::int64_t done;  // bytes taken from the start of the file, whole blocks only
    bool failed;        // a read failed; done stops at the block before it
    bool refused;       // the file cannot be read at an offset; nothing was taken
};

// Called once for each block taken, in file order and from one thread at a
// time; count is the number of bytes taken so far.
using block_taken_fn = void (*)(std::int64_t count, void *context);

// How many threads pay for a file of length bytes on the CPUs this process
// may run on; 1 means the sequential pass.
int parallel_threads(std::int64_t length);

// Takes blocks of block_size bytes from the start of fd with up to threads
// threads, the calling one among them, carrying crc (the 16-bit CRC when
// shortcrc) over them.  It stops early, without an error, at the start of a
// block in which the file ends (the file was cut meanwhile): the caller reads
// on from done as a sequential reader would.  A thread that cannot be
// started, or whose buffer cannot be had, means fewer threads, never another
// result; with no buffer at all nothing is taken.
parallel_outcome parallel_pass(int fd, std::int64_t blocks, std::int32_t block_size, int threads,
                               bool shortcrc, std::uint32_t crc, block_taken_fn taken,
                               void *context);

#ifndef _WIN32
#include <sched.h>
// The CPU the index-th new thread starts on: the CPUs of cpus other than
// here, in turn; -1 where there is no other.
int placement_cpu(const cpu_set_t &cpus, int here, int index);
#endif

#endif
