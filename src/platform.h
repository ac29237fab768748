// platform.h - the few calls that differ between POSIX and Windows: the
// status and opening of a named file, the status of an open one, the page
// size; and for the threads of the checksum pass, reads at an offset, the
// CPUs the process may use, starting a thread on one of them, a clock.  Names are UTF-8 text everywhere in the tool; on Windows they are
// turned into UTF-16 here, at the edge, and the command line arrives as
// UTF-16 and is turned into UTF-8 once (windows_arguments).
#ifndef FILECRC_PLATFORM_H
#define FILECRC_PLATFORM_H

#include <pthread.h>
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
// slower into a buffer that lies a few bytes past the page cache's
// alignment (doc/design.md, "The pass").
unsigned char *page_aligned(void *block);

// A set of CPU numbers, 64 to a word: what the process may run on.
constexpr int cpu_limit = 1024;
struct cpu_list {
    std::uint64_t words[cpu_limit / 64];
};
void cpu_add(cpu_list *cpus, int cpu);
bool cpu_in(const cpu_list &cpus, int cpu);
int cpu_count(const cpu_list &cpus);
// The CPUs this process may run on (Linux: its affinity, so taskset counts;
// Windows: the process's affinity mask, so start /affinity and job objects
// count); false where that cannot be asked.
bool process_cpus(cpu_list *cpus);
// The CPUs the system has online, at least 1.
int cpus_online();
// The CPU the calling thread runs on, or -1.
int current_cpu();

// Stacks for count threads of size bytes each, made at once before any of
// them starts, each with a guard page below it: where a thread's start maps
// its own stack, it waits for every thread already running that holds the
// process's mappings for reading (mincore), and those that ask next wait
// for it (doc/design.md, "The pass").  The system's stacks where none can
// be had (map is then null; Windows has none of its own).
struct thread_stacks {
    void *map;
    std::size_t each;  // a stack and its guard page
    int count;
};
void thread_stacks_make(thread_stacks *stacks, int count, std::size_t size);
// The i-th stack's lowest byte, or null where the system's is to be used.
void *thread_stack_at(const thread_stacks &stacks, int i);
// Only after every thread started on them has ended.
void thread_stacks_free(thread_stacks *stacks);

// Starts body(arg) on a new thread with a stack of stack bytes: at memory,
// from thread_stack_at, or where that is null one the system makes.  Where
// cpu is not -1 the thread starts on that CPU and is then free to run on
// any of cpus.  False where no thread could be started.
bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, std::size_t stack, void *memory,
                  int cpu, const cpu_list &cpus);

// Up to size bytes of fd's file from offset on, into buffer: the bytes
// read, 0 at the end of the file, -1 with errno set.  A descriptor that
// several threads read at once must come from thread_descriptor, one for
// each thread; on Windows the call moves the descriptor's file offset to the
// end of what it read, on POSIX systems it leaves it alone.
std::int64_t read_at(int fd, void *buffer, std::size_t size, std::int64_t offset);
// The same, read on to size bytes or the end of the file, reads that are
// interrupted tried again: the bytes read, or -1 with errno set where a read
// fails (*got, where given, then holds the bytes read before it).
std::int64_t read_full_at(int fd, void *buffer, std::size_t size, std::int64_t offset,
                          std::int64_t *got = nullptr);
// A descriptor of fd's file for one thread's read_at calls while other
// threads read theirs, or -1 where none can be had: fd itself where reads at
// an offset on one descriptor run side by side (POSIX), else one of its own
// (Windows).  thread_descriptor_close(fd, own) gives it back.
int thread_descriptor(int fd);
void thread_descriptor_close(int fd, int own);
// A descriptor of fd's file with a position (and, on Linux, a read-ahead
// state) of its own, or -1 where none can be had (Linux without /proc);
// sequential: marked for reading in order where the system takes that at
// the open (Windows).
int descriptor_reopen(int fd, bool sequential);
// Whether this process may write fd's file (whatever fd was opened for).
bool descriptor_writable(int fd);

// Bytes of memory free now (not counting what caches hold), or -1.
std::int64_t memory_free();

// Writes text, UTF-8, to standard error: on a Windows console as the
// characters it means (the C runtime there hands a console the bytes one
// by one, each taken for a character of the console's code page).
void message_write(const char *text);

#ifdef _WIN32
// The UTF-16 command line as UTF-8 words, in blocks of their own; and
// standard error and output set to show UTF-8 where they are a console.
// path_status and path_open given one of these words use the UTF-16 it
// came from, exactly as received.
char **windows_arguments(int argc, wchar_t *wargv[]);
#endif

#endif
