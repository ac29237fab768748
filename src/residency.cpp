// residency.cpp - see residency.h; Linux.
//
// Linux 6.5 and later answer with cachestat, which counts the cached pages
// of a range of a file without touching it.  Older kernels answer through a
// mapping of the span and mincore; the mapping reads nothing, and nothing
// here ever touches the mapped memory, so a page past the end of the file
// cannot fault.
#include "residency.h"
#include "hooks.h"

#include "platform.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <initializer_list>

// cachestat came after the C library's headers here; its number is the same
// in every architecture's table that follows the common numbering.
#if defined(__linux__) && !defined(__NR_cachestat)
#if defined(__x86_64__) && defined(__ILP32__)
#define __NR_cachestat (0x40000000 + 451)
#elif defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) ||       \
    defined(__s390__) || defined(__powerpc__) || defined(__riscv) || defined(__loongarch__) ||    \
    defined(__sparc__) || defined(__hppa__) || defined(__m68k__)
#define __NR_cachestat 451
#elif defined(__alpha__)
#define __NR_cachestat 561
#elif defined(__mips__) && _MIPS_SIM == _ABIO32
#define __NR_cachestat 4451
#elif defined(__mips__) && _MIPS_SIM == _ABI64
#define __NR_cachestat 5451
#elif defined(__mips__) && _MIPS_SIM == _ABIN32
#define __NR_cachestat 6451
#endif
#endif

namespace {

// The kernel's structures for cachestat (linux/mman.h from 6.5).
struct cachestat_range {
    std::uint64_t off;
    std::uint64_t len;
};
struct cachestat_counts {
    std::uint64_t nr_cache;
    std::uint64_t nr_evicted_unused[4];  // dirty, writeback, evicted, recently evicted
};

// The span cut to the file, and the pages it touches.
struct span {
    std::int64_t begin, end;  // bytes, end > begin
    std::int64_t page;        // the page size
    std::int64_t first;       // the pages, first to first + pages - 1
    std::int64_t pages;
};

// Bytes of the span that lie in page p.
std::int64_t bytes_in(const span &s, std::int64_t p)
{
    const std::int64_t from = p * s.page, to = from + s.page;
    return (to < s.end ? to : s.end) - (from > s.begin ? from : s.begin);
}

// 1 and the span cut to fd's file (whose status st receives); 0 where
// nothing of it lies in the file; -1 (errno set) where the file's status
// cannot be had or the span is invalid.
int cut(int fd, std::int64_t offset, std::int64_t length, span *s, struct stat *st)
{
    if (offset < 0 || length < 0) {
        errno = EINVAL;
        return -1;
    }
    if (fstat(fd, st) != 0)
        return -1;
    const std::int64_t size = st->st_size;
    if (length == 0 || offset >= size)
        return 0;
    s->page = static_cast<std::int64_t>(page_size());
    s->begin = offset;
    s->end = offset + (length < size - offset ? length : size - offset);
    s->first = s->begin / s->page;
    s->pages = (s->end - 1) / s->page - s->first + 1;
    return 1;
}

// Cached pages among pages first to first + count - 1, or -1 (errno set).
std::int64_t cachestat_pages(int fd, const span &s, std::int64_t first, std::int64_t count)
{
#ifdef __NR_cachestat
    cachestat_range range = {static_cast<std::uint64_t>(first * s.page),
                             static_cast<std::uint64_t>(count * s.page)};
    cachestat_counts counts = {};
    if (syscall(__NR_cachestat, fd, &range, &counts, 0u) != 0)
        return -1;
    return static_cast<std::int64_t>(counts.nr_cache);
#else
    (void)fd, (void)s, (void)first, (void)count;
    errno = ENOSYS;
    return -1;
#endif
}

std::int64_t cachestat_bytes(int fd, const span &s)
{
    const std::int64_t cached = cachestat_pages(fd, s, s.first, s.pages);
    if (cached <= 0 || cached == s.pages)
        return cached < 0 ? residency_unknown : cached == 0 ? 0 : s.end - s.begin;
    // Some but not all: the first and the last page may lie partly outside
    // the span, and only those two can count less than a whole page.
    std::int64_t bytes = cached * s.page;
    const std::int64_t last = s.first + s.pages - 1;
    for (const std::int64_t p : {s.first, last}) {
        const std::int64_t one = cachestat_pages(fd, s, p, 1);
        if (one < 0)
            return residency_unknown;
        if (one == 1)
            bytes -= s.page - bytes_in(s, p);
    }
    return bytes;
}

// mincore looks at a mapping of so many pages at a time, at most 4 MiB so
// that a 32-bit process always finds the room.
constexpr std::int64_t window_pages = 1024;
constexpr std::int64_t window_bytes = std::int64_t{4} << 20;

// A mapping of one file held for many questions (residency_hold): set
// before the threads that ask start, cleared after they end.
int held_fd = -1;
unsigned char *held_map = nullptr;
std::int64_t held_length = 0;

// Walks the span's pages through mappings.  The bytes counted, or -1
// (errno set).
std::int64_t mincore_walk(int fd, const span &s)
{
    unsigned char resident[window_pages];
    const std::int64_t most = window_bytes / s.page < window_pages ? window_bytes / s.page : window_pages;
    const std::int64_t step = most > 0 ? most : 1;
    const bool held = fd == held_fd && (s.first + s.pages) * s.page <= held_length;
    std::int64_t bytes = 0;
    for (std::int64_t p = s.first, left = s.pages; left > 0;) {
        const std::int64_t n = left < step ? left : step;
        const auto length = static_cast<std::size_t>(n * s.page);
        // The mapping starts on a page boundary of the file, as mmap needs.
        void *map = held ? held_map + p * s.page
                         : mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(p * s.page));
        if (map == MAP_FAILED)
            return residency_unknown;
        const int r = mincore(map, length, resident);
        const int saved = errno;
        if (!held)
            munmap(map, length);
        if (r != 0) {
            errno = saved;
            return residency_unknown;
        }
        for (std::int64_t i = 0; i < n; ++i) {
            if (resident[i] & 1)
                bytes += bytes_in(s, p + i);
        }
        p += n;
        left -= n;
    }
    return bytes;
}

