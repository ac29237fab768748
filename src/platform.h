// platform.h - the few calls that differ between POSIX and Windows: the
// status and opening of a named file, the status of an open one, the page
// size.  Names are UTF-8 text everywhere in the tool; on Windows they are
// turned into UTF-16 here, at the edge, and the command line arrives as
// UTF-16 and is turned into UTF-8 once (windows_arguments).
#ifndef FILECRC_PLATFORM_H
#define FILECRC_PLATFORM_H

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
using file_status = struct _stat64;
#else
using file_status = struct stat;
#endif

// 0 and the status of the file at path, or -1.
int path_status(const char *path, file_status *status);
// A descriptor for reading the file at path, or -1; flags as open takes them.
int path_open(const char *path, int flags);
// 0 and the status of the open descriptor fd, or -1.
int descriptor_status(int fd, file_status *status);
// The size of a page of memory, for aligning read buffers.
std::size_t page_size();
// The first page boundary in block, which must be at least page_size() - 1
// bytes longer than what is to fit after that boundary.  The kernel copies
// several times slower into a buffer that lies a few bytes past the page
// cache's alignment.
unsigned char *page_aligned(void *block);

#ifdef _WIN32
// The UTF-16 command line as UTF-8 words, in blocks of their own; and
// standard error and output set to show UTF-8 where they are a console.
// path_status and path_open given one of these words use the UTF-16 it
// came from, exactly as received.
char **windows_arguments(int argc, wchar_t *wargv[]);
#endif

#endif
