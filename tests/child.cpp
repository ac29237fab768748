/*
 * Runs code or a program in a child process and turns its exit status, standard output and
 * standard error into an Outcome that tests compare with expected text. Both launch paths fork
 * with pipes or a pseudo-terminal in place, and one collecting loop then drains the output under a
 * deadline, kills a child that overruns, and reaps it. Around that stand helpers that build test
 * data and expected output, evict or load a file's pages in the page cache, and make temporary
 * control groups. A group must be made before it is limited or joined, and its processes must have
 * left before it can be removed; its destructor does the removal.
 */
#include "child.h"
#include "reference.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sched.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <fstream>
#include <sstream>
#include <cstring>
#include <ostream>
#include <vector>

std::ostream &operator<<(std::ostream &os, const Outcome &o)
{
    return os << "status " << o.status << (o.timed_out ? " (timed out)" : "")
              << (o.too_long ? " (killed: too much output)" : "") << ", stdout \""
              << o.out << "\", stderr \"" << o.err << "\"";
}

namespace {

// Folds a wait status into one number as a shell does: a normal exit gives its own code, death by
// a signal gives 128 plus the signal, so SIGKILL (9) reads as 137. A test that expects 137
// therefore cannot tell a kill from an exit with 137.
int decode(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    return -1;
}

// The limit holds for each stream by itself, 16 MiB, and is checked after an append, so a sink can
// pass it by up to one read buffer.
constexpr std::size_t output_most = 16u << 20;

double now()
{
    timespec ts;
    // The monotonic clock is unaffected by someone setting the time of day, so a deadline computed
    // from it neither jumps nor stalls.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Reads the two descriptors (either may be -1) until both close, the child
// has gone, or time runs out; then reaps the child.  A pseudo-terminal's
// master (pty_master) stays open until the child is reaped: closing it
// hangs the terminal up, and a child still on its way out would die of the
// SIGHUP.
Outcome collect(pid_t pid, int out_fd, int err_fd, int timeout_seconds, int pty_master = -1)
{
    Outcome o;
    const double deadline = now() + timeout_seconds;
    int fds[2] = {out_fd, err_fd};
    std::string *sinks[2] = {&o.out, &o.err};
    while (fds[0] >= 0 || fds[1] >= 0) {
        pollfd p[2];
        // Closed streams are left out of the poll set, so a slot's number is not the stream's
        // number; which maps it back. With standard output closed and standard error open, slot 0
        // has which[0] == 1.
        int count = 0, which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[count] = {fds[i], POLLIN, 0};
                which[count++] = i;
            }
        // Recomputed on every round, so interrupted or short polls do not extend the total time.
        // The cast drops fractions: less than one millisecond left counts as expired.
        int left = static_cast<int>((deadline - now()) * 1000);
        if (left <= 0) {
            o.timed_out = true;
            // The kill comes before the wait below, which would otherwise block for as long as the
            // child keeps running. Output still in the pipes at this point is not read.
            kill(pid, SIGKILL);
            break;
        }
        int r = poll(p, count, left);
        if (r < 0 && errno == EINTR)
            continue;
        for (int k = 0; k < count; ++k) {
            // A hang-up alone is reason enough to read: data may still be waiting in the pipe, and
            // only a read that returns 0 or fails marks the stream as finished.
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = read(fds[which[k]], buf, sizeof buf);
            if (n > 0) {
                sinks[which[k]]->append(buf, static_cast<std::size_t>(n));
                // A run that loops writing fails here rather than filling
                // memory: the longest output of a test (progress over a
                // file past 4 GiB) is well under a MiB.
                if (sinks[which[k]]->size() > output_most && !o.too_long) {
                    // The flag makes the kill happen once. The loop does not break here but reads
                    // on until the streams end, so what was already in the pipes is still
                    // collected.
                    o.too_long = true;
                    kill(pid, SIGKILL);
                }
            } else if (n == 0 || errno != EINTR) {
                // End of file; a pseudo-terminal says EIO once the child closed it.
                if (fds[which[k]] != pty_master)
                    close(fds[which[k]]);
                fds[which[k]] = -1;
            }
        }
    }
    // Descriptors are left to close here only when the loop ended by timeout; a stream that
    // finished was closed and set to -1 above.
    for (int fd : fds)
        if (fd >= 0 && fd != pty_master)
            close(fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    o.status = decode(wstatus);
    if (pty_master >= 0)
        close(pty_master);
    return o;
}

}  // namespace

Outcome run_child(const std::function<void()> &body)
{
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0)
        std::abort();
    // Text still buffered in stdio would be copied by fork and written twice, once by each
    // process, so it is flushed first.
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Once copied to 1 and 2 the pipe ends are surplus. A write end kept open anywhere would
        // keep the reader from seeing end of file.
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        body();
        std::fflush(nullptr);
        // _exit skips the exit handlers and static destructors that the child inherited from the
        // test program, and with them the flushing of stdio, hence the explicit flush just before.
        _exit(0);
    }
    // The parent must drop its own write ends, or the reads in collect would never reach end of
    // file and each run would last until the deadline.
    close(out[1]);
    close(err[1]);
    return collect(pid, out[0], err[0], 60);
}

