// grouplimits.cpp - memory_room and cpu_quota on Linux, from the control
// groups' files.
//
// /proc/self/cgroup names this process's group in each hierarchy: "0::PATH"
// for the unified one (cgroup v2), "N:memory[,...]:PATH" for a v1 memory
// hierarchy.  /proc/self/mountinfo says where each hierarchy is mounted
// and which of its groups the mount shows at its root (a container usually
// sees its own group there, under a path of the host's).  The group's
// folder is the mount point followed by PATH less that root; its limits and
// those of every folder above it up to the mount point all hold.
#include "grouplimits.h"
#include "hooks.h"

#include "platform.h"

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t path_most = 4096;
// v1 writes "no limit" as the largest multiple of the page size below 2^63.
constexpr std::int64_t limit_none_from = std::int64_t{1} << 62;

// The whole of a small file, NUL-terminated, in a block of its own; null
// where it cannot be read.
char *read_text(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::size_t size = 4096, used = 0;
    char *text = static_cast<char *>(std::malloc(size));
    for (; text;) {
        if (used + 1 >= size) {
            char *more = size < (std::size_t{64} << 20) ? static_cast<char *>(std::realloc(text, 2 * size)) : nullptr;
            if (!more) {
                std::free(text);
                text = nullptr;
                break;
            }
            text = more;
            size *= 2;
        }
        const std::size_t want = size - used - 1;
        const std::int64_t n = read_full_at(fd, text + used, want, static_cast<std::int64_t>(used));
        if (n < 0) {
            std::free(text);
            text = nullptr;
            break;
        }
        used += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < want) {
            text[used] = '\0';
            break;
        }
    }
    close(fd);
    return text;
}

// A file's number (decimal, optionally followed by a line feed); -1 for
// "max" or a v1 "no limit", or where there is no such file or number.
std::int64_t read_number(const char *folder, const char *name)
{
    char path[path_most + 64];
    if (std::snprintf(path, sizeof path, "%s/%s", folder, name) >= static_cast<int>(sizeof path))
        return -1;
    char *text = read_text(path);
    if (!text)
        return -1;
    std::int64_t value = 0;
    const char *c = text;
    for (; *c >= '0' && *c <= '9' && value < limit_none_from; ++c)
        value = value * 10 + (*c - '0');
    const bool number = c != text && (*c == '\0' || *c == '\n');
    std::free(text);
    return number && value < limit_none_from ? value : -1;
}

// The room one group leaves: its tightest limit less its usage; -1 where it
// sets none.
std::int64_t group_room(const char *folder, bool v2)
{
    std::int64_t limit = read_number(folder, v2 ? "memory.max" : "memory.limit_in_bytes");
    if (v2) {
        // Above memory.high the kernel reclaims from the group and slows it.
        const std::int64_t high = read_number(folder, "memory.high");
        if (high >= 0 && (limit < 0 || high < limit))
            limit = high;
    }
    if (limit < 0)
        return -1;
    const std::int64_t used = read_number(folder, v2 ? "memory.current" : "memory.usage_in_bytes");
    if (used < 0)
        return limit;
    return used < limit ? limit - used : 0;
}

std::int64_t tighter(std::int64_t a, std::int64_t b)
{
    return a < 0 ? b : b < 0 ? a : a < b ? a : b;
}

// The CPUs' worth of time one group may have, in thousandths of a CPU
// (cgroup v2: cpu.max, "QUOTA PERIOD" or "max PERIOD"; v1: cpu.cfs_quota_us
// over cpu.cfs_period_us, -1 for none); -1 where it sets none.
std::int64_t group_cpus(const char *folder, bool v2)
{
    std::int64_t quota = -1, period = -1;
    if (v2) {
        char path[path_most + 16];
        std::snprintf(path, sizeof path, "%s/cpu.max", folder);
        char *text = read_text(path);
        if (!text)
            return -1;
        long long q = 0, t = 0;
        if (std::sscanf(text, "%lld %lld", &q, &t) == 2) {
            quota = q;
            period = t;
        }
        std::free(text);
    } else {
        quota = read_number(folder, "cpu.cfs_quota_us");
        period = read_number(folder, "cpu.cfs_period_us");
    }
    if (quota <= 0 || period <= 0 || quota > (std::int64_t{1} << 40))
        return -1;
    return quota * 1000 / period;
}

using group_fn = std::int64_t (*)(const char *folder, bool v2);

// The tightest limit of folder and every folder above it, up to top
// (a prefix of folder) included.
std::int64_t tightest_up(char *folder, std::size_t top, bool v2, group_fn limit)
{
    std::int64_t room = -1;
    for (;;) {
        room = tighter(room, limit(folder, v2));
        char *slash = std::strrchr(folder, '/');
        if (!slash || static_cast<std::size_t>(slash - folder) < top)
            return room;
        *slash = '\0';
    }
}

// Undoes mountinfo's escapes (\040 for a space, and so on), in place.
void unescape(char *s)
{
    char *out = s;
    for (const char *in = s; *in;) {
        if (in[0] == '\\' && in[1] >= '0' && in[1] <= '3' && in[2] >= '0' && in[2] <= '7' && in[3] >= '0' &&
            in[3] <= '7') {
            *out++ = static_cast<char>((in[1] - '0') * 64 + (in[2] - '0') * 8 + (in[3] - '0'));
            in += 4;
        } else {
            *out++ = *in++;
        }
    }
    *out = '\0';
}

