// resident.cpp - which of a file's pages are in the page cache, for
// bench/deploy_bench.sh's rows on what a run leaves cached.
//
//   resident FILE               prints "RESIDENT PAGES"
//   resident -o MAP FILE        the same, and saves the map (a byte per
//                               page, '1' cached, '0' not) to MAP
//   resident -k MAP FILE        prints "KEPT OF": of the OF pages MAP has
//                               cached, the KEPT that are cached now
//
// Asks mincore() through a read-only shared mapping, which neither reads
// nor keeps any page.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int fail(const char *what, const char *name)
{
    std::fprintf(stderr, "resident: %s: %s: %s\n", name, what, std::strerror(errno));
    return 2;
}

// The file's map into map; 0, or an exit status.
int file_map(const char *name, std::vector<char> &map)
{
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return fail("open", name);
    struct stat st;
    if (fstat(fd, &st) != 0)
        return fail("fstat", name);
    long page = sysconf(_SC_PAGESIZE);
    size_t pages = static_cast<size_t>((st.st_size + page - 1) / page);
    map.assign(pages, '0');
    if (pages > 0) {
        void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
        if (p == MAP_FAILED)
            return fail("mmap", name);
        std::vector<unsigned char> vec(pages);
        if (mincore(p, static_cast<size_t>(st.st_size), vec.data()) != 0)
            return fail("mincore", name);
        for (size_t i = 0; i < pages; ++i)
            map[i] = (vec[i] & 1) ? '1' : '0';
        munmap(p, static_cast<size_t>(st.st_size));
    }
    close(fd);
    return 0;
}

int read_map(const char *name, size_t pages, std::vector<char> &map)
{
    FILE *f = std::fopen(name, "rb");
    if (!f)
        return fail("open", name);
    map.assign(pages + 1, '0');
    size_t got = std::fread(map.data(), 1, pages + 1, f);
    std::fclose(f);
    if (got != pages) {
        std::fprintf(stderr, "resident: %s: a map of %zu pages, not %zu\n", name, got, pages);
        return 2;
    }
    map.resize(pages);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *mode = nullptr;
    const char *mapname = nullptr;
    if (argc == 4 && argv[1][0] == '-' && std::strchr("ok", argv[1][1]) && argv[1][2] == '\0') {
        mode = argv[1];
        mapname = argv[2];
    } else if (argc != 2) {
        std::fprintf(stderr, "usage: resident [-o MAP | -k MAP] FILE\n");
        return 2;
    }
    const char *name = argv[argc - 1];
    std::vector<char> now;
    if (int e = file_map(name, now))
        return e;
    size_t resident = 0;
    for (char c : now)
        resident += c == '1';
    if (!mode || mode[1] == 'o') {
        if (mode) {
            FILE *f = std::fopen(mapname, "wb");
            if (!f || std::fwrite(now.data(), 1, now.size(), f) != now.size() || std::fclose(f) != 0)
                return fail("write", mapname);
        }
        std::printf("%zu %zu\n", resident, now.size());
        return 0;
    }
    std::vector<char> before;
    if (int e = read_map(mapname, now.size(), before))
        return e;
    size_t kept = 0, of = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        of += before[i] == '1';
        kept += before[i] == '1' && now[i] == '1';
    }
    std::printf("%zu %zu\n", kept, of);
    return 0;
}