namespace {

// Where the tests run under an emulator (a cross build under qemu-user), the
// tool runs under it too: its first word and its preloads are handed to the
// emulator's -0 and -E, so that they reach the tool and not the emulator.
std::vector<std::string> emulator()
{
    std::vector<std::string> words;
#ifdef FILECRC_TEST_EMULATOR
    std::string all = FILECRC_TEST_EMULATOR, word;
    // The added space ends the last word, which would otherwise stay in word. Runs of spaces give
    // no empty words: "a  b" becomes "a" and "b".
    for (char c : all + " ") {
        if (c != ' ') {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
#endif
    return words;
}

}  // namespace

bool under_emulator()
{
    return !emulator().empty();
}

// Returns only when execve fails, so the caller must exit straight afterwards. Without an emulator
// the words are launch.argv as given; with one they become the emulator's words, -0 and the tool's
// name, -E and the preload if there is one, the tool's path, then the remaining arguments.
void exec_program(const Launch &launch)
{
    std::vector<std::string> words = emulator(), env = launch.env;
    // The environment is built from launch.env and not inherited, so a variable set in the
    // tester's shell does not reach the tool unless it is added here or below.
    env.push_back("PATH=/usr/bin:/bin");
    std::string preload;
    if (!launch.preload.empty()) {
        preload = "LD_PRELOAD=";
        // The colon goes before every entry but the first: "a.so" and "b.so" give
        // LD_PRELOAD=a.so:b.so.
        for (std::size_t i = 0; i < launch.preload.size(); ++i)
            preload += (i ? ":" : "") + launch.preload[i];
    }
    std::string exe = launch.exe;
    if (words.empty()) {
        words = launch.argv;
        if (!preload.empty())
            env.push_back(preload);
    } else {
        exe = words[0];
        words.push_back("-0");
        words.push_back(launch.argv.empty() ? launch.exe : launch.argv[0]);
        if (!preload.empty()) {
            words.push_back("-E");
            words.push_back(preload);
        }
        words.push_back(launch.exe);
        // Starts at 1 because argv[0] has already gone to -0; passing it again would shift the
        // tool's arguments by one.
        for (std::size_t i = 1; i < launch.argv.size(); ++i)
            words.push_back(launch.argv[i]);
    }
    // Sanitizer builds pass their settings on.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    // These arrays hold pointers into the strings of words and env, so neither vector may change
    // between here and execve. Both arrays end in a null pointer, as execve requires.
    std::vector<char *> argv, envp;
    for (const std::string &a : words)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execve(exe.c_str(), argv.data(), envp.data());
}

Outcome run_program(const Launch &launch)
{
    // out stays at -1 when a pseudo-terminal or a file takes standard output. The parent then
    // skips closing it, and with a file collect gets -1 and reads standard error alone, leaving
    // o.out empty.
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
        // forkpty makes the new terminal the child's standard input, output and error; the child
        // then replaces error with its pipe and input with /dev/null, so only standard output is
        // seen as a terminal.
        pid = forkpty(&master, nullptr, &raw, nullptr);
    } else {
        if (launch.stdout_path.empty() && pipe(out) != 0)
            std::abort();
        pid = fork();
    }
    if (pid == 0) {
        if (!launch.pty) {
            // The file is opened without O_CREAT or O_TRUNC, so it must exist already. Failures in
            // the child's own set-up end in distinct codes: 126 here, 125 for the processors, 124
            // for the user and 127 when the program cannot be executed.
            int fd = launch.stdout_path.empty() ? out[1] : open(launch.stdout_path.c_str(), O_WRONLY);
            if (fd < 0)
                _exit(126);
            dup2(fd, 1);
        }
        dup2(err[1], 2);
        if (launch.cpus > 0) {
            cpu_set_t set, first;
            CPU_ZERO(&first);
            if (sched_getaffinity(0, sizeof set, &set) != 0)
                _exit(125);
            // Keeps the lowest-numbered processors the process may already use, since asking for
            // others could be refused. With 2, 3 and 5 allowed and cpus at 2, the set is 2 and 3;
            // if fewer are allowed than asked for, all of them are kept.
            for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < launch.cpus; ++cpu)
                if (CPU_ISSET(cpu, &set)) {
                    CPU_SET(cpu, &first);
                    ++kept;
                }
            if (sched_setaffinity(0, sizeof first, &first) != 0)
                _exit(125);
        }
        // The order matters: once setuid has given up root, the process may no longer change its
        // groups. The same number serves as user and group.
        if (launch.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(launch.uid)) != 0 ||
                                setuid(static_cast<uid_t>(launch.uid)) != 0))
            _exit(124);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // Closes what the child inherited, including the spare pipe ends and devnull itself, so
        // that the tool starts with descriptors 0 to 2 and holds no extra write end open.
        for (int fd = 3; fd < 64; ++fd)
            close(fd);
        exec_program(launch);
        _exit(127);
    }
    close(err[1]);
    if (out[1] >= 0)
        close(out[1]);
    return collect(pid, launch.pty ? master : out[0], err[0], launch.timeout_seconds, master);
}

