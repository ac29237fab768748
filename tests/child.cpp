#include "child.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << "status " << o.status << (o.timed_out ? " (timed out)" : "") << ", stdout \""
              << o.out << "\", stderr \"" << o.err << "\"";
}

namespace {

int decode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads the two descriptors (either may be -1) until both close, the child
// has gone, or time runs out; then reaps the child.
Outcome collect(pid_t pid, int out_fd, int err_fd, int timeout_seconds)
{
    Outcome o;
    const double deadline = now() + timeout_seconds;
    int fds[2] = {out_fd, err_fd};
    std::string *sinks[2] = {&o.out, &o.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        int count = 0, which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        int left = static_cast<int>((deadline - now()) * 1000);
        if (left <= 0) {
            o.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(p, count, left);
        if (r < 0 && errno == EINTR)
            continue;
        for (int k = 0; k < count; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[which[k]], buf, sizeof buf);
            if (n > 0) {
                sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // End of file; a pseudo-terminal says EIO once the child closed it.
                close(fds[which[k]]);
                fds[which[k]] = -1;
            }
        }
    }
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = decode(wstatus);
    return o;
}

}  // namespace

Outcome run_child(const std::function<void()> &body)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        std::abort();
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    close(out[1]);
    close(err[1]);
    return collect(pid, out[0], err[0], 60);
}

Outcome run_program(const Launch &launch)
{
    std::vector<char *> argv, envp;
    for (const std::string &a : launch.argv)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> env = launch.env;
    env.push_back("PATH=/usr/bin:/bin");
    if (!launch.preload.empty()) {
        std::string list = "LD_PRELOAD=";
        for (std::size_t i = 0; i < launch.preload.size(); ++i)
            list += (i ? ":" : "") + launch.preload[i];
        env.push_back(list);
    }
    // Sanitizer builds pass their settings on.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);

    int err[2], out[2] = {-1, -1};
    if (pipe(err) != 0)
        std::abort();
    int master = -1;
    pid_t pid;
    std::fflush(nullptr);
    if (launch.pty) {
        // Output processing off, so that the test sees the program's own bytes.
        termios raw{};
        cfmakeraw(&raw);
        pid = forkpty(&master, nullptr, &raw, nullptr);
    } else {
        if (launch.stdout_path.empty() && pipe(out) != 0)
            std::abort();
        pid = fork();
    }
    if (pid == 0) {
        if (!launch.pty) {
            int fd = launch.stdout_path.empty() ? out[1] : open(launch.stdout_path.c_str(), O_WRONLY);
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
        }
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        execve(launch.exe.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(err[1]);
    if (out[1] >= 0)
        close(out[1]);
    return collect(pid, launch.pty ? master : out[0], err[0], launch.timeout_seconds);
}