// Whether this process's root is the system's: the initial user
// namespace maps every user id onto itself.  Root in a namespace of its own
// (a rootless container) owns nothing outside it.  Unknown (no /proc): not.
bool root_of_the_system()
{
    static std::atomic<int> known{0};  // 0 not asked, 1 yes, 2 no
    int k = known.load(std::memory_order_relaxed);
    if (k == 0) {
        k = 2;
        const int fd = open("/proc/self/uid_map", O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char text[128];
            const ssize_t n = read(fd, text, sizeof text - 1);
            close(fd);
            unsigned long inside = 1, outside = 1, count = 0;
            char more = 0;
            if (n > 0) {
                text[n] = '\0';
                if (std::sscanf(text, "%lu %lu %lu %c", &inside, &outside, &count, &more) == 3 &&
                    inside == 0 && outside == 0 && count == 4294967295ul)
                    k = 1;
            }
        }
        known.store(k, std::memory_order_relaxed);
    }
    return k == 1;
}

// Whether mincore tells the truth about fd's file.  The kernel shows the
// page cache of a file only to its owner, to those who may write it (Linux
// 5.0 on) and to the system's root; to anyone else mincore says every page
// is resident, and cachestat refuses with EPERM.
bool mincore_tells(int fd, const struct stat &st)
{
    return st.st_uid == geteuid() || (geteuid() == 0 && root_of_the_system()) ||
           descriptor_writable(fd);
}

std::int64_t answer(residency_way way, int fd, std::int64_t offset, std::int64_t length)
{
    span s;
    struct stat st;
    const int r = cut(fd, offset, length, &s, &st);
    if (r <= 0)
        return r == 0 ? 0 : residency_unknown;
    if (way == residency_way::mincore) {
        if (!mincore_tells(fd, st)) {
            errno = EPERM;
            return residency_unknown;
        }
        return mincore_walk(fd, s);
    }
    return cachestat_bytes(fd, s);
}

// 0 until the first answer, then the way that works here: 1 cachestat,
// 2 mincore.
std::atomic<int> chosen{0};

// The held file's own way (residency_hold): 0 as for any file, 2 mincore,
// 3 none (the kernel's answers for it were seen to be wrong); -1 where no
// file is held.  Set before the threads that ask start.  Known for the held
// file, the overlay is not asked again at each question: on FUSE or a
// network share each fstatfs is a round trip to the server, one a piece
// (doc/measurements.md, the SSD model).
int held_way = -1;
// The held file, by the descriptor it was held through (the pass asks
// through that one: no fstat a question) and by what it is.
int held_descriptor = -1;
dev_t held_dev = 0;
ino_t held_ino = 0;