std::string counting(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t k = 0; k < n; ++k)
        s[k] = static_cast<char>(k % 256);
    return s;
}

void expect(const Outcome &o, int status, const std::string &out, const std::string &err)
{
    EXPECT_FALSE(o.timed_out) << o;
    EXPECT_FALSE(o.too_long) << o;
    EXPECT_EQ(o.status, status) << o;
    EXPECT_EQ(o.out, out);
    EXPECT_EQ(o.err, err);
}

std::string varied(std::size_t n, std::uint64_t seed)
{
    std::string s(n, '\0');
    // The added 1 gives seed 0 a state of 1; an xorshift state of zero would yield zeros for ever.
    // The result depends only on n and seed, so a failing test can be repeated with the same
    // bytes.
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t k = 0; k < n; k += 8) {
        // xorshift64*: every 64000-byte block differs from every other.
        x ^= x >> 12;
        x ^= x << 25;
        x ^= x >> 27;
        std::uint64_t v = x * 0x2545F4914F6CDD1Dull;
        // Spreads each 64-bit value over eight bytes, lowest first, whatever the machine's byte
        // order. The check against n cuts the last value short: n = 10 takes eight bytes of the
        // first and two of the second.
        for (std::size_t i = k; i < k + 8 && i < n; ++i, v >>= 8)
            s[i] = static_cast<char>(v);
    }
    return s;
}

std::string make_temp_dir(const std::string &tag)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/filecrc-" + tag + "-XXXXXX";
    // mkdtemp replaces the six X characters in place, so pattern itself holds the finished name
    // afterwards.
    if (!mkdtemp(&pattern[0]))
        std::abort();
    return pattern;
}

