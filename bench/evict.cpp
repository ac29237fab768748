// evict.cpp - drops one file's pages from the page cache, for cold runs
// that leave the rest of the machine's cache alone.
//
//   evict FILE [FROM [LENGTH]]
//
// Evicts the pages from byte FROM (default 0) to the end of FILE, or LENGTH
// bytes of them (pages only partly in the range stay).  Dirty
// pages cannot be dropped, so the file is written back first.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: evict FILE [FROM [LENGTH]]\n");
        return 2;
    }
    // 0 as the length is the rest of the file, as posix_fadvise takes it.
    off_t range[2] = {0, 0};
    for (int i = 2; i < argc; ++i) {
        char *end;
        long long v = std::strtoll(argv[i], &end, 10);
        if (end == argv[i] || *end != '\0' || v < 0 || (i == 3 && v == 0)) {
            std::fprintf(stderr, "evict: %s: not a byte %s\n", argv[i], i == 2 ? "offset" : "count");
            return 2;
        }
        range[i - 2] = static_cast<off_t>(v);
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
    int e = posix_fadvise(fd, range[0], range[1], POSIX_FADV_DONTNEED);
    if (e != 0) {
        std::fprintf(stderr, "evict: %s: %s\n", argv[1], std::strerror(e));
        return 1;
    }
    close(fd);
    return 0;
}