// overlayfs: a file of an overlay mount (a container's root) has the pages
// of the file beneath it; cachestat counts the overlay's own mapping, which
// holds none, while a mapping of the file maps the pages beneath.
bool on_overlay(int fd)
{
    struct statfs fs;
    return fstatfs(fd, &fs) == 0 && static_cast<unsigned long>(fs.f_type) == 0x794c7630ul;
}

std::int64_t answer_chosen(int fd, std::int64_t offset, std::int64_t length)
{
    if (chosen.load(std::memory_order_relaxed) != 2) {
        const std::int64_t got = answer(residency_way::cachestat, fd, offset, length);
        if (got >= 0) {
            chosen.store(1, std::memory_order_relaxed);
            return got;
        }
        // No cachestat in this kernel: mincore from now on.  A refusal to
        // show this file's pages holds for mincore too, which would say
        // they are all resident; any other refusal is this file's alone
        // (hugetlbfs) and mincore may answer.
        if (errno == ENOSYS)
            chosen.store(2, std::memory_order_relaxed);
        else if (errno == EPERM || errno == EBADF || errno == EINVAL)
            return residency_unknown;
    }
    return answer(residency_way::mincore, fd, offset, length);
}

// The way for fd's file: 0 as for any file, 2 mincore, 3 none.
int way_for(int fd)
{
    if (held_way >= 0 && fd == held_descriptor)
        return held_way;
    struct stat st;
    if (held_way >= 0 && fstat(fd, &st) == 0 && st.st_dev == held_dev && st.st_ino == held_ino)
        return held_way;
    return on_overlay(fd) ? 2 : 0;
}

std::int64_t answer_any(int fd, std::int64_t offset, std::int64_t length)
{
    switch (way_for(fd)) {
    case 2: return answer(residency_way::mincore, fd, offset, length);
    case 3: errno = EPERM; return residency_unknown;
    default: return answer_chosen(fd, offset, length);
    }
}

// The number in a sysfs file of one decimal number, or -1.
std::int64_t sysfs_number(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char text[32];
    const ssize_t n = read(fd, text, sizeof text);
    close(fd);
    std::int64_t value = 0;
    ssize_t i = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9' && value < (std::int64_t{1} << 40); ++i)
        value = value * 10 + (text[i] - '0');
    return i > 0 && (i == n || text[i] == '\n') ? value : -1;
}

}  // namespace

std::int64_t resident_bytes(int fd, std::int64_t offset, std::int64_t length)
{
    return answer_any(fd, offset, length);
}

void residency_use(residency_way way)
{
    chosen.store(way == residency_way::mincore ? 2 : 0, std::memory_order_relaxed);
}

void residency_hold(int fd)
{
    residency_release();
    struct stat st;
    if (fstat(fd, &st) != 0)
        return;
    const auto page = static_cast<std::int64_t>(page_size());
    // A read that must not wait checks the first page's answer: where the
    // kernel says the page is there and the read would wait for it (a
    // mincore that says every page is there), the other way is tried, and
    // where that says so too nothing is believed.  A miss starts the read of
    // the first page, which the pass reads first anyway; on a fast device
    // that read may end before the probe looks, so a page said to be out
    // and found in proves nothing.
    int way = on_overlay(fd) ? 2 : 0;
    const std::int64_t said = way == 2 ? answer(residency_way::mincore, fd, 0, 1) : answer_chosen(fd, 0, 1);
    if (said > 0 && st.st_size > 0) {
        const int probe = resident_probe(fd, 0);
        if (probe == 0) {
            const bool other_tried = way == 2 || chosen.load(std::memory_order_relaxed) == 2;
            const std::int64_t again = other_tried ? residency_unknown : answer(residency_way::mincore, fd, 0, 1);
            way = again == 0 ? 2 : 3;
        }
    }
    held_descriptor = fd;
    held_dev = st.st_dev;
    held_ino = st.st_ino;
    held_way = way;
    // The mapping only where the answers come from mincore: cachestat maps
    // nothing.
    if (way == 3 || (way == 0 && (said < 0 || chosen.load(std::memory_order_relaxed) != 2)))
        return;
    if (st.st_size <= 0 || static_cast<std::uint64_t>(st.st_size) > SIZE_MAX / 2)
        return;
    const std::int64_t length = (st.st_size + page - 1) / page * page;
    void *map = mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return;  // a 32-bit process and a large file: a mapping per question
    held_fd = fd;
    held_map = static_cast<unsigned char *>(map);
    held_length = length;
}

void residency_release()
{
    if (held_map)
        munmap(held_map, static_cast<std::size_t>(held_length));
    held_fd = -1;
    held_map = nullptr;
    held_length = 0;
    held_way = -1;
    held_descriptor = -1;
}