void remove_tree(const std::string &dir)
{
    if (dir.empty())
        return;
    const std::string command = "rm -rf '" + dir + "'";
    if (std::system(command.c_str()) != 0)
        ADD_FAILURE() << "could not remove " << dir;
}

int allowed_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the processors this process may run on, not those the machine has, and falls back to
    // 1 if the system will not say.
    return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
}

std::string progress_lines(std::uint64_t length, std::uint64_t count, bool on_terminal)
{
    std::string out;
    for (std::uint64_t done = 0; done < count;) {
        // One line per 64000 bytes and one for the remainder. With length and count both 100000,
        // done goes 64000 then 100000, giving " 64.0%" and "100.0%". A count below length stops
        // short of 100: 64000 of 128000 gives " 50.0%" alone. A count of 0 gives no line.
        done = std::min<std::uint64_t>(done + 64000, count);
        const double percent =
            done >= length ? 100.0 : static_cast<double>(done) / static_cast<double>(length) * 100.0;
        char line[16];
        std::snprintf(line, sizeof line, "%5.1f%%%c", percent, on_terminal ? '\r' : '\n');
        out += line;
    }
    return on_terminal ? out + "\n" : out;
}

namespace {

// Bytes of the file's first length bytes in the page cache, or -1.
long long resident(int fd, std::uint64_t length)
{
    // mmap refuses a length of zero, and an empty file has nothing in the cache anyway.
    if (length == 0)
        return 0;
    // Mapping reads no page in, so the measurement does not disturb what it measures; the pages
    // are never touched, only asked about through mincore.
    void *map = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return -1;
    const long page = sysconf(_SC_PAGESIZE);
    std::vector<unsigned char> pages((length + page - 1) / page);
    long long count = -1;
    if (mincore(map, length, pages.data()) == 0) {
        count = 0;
        for (std::size_t i = 0; i < pages.size(); ++i)
            if (pages[i] & 1)
                count += std::min<long long>(page, static_cast<long long>(length) - static_cast<long long>(i) * page);
    }
    munmap(map, length);
    return count;
}

}  // namespace

bool place_descriptor(int fd, std::uint64_t size, std::uint64_t keep)
{
    (void)fdatasync(fd);  // dirty pages cannot go
    // Eviction is only advice to the kernel and may take effect late or not at all, so it is
    // repeated, with 10 ms between tries, for about a second. A resident answer of -1 also counts
    // as not yet evicted.
    for (int tries = 0; tries < 100 && resident(fd, size) != 0; ++tries) {
        posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        if (resident(fd, size) != 0)
            usleep(10000);
    }
    bool ok = resident(fd, size) == 0;
    bool kept = keep == 0;
    // The start read back through a description of its own that reads no
    // further ahead than asked, so that no more than the start comes in.
    const int own = keep ? open(("/proc/self/fd/" + std::to_string(fd)).c_str(), O_RDONLY) : -1;
    const int from = own >= 0 ? own : fd;
    if (own >= 0)
        posix_fadvise(own, 0, 0, POSIX_FADV_RANDOM);
    // Pages just read may be dropped again before the check, so reading and checking are repeated
    // up to 20 times. A short or failed read clears ok and ends both loops, which is also what
    // happens if keep lies beyond the end of the file.
    for (int tries = 0; ok && !kept && tries < 20; ++tries) {
        std::vector<char> start(65536);
        for (std::uint64_t at = 0; ok && at < keep; at += start.size()) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(start.size(), keep - at));
            ok = pread(from, start.data(), n, static_cast<off_t>(at)) == static_cast<ssize_t>(n);
        }
        kept = resident(fd, keep) == static_cast<long long>(keep);
    }
    if (own >= 0)
        close(own);
    return ok && kept;
}

bool place_file(const std::string &path, std::uint64_t keep)
{
    const int fd = open(path.c_str(), O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        if (fd >= 0)
            close(fd);
        return false;
    }
    const bool ok = place_descriptor(fd, static_cast<std::uint64_t>(st.st_size), keep);
    close(fd);
    return ok;
}

