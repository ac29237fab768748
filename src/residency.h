// residency.h - which part of a span of an open file is in the page cache,
// and how far the kernel reads ahead on the device the file lives on.  The
// front of the fetched copies asks for each piece whether it can be copied
// out of memory on every core or must come from the device in file order.
//
// Spans are in bytes and are cut to the file's size at the call: bytes past
// the end are never resident.  A page counts with the part of it that lies
// in the span, so a span that starts or ends inside a page counts that
// page's bytes in the span only.  The answers are a snapshot: pages may be
// read in or evicted right after.  cachestat also counts pages whose read
// is still under way (a POSIX_FADV_WILLNEED returns before its reads end):
// reading them issues no new I/O but may wait; mincore counts only pages
// already read.
#ifndef FILECRC_RESIDENCY_H
#define FILECRC_RESIDENCY_H

#include <cstdint>

// What the answers below give where the system cannot tell (Windows, a file
// that cannot be mapped, a kernel that refuses to say).
constexpr std::int64_t residency_unknown = -1;

// Bytes of [offset, offset + length) in resident pages, or residency_unknown.
std::int64_t resident_bytes(int fd, std::int64_t offset, std::int64_t length);

// Whether the page at offset can be read now without waiting for the
// device: 1 yes, 0 no, residency_unknown where the system cannot say.  It
// asks by reading a byte of it that must not wait (RWF_NOWAIT), which
// works on any file one may read, whoever owns it; but where the page is
// not there, the kernel starts reading it in, so ask in the order the file
// is to be read.
int resident_probe(int fd, std::int64_t offset);

// The read-ahead window of the device that holds fd's file, in bytes, or -1
// where it has none that the system shows (tmpfs, overlay, Windows).
std::int64_t read_ahead_bytes(int fd);


// Where the answers come from mincore, holds one mapping of fd's file for
// the questions that follow, instead of a mapping made and unmade for each:
// unmapping stops every thread of the process for a moment, and one
// mapping at a time held all the threads that asked in turn.  Nothing
// where cachestat answers, or where the file does not fit the address
// space.  Called before the threads that ask start; released after they end.
void residency_hold(int fd);
void residency_release();

#endif