std::int64_t resident_bytes_by(residency_way way, int fd, std::int64_t offset, std::int64_t length)
{
    return answer(way, fd, offset, length);
}

int resident_probe(int fd, std::int64_t offset)
{
#ifdef RWF_NOWAIT
    char byte;
    struct iovec one = {&byte, 1};
    for (;;) {
        const ssize_t n = preadv2(fd, &one, 1, static_cast<off_t>(offset), RWF_NOWAIT);
        if (n >= 0)
            return 1;  // past the end too: nothing to wait for
        if (errno == EAGAIN)
            return 0;
        if (errno != EINTR)
            return static_cast<int>(residency_unknown);
    }
#else
    (void)fd, (void)offset;
    return static_cast<int>(residency_unknown);
#endif
}

namespace {

// The read-ahead window of the backing device numbered maj:min, or -1.
std::int64_t device_window(unsigned maj, unsigned min)
{
    // A whole disk, a FUSE or network mount: a backing device of its own
    // number.  A partition shares its disk's, which sysfs shows one folder up.
    const char *const forms[] = {"/sys/class/bdi/%u:%u/read_ahead_kb",
                                 "/sys/dev/block/%u:%u/queue/read_ahead_kb",
                                 "/sys/dev/block/%u:%u/../queue/read_ahead_kb"};
    for (const char *form : forms) {
        char path[96];
        std::snprintf(path, sizeof path, form, maj, min);
        const std::int64_t kb = sysfs_number(path);
        if (kb >= 0)
            return kb * 1024;
    }
    return -1;
}

// Undoes mountinfo's escapes (\040 for a space, and so on), in place.
void unescape_octal(char *s)
{
    char *out = s;
    for (; *s; ++out) {
        if (s[0] == '\\' && s[1] >= '0' && s[1] <= '3' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' &&
            s[3] <= '7') {
            *out = static_cast<char>((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
            s += 4;
        } else {
            *out = *s++;
        }
    }
    *out = '\0';
}

// The device that holds the layers of the overlay mount numbered dev, where
// they all lie on one: an overlay file's pages and reads are those of the
// file beneath it in one of the layers.  false where that cannot be learnt
// (no /proc, layers out of this mount namespace's sight, layers on several
// devices).
bool device_beneath(dev_t dev, unsigned *maj, unsigned *min)
{
    std::FILE *info = std::fopen("/proc/self/mountinfo", "re");
    if (!info)
        return false;
    char *line = nullptr;
    std::size_t size = 0;
    bool found = false, one = true;
    dev_t layers = 0;
    char number[32];
    std::snprintf(number, sizeof number, " %u:%u ", major(dev), minor(dev));
    while (!found && getline(&line, &size, info) > 0) {
        // "id parent maj:min root point options - overlay source super-options"
        char *options = std::strstr(line, " - overlay ");
        if (!std::strstr(line, number) || !options || std::strstr(line, number) > options)
            continue;
        found = true;
        options = std::strchr(options + 11, ' ');
        if (!options)
            break;
        ++options;
        options[std::strcspn(options, " \n")] = '\0';
        // lowerdir=a:b,upperdir=c,workdir=d (and lowerdir+=, datadir+=):
        // every folder named must lie on one device.
        for (char *word = std::strtok(options, ","); word && one; word = std::strtok(nullptr, ",")) {
            char *value = std::strchr(word, '=');
            if (!value || (std::strncmp(word, "lowerdir", 8) && std::strncmp(word, "upperdir", 8) &&
                           std::strncmp(word, "datadir", 7)))
                continue;
            ++value;
            for (char *dir = value; dir && *dir && one;) {
                char *colon = std::strchr(dir, ':');
                if (colon)
                    *colon = '\0';
                unescape_octal(dir);
                struct stat st;
                if (stat(dir, &st) != 0 || (layers != 0 && st.st_dev != layers))
                    one = false;
                layers = st.st_dev;
                dir = colon ? colon + 1 : nullptr;
            }
        }
    }
    std::free(line);
    std::fclose(info);
    if (!found || !one || layers == 0)
        return false;
    *maj = major(layers);
    *min = minor(layers);
    return true;
}

}  // namespace

std::int64_t read_ahead_bytes(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    const std::int64_t window = device_window(major(st.st_dev), minor(st.st_dev));
    unsigned maj = 0, min = 0;
    if (window < 0 && on_overlay(fd) && device_beneath(st.st_dev, &maj, &min))
        return device_window(maj, min);
    return window;
}
