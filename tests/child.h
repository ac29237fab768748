// Running code and programs in child processes, with their standard output
// and standard error captured exactly, and on a pseudo-terminal; and the
// helpers every suite that runs the tool shares.
#ifndef FILECRC_TESTS_CHILD_H
#define FILECRC_TESTS_CHILD_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Outcome {
    int status = -1;      // the exit status; 128 + N after signal N
    std::string out;      // standard output (on a pseudo-terminal: what it showed)
    std::string err;      // standard error
    bool timed_out = false;
    bool too_long = false;  // more output than any run may write: the child was killed
};

std::ostream &operator<<(std::ostream &os, const Outcome &o);

// Runs body in a forked child whose standard output and error are captured;
// a body that returns exits with status 0.
Outcome run_child(const std::function<void()> &body);

struct Launch {
    std::string exe;                  // the program file
    std::vector<std::string> argv;    // every word, the first included
    std::vector<std::string> env;     // NAME=value entries, added to a clean environment
    std::string stdout_path;          // standard output to this file instead of a pipe
    bool pty = false;                 // standard output on a pseudo-terminal
    std::vector<std::string> preload; // LD_PRELOAD libraries
    int cpus = 0;                     // run on the first this many CPUs allowed (0: all)
    int uid = -1;                     // run as this user and group (root only; -1: as is)
    int timeout_seconds = 120;
};

// How many CPUs this process may run on.
int allowed_cpus();

Outcome run_program(const Launch &launch);
// Replaces this process by the program, as run_program starts it (its
// exe, argv, env and preload; nothing else); returns only if that fails.
void exec_program(const Launch &launch);
// Whether programs run under an emulator (a cross build under qemu-user).
bool under_emulator();

// Shared by the suites that run the tool.

// n bytes, the byte at offset k being k modulo 256.
std::string counting(std::size_t n);
// The status, standard output and standard error are exactly these, in time.
void expect(const Outcome &o, int status, const std::string &out, const std::string &err);
// What -v writes ahead of the result line when reads of 64000 bytes take a
// file of length bytes to count bytes, redirected or on a terminal (where
// the display ends with a line feed).
std::string progress_lines(std::uint64_t length, std::uint64_t count, bool on_terminal);
// n pseudo-random bytes from seed, no two blocks alike.
std::string varied(std::size_t n, std::uint64_t seed = 1);
// The file's pages out of the page cache but for its first keep bytes (read
// back in); false where the file system keeps them (tmpfs).  Files the
// tools read from the device rather than from memory.  Pages still being
// read ahead cannot go until they have arrived, and beside other work the
// kernel may take some of the start back at once: each is tried again.
bool place_file(const std::string &path, std::uint64_t keep = 0);
// The same for an open file of length bytes.
bool place_descriptor(int fd, std::uint64_t length, std::uint64_t keep = 0);
// Where a file's pages are when a test starts the tool or a way on it: in
// the page cache, out of it, or its first half in it.
enum placing { in_memory, on_disk, half_in_memory };
const char *placing_name(placing where);  // "in_memory", "on_disk", "half_in_memory"
// place_descriptor for each placing (in_memory: nothing to do).
bool place_as(int fd, std::uint64_t length, placing where);
// What the tool writes for contents read whole: with progress the -v
// lines (redirected), then the result line.
std::string expected_output(const std::string &contents, bool shortcrc, bool progress);
// The folder of this process's own group in the v1 hierarchy of
// controller (as /proc/self/cgroup names it, under /sys/fs/cgroup), where
// file in it can be written (root); "" otherwise.
std::string own_v1_group(const std::string &controller, const std::string &file);
// A control group of a test's own for one controller ("memory" or "cpu"),
// in whichever hierarchy this machine has it: under cgroup v1, a child of
// this process's own group in the hierarchy of that controller; under v2
// (the unified hierarchy, "0::PATH"), a child of the nearest of this
// process's own group and the groups above it that hands the controller on
// to its children.  v2 lets no group but the top hold processes and hand
// controllers on at once, so the controller is enabled in a group's
// cgroup.subtree_control only where it holds no processes or is the top;
// a group with processes (this one) gets a sibling instead.  Every path is
// read and made below root ("" is the system itself; a fixture tree laid
// out like /proc and /sys for tests).  Writing needs root.  Removed, and
// the controller given back where it was enabled for it, when it goes.
struct TestGroup {
    std::string dir;         // the group's folder; "" where none could be made
    int version = 0;         // 1 or 2
    std::string controller;
    std::string why_not;     // where none could be made: why, for a skip
    std::string enabled_in;  // v2: the folder whose subtree_control gained the controller
    TestGroup() = default;
    TestGroup(TestGroup &&other) noexcept;
    TestGroup &operator=(TestGroup &&) = delete;
    TestGroup(const TestGroup &) = delete;
    ~TestGroup();
};
TestGroup make_test_group(const std::string &controller, const std::string &root = "");
// Its limits: memory (v2 memory.max, v1 memory.limit_in_bytes); CPU time,
// quota_us in every period_us (v2 cpu.max "QUOTA PERIOD", v1
// cpu.cfs_period_us and cpu.cfs_quota_us).  False where a write failed.
bool limit_memory(const TestGroup &group, std::int64_t bytes);
bool limit_cpu(const TestGroup &group, std::int64_t quota_us, std::int64_t period_us);
// Moves pid (0: this process) into the group.
bool join_test_group(const TestGroup &group, long pid = 0);
// Removes the group once the processes in it have gone (waiting a little
// for them) and disables the controller again where it was enabled for it;
// false where the folder stays.
bool remove_test_group(TestGroup &group);
// A new folder of its own under $TMPDIR (else /tmp), and its removal with
// everything in it.
std::string make_temp_dir(const std::string &tag);
void remove_tree(const std::string &dir);

#endif