const char *placing_name(placing where)
{
    // where indexes this array directly, so the names must stay in the order of placing's values.
    const char *const names[] = {"in_memory", "on_disk", "half_in_memory"};
    return names[where];
}

bool place_as(int fd, std::uint64_t length, placing where)
{
    // For in_memory nothing is done or checked: the pages stay as the caller left them. Half of an
    // odd length rounds down, so a length of 1 is placed like on_disk.
    return where == in_memory || place_descriptor(fd, length, where == on_disk ? 0 : length / 2);
}

std::string expected_output(const std::string &contents, bool shortcrc, bool progress)
{
    // The reference starts from a prefix computed from the size and continues over the contents,
    // so the expected value depends on the length as well as the bytes.
    const std::string line = result_line(shortcrc, ref_more(shortcrc, contents, ref_prefix(shortcrc, contents.size())));
    return (progress ? progress_lines(contents.size(), contents.size(), false) : std::string()) + line;
}

std::string own_v1_group(const std::string &controller, const std::string &file)
{
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        // A line has the form number:controllers:path. "4:cpu,cpuacct:/user" gives names
        // "cpu,cpuacct" and path "/user".
        const auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        const std::string names = line.substr(a + 1, b - a - 1);
        // Commas are put around both sides so that whole names are compared: "cpu" is found in
        // "cpu,cpuacct" but not in "cpuset".
        if (("," + names + ",").find("," + controller + ",") == std::string::npos)
            continue;
        const std::string path = line.substr(b + 1) == "/" ? std::string() : line.substr(b + 1);
        // A hierarchy shared by several controllers may be mounted under one name or under the
        // joined list, so both are tried. The first where file is writable wins.
        for (const std::string &mount : {"/sys/fs/cgroup/" + controller, "/sys/fs/cgroup/" + names})
            if (access((mount + path + "/" + file).c_str(), W_OK) == 0)
                return mount + path;
    }
    return "";
}

