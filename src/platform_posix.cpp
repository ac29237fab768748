// platform_posix.cpp - platform.h on POSIX systems: the C library's calls
// as they are, the CPUs from the affinity mask (so taskset counts).
#include "platform.h"

#include <fcntl.h>

#include <cstdint>
#include <cstdio>

// Answers the questions of platform.h with system calls, for the checksum pass above all. Stacks
// are mapped in one block by thread_stacks_make, handed out by thread_stack_at, used by
// start_thread and unmapped together by thread_stacks_free. Descriptors are reopened and tested
// through their names in /proc.
[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <sched.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

int path_status(const char *path, file_status *status)
{
    return stat(path, status);
}

int path_open(const char *path, int flags)
{
    return open(path, flags);
}

int descriptor_status(int fd, file_status *status)
{
    return fstat(fd, status);
}

std::size_t page_size()
{
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

std::int64_t memory_free()
{
#ifdef _SC_AVPHYS_PAGES
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    // A count of 0 gives -1 too, as unknown.
    return pages > 0 ? static_cast<std::int64_t>(pages) * static_cast<std::int64_t>(page_size()) : -1;
#else
    return -1;
#endif
}

bool process_cpus(cpu_list *cpus)
{
    *cpus = {};
    cpu_set_t set;
    CPU_ZERO(&set);
    // This fails where the kernel's CPU mask is larger than the set; the caller's list is then
    // already empty.
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return false;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpu < cpu_limit; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpu_add(cpus, cpu);
    return cpu_count(*cpus) > 0;
}

int cpus_online()
{
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n < cpu_limit ? n : cpu_limit) : 1;
}

int current_cpu()
{
    return sched_getcpu();
}

void thread_stacks_make(thread_stacks *stacks, int count, std::size_t size)
{
    *stacks = {nullptr, 0, 0};
    const std::size_t page = page_size();
    // The size rounded up to whole pages, plus the guard page: with 4096-byte pages, 10000 bytes
    // become 12288 + 4096 = 16384.
    const std::size_t each = (size + page - 1) / page * page + page;
    // Dividing tests whether each * count would overflow without computing it.
    if (count < 1 || each > SIZE_MAX / static_cast<std::size_t>(count))
        return;
    const std::size_t length = each * static_cast<std::size_t>(count);
    void *map = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return;
    for (int i = 0; i < count; ++i) {
        // A stack grows down, so the guard is the lowest page of its slot: an overrun faults there
        // before it reaches the slot below.
        if (mprotect(static_cast<char *>(map) + each * static_cast<std::size_t>(i), page, PROT_NONE) != 0) {
            munmap(map, length);
            return;
        }
    }
    *stacks = {map, each, count};
}

void *thread_stack_at(const thread_stacks &stacks, int i)
{
    if (!stacks.map || i < 0 || i >= stacks.count)
        return nullptr;
    return static_cast<char *>(stacks.map) + stacks.each * static_cast<std::size_t>(i) + page_size();
}

void thread_stacks_free(thread_stacks *stacks)
{
    if (stacks->map)
        munmap(stacks->map, stacks->each * static_cast<std::size_t>(stacks->count));
    *stacks = {nullptr, 0, 0};
}

bool start_thread(pthread_t *thread, void *(*body)(void *), void *arg, std::size_t stack, void *memory,
                  int cpu, const cpu_list &cpus)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Where the given memory is refused, the thread still gets a system stack of the same size.
    if (!memory || pthread_attr_setstack(&attr, memory, stack) != 0)
        pthread_attr_setstacksize(&attr, stack);
    bool placed = false;
    if (cpu >= 0 && cpu < CPU_SETSIZE) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        // Set in the attributes, the affinity holds from the thread's first instruction; a refusal
        // only means it starts wherever the scheduler puts it.
        placed = pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0;
    }
    const bool ok = pthread_create(thread, &attr, body, arg) == 0;
    pthread_attr_destroy(&attr);
    // A placed thread would stay on its one CPU, so its mask is widened once it exists. One not
    // placed inherits the creator's mask and needs nothing.
    if (ok && placed) {
        cpu_set_t all;
        CPU_ZERO(&all);
        for (int c = 0; c < CPU_SETSIZE && c < cpu_limit; ++c)
            if (cpu_in(cpus, c))
                CPU_SET(c, &all);
        pthread_setaffinity_np(*thread, sizeof all, &all);
    }
    return ok;
}

std::int64_t read_at(int fd, void *buffer, std::size_t size, std::int64_t offset)
{
    return pread(fd, buffer, size, static_cast<off_t>(offset));
}

// Through /proc, which names every open descriptor: a new open file
// description, with a file offset and a read-ahead state of its own.
int descriptor_reopen(int fd, bool)
{
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    return open(name, O_RDONLY | O_CLOEXEC);
}

bool descriptor_writable(int fd)
{
    char name[40];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    // AT_EACCESS tests the effective user and group, which an open for writing would use, where
    // the default tests the real ones.
    return faccessat(AT_FDCWD, name, W_OK, AT_EACCESS) == 0;
}

int thread_descriptor(int fd)
{
    // Sharing works because pread takes its offset as an argument and leaves the descriptor's own
    // alone; so closing has nothing to do.
    return fd;
}

void thread_descriptor_close(int, int)
{
}

void message_write(const char *text)
{
    std::fputs(text, stderr);
}