// Whether the comma-separated list holds word.
bool has_word(const char *list, const char *word)
{
    const std::size_t n = std::strlen(word);
    for (const char *c = list; c;) {
        if (std::strncmp(c, word, n) == 0 && (c[n] == ',' || c[n] == '\0'))
            return true;
        c = std::strchr(c, ',');
        if (c)
            ++c;
    }
    return false;
}

// The next line of text, NUL-terminated in place, or null at the end.
char *next_line(char **text)
{
    char *line = *text;
    if (!line || !*line)
        return nullptr;
    char *end = std::strchr(line, '\n');
    if (end) {
        *end = '\0';
        *text = end + 1;
    } else {
        *text = nullptr;
    }
    return line;
}

// The tightest limit of the group path (from /proc/self/cgroup) in every
// mount of its hierarchy that shows it (v2: the cgroup2 mounts; v1: the
// cgroup mounts with the controller).
std::int64_t tightest_in_mounts(const char *root, char *mountinfo, const char *path, bool v2,
                                const char *controller, group_fn limit)
{
    std::int64_t room = -1;
    for (char *rest = mountinfo, *line; (line = next_line(&rest));) {
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER
        char *field[6];
        int n = 0;
        for (char *save = nullptr, *w = strtok_r(line, " ", &save); w && n < 6; w = strtok_r(nullptr, " ", &save)) {
            if (n < 5 || std::strcmp(w, "-") == 0)
                field[n++] = w;
            if (n == 6) {
                char *type = strtok_r(nullptr, " ", &save);
                strtok_r(nullptr, " ", &save);  // the source
                char *super = strtok_r(nullptr, " ", &save);
                if (!type || !super)
                    break;
                const bool fits = v2 ? std::strcmp(type, "cgroup2") == 0
                                     : std::strcmp(type, "cgroup") == 0 && has_word(super, controller);
                if (!fits)
                    break;
                char *mount_root = field[3], *point = field[4];
                unescape(mount_root);
                unescape(point);
                // The group lies in this mount only if under its root.
                std::size_t r = std::strlen(mount_root);
                if (r == 1 && mount_root[0] == '/')
                    r = 0;
                if (std::strncmp(path, mount_root, r) != 0 || (path[r] != '/' && path[r] != '\0'))
                    break;
                char folder[path_most];
                const int length = std::snprintf(folder, sizeof folder, "%s%s%s", root, point, path + r);
                if (length <= 0 || length >= static_cast<int>(sizeof folder))
                    break;
                std::size_t end = static_cast<std::size_t>(length);
                while (end > 1 && folder[end - 1] == '/')
                    folder[--end] = '\0';
                room = tighter(room, tightest_up(folder, std::strlen(root) + std::strlen(point), v2, limit));
            }
        }
    }
    return room;
}

// The tightest limit that the process's groups and the groups above them
// set through the controller, or -1.
std::int64_t tightest_under(const char *root, const char *controller, group_fn limit)
{
    char path[path_most];
    std::snprintf(path, sizeof path, "%s/proc/self/cgroup", root);
    char *groups = read_text(path);
    if (!groups) {
        // No /proc: the folders a container sees its own group in.
        std::snprintf(path, sizeof path, "%s/sys/fs/cgroup", root);
        const std::int64_t v2 = limit(path, true);
        std::snprintf(path, sizeof path, "%s/sys/fs/cgroup/%s", root, controller);
        return tighter(v2, limit(path, false));
    }
    std::snprintf(path, sizeof path, "%s/proc/self/mountinfo", root);
    char *mounts = read_text(path);
    std::int64_t room = -1;
    for (char *rest = groups, *line; mounts && (line = next_line(&rest));) {
        char *first = std::strchr(line, ':');
        char *second = first ? std::strchr(first + 1, ':') : nullptr;
        if (!second || second[1] != '/')
            continue;
        *first = '\0';
        *second = '\0';
        const bool v2 = std::strcmp(line, "0") == 0 && first[1] == '\0';
        if (!v2 && !has_word(first + 1, controller))
            continue;
        // The mount table is cut up as it is read: a copy for each group.
        char *copy = static_cast<char *>(std::malloc(std::strlen(mounts) + 1));
        if (!copy)
            continue;
        std::strcpy(copy, mounts);
        room = tighter(room, tightest_in_mounts(root, copy, second + 1, v2, controller, limit));
        std::free(copy);
    }
    std::free(mounts);
    std::free(groups);
    return room;
}

}  // namespace

std::int64_t memory_room_under(const char *root)
{
    const std::int64_t room = tightest_under(root, "memory", group_room);
    return room < 0 ? memory_unlimited : room;
}

std::int64_t memory_room()
{
    return memory_room_under("");
}

int cpu_quota_under(const char *root)
{
    const std::int64_t thousandths = tightest_under(root, "cpu", group_cpus);
    if (thousandths < 0)
        return cpu_quota_none;
    const std::int64_t cpus = (thousandths + 999) / 1000;
    return cpus < 1 ? 1 : cpus > (1 << 20) ? (1 << 20) : static_cast<int>(cpus);
}

int cpu_quota()
{
    return cpu_quota_under("");
}