namespace {

// The file's text; "" where it cannot be read.
std::string read_text(const std::string &path)
{
    std::string text;
    const int fd = open(path.c_str(), O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    if (fd >= 0)
        close(fd);
    return text;
}

// The whole text written to an existing control file (or a fixture's,
// made where missing); false where the kernel refuses it.
bool write_text(const std::string &path, const std::string &text)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    // The text goes out in a single write because a control file takes each write as a complete
    // request; a remainder sent separately would be read as another value.
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return close(fd) == 0 && ok;
}

// The words of text, split at any of the separators.
std::vector<std::string> words_of(const std::string &text, const char *separators)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text + separators[0]) {
        if (!std::strchr(separators, c)) {
            word += c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

bool holds(const std::vector<std::string> &words, const std::string &word)
{
    return std::find(words.begin(), words.end(), word) != words.end();
}

// mountinfo's escapes (\040 for a space) undone.
std::string unescaped(const std::string &s)
{
    std::string out;
    // Takes a backslash and three octal digits: \040 is 0 * 64 + 4 * 8 + 0 = 32, a space. The
    // first digit may be at most 3, which keeps the result within a byte (\377 is 255). Anything
    // else is copied unchanged.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
            s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    return out;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of the group path (as /proc/self/cgroup names it) in the
// first mount of the hierarchy (v2: cgroup2; v1: cgroup with the
// controller) that shows it, below root; "" where none does.  The top of
// that mount goes to top.
std::string group_folder(const std::string &root, const std::string &path, bool v2, const std::string &controller,
                         std::string *top)
{
    std::istringstream mounts(read_text(root + "/proc/self/mountinfo"));
    std::string line;
    while (std::getline(mounts, line)) {
        const std::vector<std::string> f = words_of(line, " ");
        // The number of fields before the lone "-" varies, so the file system type and the options
        // are found by counting from it. If it is missing, dash is the end and the distance 0
        // fails the check below.
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || f.end() - dash < 4)
            continue;
        const std::string type = dash[1];
        if (v2 ? type != "cgroup2" : type != "cgroup" || !holds(words_of(dash[3], ","), controller))
            continue;
        std::string mount_root = unescaped(f[3]);
        if (mount_root == "/")
            mount_root.clear();
        // The mount's root must be a prefix of path that ends at a component: root "/a" fits "/a"
        // and "/a/b" but not "/ab".
        if (path.compare(0, mount_root.size(), mount_root) != 0 ||
            (path.size() > mount_root.size() && path[mount_root.size()] != '/'))
            continue;
        // What remains of path below the mount's root: "/box/x" under root "/box" leaves "/x". A
        // bare "/" becomes empty so that the joined folder has no trailing slash.
        const std::string rest = path.substr(mount_root.size()) == "/" ? "" : path.substr(mount_root.size());
        *top = root + unescaped(f[4]);
        if (is_dir(*top + rest))
            return *top + rest;
    }
    return "";
}

std::string parent_of(const std::string &folder)
{
    return folder.substr(0, folder.rfind('/'));
}

// Together with the process id this keeps group names apart, both between groups of one test
// program and between programs running at once.
int groups_made = 0;

}  // namespace

TestGroup::TestGroup(TestGroup &&other) noexcept
    : dir(std::move(other.dir)), version(other.version), controller(std::move(other.controller)),
      why_not(std::move(other.why_not)), enabled_in(std::move(other.enabled_in))
{
    // A moved-from string need not be empty, so it is cleared explicitly; otherwise both
    // destructors might try to remove the same folder.
    other.dir.clear();
    other.enabled_in.clear();
}

TestGroup::~TestGroup()
{
    remove_test_group(*this);
}

TestGroup make_test_group(const std::string &controller, const std::string &root)
{
    // On failure the group is returned with dir empty and the reason in why_not; the limiting,
    // joining and removing functions all treat an empty dir as no group. root is put before the
    // /proc paths and the mount points, so a fixture tree can stand in for the system's.
    TestGroup g;
    g.controller = controller;
    std::string v1_path, v2_path;
    bool v2_named = false;
    std::istringstream lines(read_text(root + "/proc/self/cgroup"));
    for (std::string line; std::getline(lines, line);) {
        const auto a = line.find(':'), b = line.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos)
            continue;
        // The unified hierarchy's line has number 0 and no controllers, as in "0::/user.slice",
        // where the colons are adjacent.
        if (line.compare(0, a, "0") == 0 && b == a + 1) {
            v2_path = line.substr(b + 1);
            v2_named = true;
        } else if (holds(words_of(line.substr(a + 1, b - a - 1), ","), controller)) {
            v1_path = line.substr(b + 1);
        }
    }
    std::string parent, top;
    int version = 1;
    if (!v1_path.empty()) {
        // A v1 hierarchy has the controller: the unified one cannot.
        parent = group_folder(root, v1_path, false, controller, &top);
        if (parent.empty()) {
            g.why_not = "the v1 " + controller + " hierarchy is not mounted where this process's group shows";
            return g;
        }
    } else if (v2_named) {
        const std::string own = group_folder(root, v2_path, true, controller, &top);
        if (own.empty()) {
            g.why_not = "no v1 " + controller + " hierarchy, and the cgroup v2 one is not mounted where this "
                        "process's group shows";
            return g;
        }
        if (!holds(words_of(read_text(top + "/cgroup.controllers"), " \n"), controller)) {
            g.why_not = "the " + controller + " controller is in neither hierarchy here (cgroup v2 at " + top +
                        " lacks it)";
            return g;
        }
        version = 2;
        // Climbs from the process's own group towards the mount's top for the nearest folder that
        // already hands the controller to its children, or can be made to. Children of such a
        // folder get the controller's files, which the limits need.
        for (std::string c = own;; c = parent_of(c)) {
            const std::string sub = c + "/cgroup.subtree_control";
            if (holds(words_of(read_text(sub), " \n"), controller)) {
                parent = c;
                break;
            }
            // No internal processes: a group that holds some (but the top)
            // cannot hand controllers on, and its processes are not the
            // test's to move.
            const bool may = c == top || words_of(read_text(c + "/cgroup.procs"), " \n").empty();
            // The write comes last so that nothing is changed unless the folder may and can pass
            // the controller on. enabled_in records that it was switched on here, so that removal
            // can switch it off again.
            if (may && holds(words_of(read_text(c + "/cgroup.controllers"), " \n"), controller) &&
                write_text(sub, "+" + controller)) {
                parent = g.enabled_in = c;
                break;
            }
            // Every c is own or one of its ancestors, so comparing lengths is enough to tell that
            // the top has been reached. Without this stop the climb would leave the mount.
            if (c.size() <= top.size()) {
                g.why_not = "cgroup v2: no group from " + own + " up to " + top + " hands the " + controller +
                            " controller on to its children, and those with processes cannot";
                return g;
            }
        }
    } else {
        g.why_not = "no control groups (no /proc/self/cgroup)";
        return g;
    }
    const std::string dir =
        parent + "/filecrc-test-" + std::to_string(getpid()) + "-" + std::to_string(++groups_made);
    if (mkdir(dir.c_str(), 0755) != 0) {
        // The reason is composed before the controller is withdrawn, since the calls in write_text
        // can overwrite errno.
        g.why_not = "cannot make a group in " + parent + " (needs root): " + std::strerror(errno);
        if (!g.enabled_in.empty() && write_text(g.enabled_in + "/cgroup.subtree_control", "-" + controller))
            g.enabled_in.clear();
        return g;
    }
    g.dir = dir;
    g.version = version;
    return g;
}

