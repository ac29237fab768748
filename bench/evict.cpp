// evict.cpp - drops one file's pages from the page cache, for cold runs
// that leave the rest of the machine's cache alone.
//
//   evict FILE [FROM]
//
// Evicts the pages from byte FROM (default 0) to the end of FILE.  Dirty
// pages cannot be dropped, so the file is written back first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: evict FILE [FROM]\n");
        return 2;
    }
    off_t from = 0;
    if (argc == 3) {
        char *end;
        long long v = std::strtoll(argv[2], &end, 10);
        if (end == argv[2] || *end != '\0' || v < 0) {
            std::fprintf(stderr, "evict: %s: not a byte offset\n", argv[2]);
            return 2;
        }
        from = static_cast<off_t>(v);
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "evict: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    if (fdatasync(fd) != 0) {
        std::fprintf(stderr, "evict: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    // posix_fadvise gives the error number back rather than in errno.
    int e = posix_fadvise(fd, from, 0, POSIX_FADV_DONTNEED);
    if (e != 0) {
        std::fprintf(stderr, "evict: %s: %s\n", argv[1], std::strerror(e));
        return 1;
    }
    close(fd);
    return 0;
}
