// nosys.cpp - runs a command with some system calls refused, as a
// container's syscall filter refuses them, for bench/deploy_bench.sh.
//
//   nosys [-e ERRNO] SYSCALL... -- CMD [ARGS...]
//
// Installs a seccomp filter under which each SYSCALL (a name from the table
// below or a number) fails with ERRNO (ENOSYS unless -e says EPERM, ENOSYS
// or a number) without running, then execs CMD.  The filter is inherited by
// CMD and everything it starts.  Calls of another architecture than this
// build's (a 32-bit program, say) pass untouched.  No libseccomp: a few
// BPF instructions do.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__)
#define NOSYS_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define NOSYS_ARCH AUDIT_ARCH_AARCH64
#elif defined(__i386__)
#define NOSYS_ARCH AUDIT_ARCH_I386
#else
#error "nosys: no audit architecture known for this target"
#endif

// cachestat is newer than some headers; its number is 451 on every
// architecture that has it.
#ifndef __NR_cachestat
#define __NR_cachestat 451
#endif
#ifndef __NR_fadvise64
#define __NR_fadvise64 __NR_fadvise64_64  // i386 has only the 64-bit one
#endif

namespace {

struct named_call {
    const char *name;
    long nr;
};

const named_call calls[] = {
    {"cachestat", __NR_cachestat},
    {"preadv2", __NR_preadv2},
    {"sendfile", __NR_sendfile},
    {"readahead", __NR_readahead},
    {"mincore", __NR_mincore},
    {"fadvise64", __NR_fadvise64},
    {"sched_getaffinity", __NR_sched_getaffinity},
};

const int max_calls = 64;

int usage()
{
    std::fprintf(stderr, "usage: nosys [-e ERRNO] SYSCALL... -- CMD [ARGS...]\n"
                         "  ERRNO: ENOSYS (default), EPERM or a number\n"
                         "  SYSCALL: a number or one of");
    for (const named_call &c : calls)
        std::fprintf(stderr, " %s", c.name);
    std::fprintf(stderr, "\n");
    return 2;
}

// A whole decimal number in [0, limit], or -1.
long number(const char *s, long limit)
{
    char *end;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (end == s || *end != '\0' || errno != 0 || v < 0 || v > limit)
        return -1;
    return v;
}

long call_number(const char *s)
{
    for (const named_call &c : calls)
        if (std::strcmp(s, c.name) == 0)
            return c.nr;
    return number(s, 4095);
}

long errno_number(const char *s)
{
    if (std::strcmp(s, "ENOSYS") == 0)
        return ENOSYS;
    if (std::strcmp(s, "EPERM") == 0)
        return EPERM;
    return number(s, SECCOMP_RET_DATA);
}

}  // namespace

int main(int argc, char **argv)
{
    long err = ENOSYS;
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "-e") == 0) {
        err = errno_number(argv[i + 1]);
        if (err < 0) {
            std::fprintf(stderr, "nosys: %s: not an error number\n", argv[i + 1]);
            return 2;
        }
        i += 2;
    }
    long nrs[max_calls];
    int n = 0;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        long nr = call_number(argv[i]);
        if (nr < 0) {
            std::fprintf(stderr, "nosys: %s: not a system call this knows\n", argv[i]);
            return 2;
        }
        if (n == max_calls)
            return usage();
        nrs[n++] = nr;
    }
    if (n == 0 || i + 1 >= argc)
        return usage();
    char **cmd = argv + i + 1;

    // Check the architecture, load the number, one test per call (a match
    // jumps to the refusal at the end), else allow.
    sock_filter prog[max_calls + 6];
    int k = 0;
    prog[k++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    prog[k++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, NOSYS_ARCH, 1, 0);
    prog[k++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    prog[k++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (int j = 0; j < n; ++j) {
        // Jump over the remaining tests and the allow to the refusal.
        unsigned char to_refuse = static_cast<unsigned char>(n - j);
        prog[k++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nrs[j]), to_refuse, 0);
    }
    prog[k++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    prog[k++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA));
    sock_fprog fprog = {static_cast<unsigned short>(k), prog};

    // Without CAP_SYS_ADMIN a filter needs no_new_privs; set it always, so
    // the command runs alike whoever starts it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        std::fprintf(stderr, "nosys: cannot install the filter: %s\n", std::strerror(errno));
        return 1;
    }
    execvp(cmd[0], cmd);
    std::fprintf(stderr, "nosys: %s: %s\n", cmd[0], std::strerror(errno));
    return 127;
}