bool limit_memory(const TestGroup &group, std::int64_t bytes)
{
    return !group.dir.empty() &&
           write_text(group.dir + (group.version == 2 ? "/memory.max" : "/memory.limit_in_bytes"),
                      std::to_string(bytes));
}

bool limit_cpu(const TestGroup &group, std::int64_t quota_us, std::int64_t period_us)
{
    if (group.dir.empty())
        return false;
    // Version 2 takes both numbers in one write: "50000 100000" allows 50 ms of processor time in
    // every 100 ms, half a processor.
    if (group.version == 2)
        return write_text(group.dir + "/cpu.max", std::to_string(quota_us) + " " + std::to_string(period_us));
    // The period first: a quota is refused where it would exceed a parent's
    // share over the period still in force.
    return write_text(group.dir + "/cpu.cfs_period_us", std::to_string(period_us)) &&
           write_text(group.dir + "/cpu.cfs_quota_us", std::to_string(quota_us));
}

bool join_test_group(const TestGroup &group, long pid)
{
    // A pid of 0 stands for the calling process. Writing the number moves the process out of its
    // present group into this one.
    return !group.dir.empty() && write_text(group.dir + "/cgroup.procs", std::to_string(pid ? pid : getpid()));
}

bool remove_test_group(TestGroup &group)
{
    if (group.dir.empty())
        return true;
    // A process that has just exited leaves its group a moment later.
    bool gone = false;
    // Retries while the folder is busy, up to 200 times at 10 ms, about two seconds. A folder
    // already missing counts as removed; any other error ends the loop at once, since waiting
    // would not cure it.
    for (int tries = 0; tries < 200 && !gone; ++tries) {
        gone = rmdir(group.dir.c_str()) == 0 || errno == ENOENT;
        if (!gone && errno != EBUSY)
            break;
        if (!gone)
            usleep(10000);
    }
    if (!gone) {
        ADD_FAILURE() << "could not remove the control group " << group.dir << ": " << std::strerror(errno);
        return false;
    }
    // Clearing dir makes a second call, such as the destructor's after an explicit removal, return
    // true without doing anything.
    group.dir.clear();
    // Given back where it was enabled for this group; still in use by
    // another group of the folder, it stays (and the write fails).
    if (!group.enabled_in.empty())
        write_text(group.enabled_in + "/cgroup.subtree_control", "-" + group.controller);
    group.enabled_in.clear();
    return true;
}
