// The memory a process may still take, from its control groups: fixture
// trees laid out as cgroup v1 and v2 systems and containers lay them out,
// and, where the suite runs as root, a group of the test's own making in
// whichever hierarchy this machine has (the making itself over fixture
// trees of both).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "hooks.h"
#include "grouplimits.h"
#include "pass.h"

namespace {

// Bytes in a MiB, held in 64 bits so that products with it stay in 64 bits: 63 * 1024 * M is
// 67645734912, far past what a 32-bit int holds.
constexpr std::int64_t M = 1 << 20;

// One fixture: the files that stand in for /proc and /sys below a temporary root, and the answer
// memory_room_under must give when it is pointed at that root.
struct Tree {
    const char *name;
    // Paths carry no leading slash, since lay_out puts the root and a slash before them. What a
    // case leaves out does not exist on disk, which is how cases without /proc or without a usage
    // file are told.
    std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
    // Bytes: the smallest of limit less usage over the group and those above it. It is
    // memory_unlimited where no limit applies, and 0, not a negative number, once usage has passed
    // the limit (41947136 used of 41943040).
    std::int64_t room;
};

// What cgroup v1 shows for a group without a limit: 2^63 - 4096, the largest signed 64-bit value
// rounded down to a 4096-byte page. It has to be read as no limit, although it is a well-formed
// number.
const char v1_unlimited[] = "9223372036854771712\n";

// A hybrid system's tables, as on a machine with both versions mounted.
const char hybrid_mounts[] =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
    "40 36 0:36 / /sys/fs/cgroup/memory rw,relatime shared:9 - cgroup cgroup rw,memory\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";

// A host's mount table of many mounts, the cgroup2 one last: longer than
// any first read of it.
std::string many_mounts()
{
    // The rows before the last are ordinary ext4 mounts, so a reader has to pass over all of them.
    std::string table;
    // Each row is at least 85 bytes, so 300 of them come to more than 25000. Their ids run from
    // 100 to 399 and never meet the 25 of the last row.
    for (int i = 0; i < 300; ++i)
        table += std::to_string(100 + i) + " 1 8:1 / /srv/volumes/container-" + std::to_string(i) +
                 "/rootfs rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
    // A reader that stopped after one buffer would miss this row, the only one that tells where
    // group /a is to be found.
    return table + "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
}

// In the first case user.slice leaves 104857600 - 41943040, or 60 MiB, and app.scope, through
// memory.high, leaves 83886080 - 31457280, or 50 MiB; the smaller is expected. The room is
// compared, not the limit: with /a/b the group above has 60 MiB less 50 used, so 10, while b
// itself would leave 150. Files that must not count hold values small enough to change the result
// if they were read.
const std::vector<Tree> trees = {
    {"v2, the tightest of a group and the groups above it, memory.high counting",
     {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n"},
      {"sys/fs/cgroup/user.slice/memory.max", "104857600\n"},
      {"sys/fs/cgroup/user.slice/memory.current", "41943040\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.high", "83886080\n"},
      {"sys/fs/cgroup/user.slice/app.scope/memory.current", "31457280\n"}},
     50 * M},
    {"v2, memory.high above memory.max counts for nothing",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "62914560\n"},
      {"sys/fs/cgroup/a/memory.high", "104857600\n"},
      {"sys/fs/cgroup/a/memory.current", "10485760\n"}},
     50 * M},
    {"v2, below a mount table of many mounts",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", many_mounts()},
      {"sys/fs/cgroup/a/memory.max", "41943040\n"},
      {"sys/fs/cgroup/a/memory.current", "10485760\n"}},
     30 * M},
    {"v2, no usage to read: the limit whole",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "41943040\n"}},
     40 * M},
    {"v2, a group above is the tighter",
     {{"proc/self/cgroup", "0::/a/b\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "62914560\n"},
      {"sys/fs/cgroup/a/memory.current", "52428800\n"},
      {"sys/fs/cgroup/a/b/memory.max", "209715200\n"},
      {"sys/fs/cgroup/a/b/memory.current", "52428800\n"}},
     10 * M},
    {"v2, no limit anywhere",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "max\n"},
      {"sys/fs/cgroup/a/memory.high", "max\n"},
      {"sys/fs/cgroup/a/memory.current", "52428800\n"}},
     memory_unlimited},
    {"v2, the limit already reached",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "41943040\n"},
      {"sys/fs/cgroup/a/memory.current", "41947136\n"}},
     0},
    {"v2 in a container: the mount's root is the container's group",
     {{"proc/self/cgroup", "0::/system.slice/docker-1f.scope\n"},
      {"proc/self/mountinfo",
       "700 650 0:26 /system.slice/docker-1f.scope /sys/fs/cgroup ro,nosuid - cgroup2 cgroup rw\n"},
      {"sys/fs/cgroup/memory.max", "41943040\n"},
      {"sys/fs/cgroup/memory.current", "10485760\n"}},
     30 * M},
    {"v2 mounted where the name needs escapes",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n"},
      {"mnt/cg two/a/memory.max", "20971520\n"},
      {"mnt/cg two/a/memory.current", "0\n"}},
     20 * M},
    {"v1, the memory hierarchy among others, the limit on the group",
     {{"proc/self/cgroup", "5:devices:/\n4:memory:/process_api/f01b\n1:cpu:/\n0::/\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "2147483648\n"},
      {"sys/fs/cgroup/memory/process_api/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/memory/process_api/memory.usage_in_bytes", "1073741824\n"},
      {"sys/fs/cgroup/memory/process_api/f01b/memory.limit_in_bytes", "41943040\n"},
      {"sys/fs/cgroup/memory/process_api/f01b/memory.usage_in_bytes", "10485760\n"},
      // The cpu hierarchy has no say, whatever its files hold.
      {"sys/fs/cgroup/cpu/memory.limit_in_bytes", "1\n"}},
     30 * M},
    {"v1, a limit of many GiB",
     {{"proc/self/cgroup", "4:memory:/big\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/memory/big/memory.limit_in_bytes", "68719476736\n"},
      {"sys/fs/cgroup/memory/big/memory.usage_in_bytes", "1073741824\n"}},
     63 * 1024 * M},
    {"v1, no limit anywhere",
     {{"proc/self/cgroup", "4:memory:/a\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/memory/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "1073741824\n"}},
     memory_unlimited},
    {"v1 with memory beside another controller in one hierarchy, limited above",
     {{"proc/self/cgroup", "3:cpuacct,memory:/batch/job7\n"},
      {"proc/self/mountinfo", "41 36 0:37 / /sys/fs/cgroup/memory,cpuacct rw - cgroup cgroup rw,cpuacct,memory\n"},
      {"sys/fs/cgroup/memory,cpuacct/batch/memory.limit_in_bytes", "209715200\n"},
      {"sys/fs/cgroup/memory,cpuacct/batch/memory.usage_in_bytes", "104857600\n"},
      {"sys/fs/cgroup/memory,cpuacct/batch/job7/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/memory,cpuacct/batch/job7/memory.usage_in_bytes", "52428800\n"}},
     100 * M},
    {"v1 and v2 both limit: the tighter holds",
     {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", "104857600\n"},
      {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", "0\n"},
      {"sys/fs/cgroup/unified/b/memory.max", "73400320\n"},
      {"sys/fs/cgroup/unified/b/memory.current", "0\n"}},
     70 * M},
    {"a group outside what its hierarchy's mount shows counts for nothing",
     {{"proc/self/cgroup", "0::/elsewhere\n"},
      {"proc/self/mountinfo", "700 650 0:26 /mine /sys/fs/cgroup rw - cgroup2 cgroup rw\n"},
      {"sys/fs/cgroup/memory.max", "1048576\n"},
      {"sys/fs/cgroup/memory.current", "0\n"},
      {"sys/fs/cgroup/elsewhere/memory.max", "1048576\n"}},
     memory_unlimited},
    {"no /proc: the container's own group where it is mounted",
     {{"sys/fs/cgroup/memory.max", "41943040\n"}, {"sys/fs/cgroup/memory.current", "20971520\n"}},
     20 * M},
    {"no /proc, v1",
     {{"sys/fs/cgroup/memory/memory.limit_in_bytes", "41943040\n"},
      {"sys/fs/cgroup/memory/memory.usage_in_bytes", "31457280\n"}},
     10 * M},
    {"unreadable numbers count as no limit",
     {{"proc/self/cgroup", "0::/a\n"},
      {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
      {"sys/fs/cgroup/a/memory.max", "12x\n"},
      {"sys/fs/cgroup/a/memory.high", "\n"}},
     memory_unlimited},
};

// Writes one fixture file, making the folders on its way first. The path has to be absolute or at
// least not depend on its first character being a separator, as the search for slashes begins at
// the second one.
void write_file(const std::string &path, const std::string &content)
{
    // Makes each prefix that ends before a slash, from the outermost in: for /t/proc/self/cgroup
    // these are /t, /t/proc and /t/proc/self. Files of one case share folders, so mkdir often
    // finds one there already and fails with EEXIST; its result is therefore not looked at.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // content is on disk before anything reads it. Empty content still leaves an empty file, which
    // some group cases need.
    std::ofstream(path, std::ios::binary) << content;
}

// Gives the whole content, byte for byte. A file that cannot be opened gives an empty string, so
// in the comparisons below a missing file differs from any non-empty text expected of it.
std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // Stream buffer iterators skip no white space, so a stray newline in a file would show in the
    // exact comparisons.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A tree of the files under a new temporary root, which is returned.
std::string lay_out(const std::vector<std::pair<std::string, std::string>> &files)
{
    // The caller owns the folder and has to hand it to remove_tree when done; each case gets its
    // own, so no file of one case is seen by the next.
    const std::string root = make_temp_dir("groups");
    for (const auto &f : files)
        write_file(root + "/" + f.first, f.second);
    // The root comes back without a trailing slash, so users of it add one before a path.
    return root;
}

// Runs the whole table through one function, with nothing of the machine's own groups involved, so
// it needs no privileges.
TEST(MemoryRoom, FromTheGroupsFilesInEachLayout)
{
    for (const Tree &t : trees) {
        // Names the layout in any failure inside this round, since the line number is the same for
        // all of them.
        SCOPED_TRACE(t.name);
        const std::string root = lay_out(t.files);
        // An EXPECT and not an ASSERT: after a mismatch the tree is still removed and the
        // remaining layouts still run.
        EXPECT_EQ(memory_room_under(root.c_str()), t.room);
        remove_tree(root);
    }
}

// CPU quotas, the tightest of a group and those above it, rounded up to
// whole CPUs.
TEST(CpuQuota, FromTheGroupsFilesInEachLayout)
{
    // The same shape as Tree, with CPUs in place of bytes.
    const struct {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, 10000 / 100000 is 0.1
        // and gives 1. The result is capped at 1 << 20, where 1000000000000 / 1000 would be a
        // thousand million. The cpuset file in the v1 case checks that controller names are
        // matched whole, as cpu is a prefix of cpuset.
        int cpus;
    } cases[] = {
        {"v2, one and a half CPUs",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/a/cpu.max", "150000 100000\n"}},
         2},
        {"v2, none on the group, one above it",
         {{"proc/self/cgroup", "0::/a/b\n"},
          {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/a/cpu.max", "400000 100000\n"},
          {"sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
         4},
        {"v2, none anywhere",
         {{"proc/self/cgroup", "0::/a\n"},
          {"proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"},
          {"sys/fs/cgroup/a/cpu.max", "max 100000\n"}},
         cpu_quota_none},
        {"v1, cpu beside cpuacct, a tenth of a CPU counts as one",
         {{"proc/self/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/job\n"},
          {"proc/self/mountinfo", "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                                  "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "10000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpuset/cpu.cfs_quota_us", "1\n"}},
         1},
        {"v1, no quota (-1)",
         {{"proc/self/cgroup", "1:cpu:/\n"},
          {"proc/self/mountinfo", "37 36 0:33 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
         cpu_quota_none},
        {"no /proc: the container's own group",
         {{"sys/fs/cgroup/cpu.max", "200000 100000\n"}},
         2},
        {"v2, a quota past any machine's CPUs: as many as can be counted",
         {{"sys/fs/cgroup/cpu.max", "1000000000000 1000\n"}},
         1 << 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string root = lay_out(c.files);
        // As with memory, a mismatch must not stop the loop before the tree is removed.
        EXPECT_EQ(cpu_quota_under(root.c_str()), c.cpus);
        remove_tree(root);
    }
}

// The live hierarchy: a child process moved into a group of the test's
// own with a limit (v1 or v2, whichever this machine has) finds at most
// that limit, and no more than it less what it uses.
TEST(MemoryRoom, InAGroupOfItsOwnOnThisMachine)
{
    // Where no group can be made, dir is empty and why_not says why; the test is then skipped and
    // does not fail, since that depends on the machine and its privileges.
    TestGroup group = make_test_group("memory");
    if (group.dir.empty())
        GTEST_SKIP() << group.why_not;
    // The limit is set before the child joins, so the child is under it from its first moment in
    // the group.
    const std::int64_t limit = 40 * M;
    ASSERT_TRUE(limit_memory(group, limit)) << group.dir;
    // A child joins and not the test process, so the limit never weighs on the rest of the suite.
    // Once the child has ended the group holds no process, which the kernel demands before a group
    // can be removed.
    const Outcome o = run_child([&] {
        // A status of its own for a failed join: the status check below then fails, and the room
        // of some other group is not taken for this one's.
        if (!join_test_group(group))
            _exit(3);
        // The number travels back as text on standard output, which run_child collects in the
        // outcome. The cast matches %lld whatever type std::int64_t is on the platform.
        std::printf("%lld\n", static_cast<long long>(memory_room()));
    });
    // Comes before the ASSERT, which would leave the test at once: a child that failed must not
    // leave its group behind.
    EXPECT_TRUE(remove_test_group(group));
    ASSERT_EQ(o.status, 0) << o;
    const long long room = std::stoll(o.out);
    // Both bounds matter: usage past the limit must not give a negative room, and the room must be
    // strictly below 40 MiB because the group's own usage is taken off.
    EXPECT_GE(room, 0);
    EXPECT_LT(room, limit);
}

// And in a cpu group with a quota of one and a half CPUs: two threads at
// most, however many CPUs the mask holds.
TEST(CpuQuota, InAGroupOfItsOwnOnThisMachine)
{
    // One and a half CPUs: two threads at most; more CPUs' worth than the
    // mask holds: the mask's.  (Where the suite itself runs under a
    // quota, the tighter of the two holds.)
    const int mask = allowed_cpus();
    // Both elements are std::int64_t, as the braced list needs one type, and the second product is
    // made in 64 bits. With a mask of 8 CPUs the second quota is 1200000, worth 12 CPUs.
    for (const std::int64_t quota : {std::int64_t{150000}, std::int64_t{mask + 4} * 100000}) {
        SCOPED_TRACE("quota " + std::to_string(quota) + " of 100000");
        // A new group for each quota, so the second round does not start from the first one's
        // limit.
        TestGroup group = make_test_group("cpu");
        if (group.dir.empty())
            GTEST_SKIP() << group.why_not;
        // Under a group with a quota of its own (the suite run within one),
        // cgroup v1 refuses a child's larger quota.
        if (!limit_cpu(group, quota, 100000)) {
            // The group goes first, because the ASSERT after it may end the test.
            EXPECT_TRUE(remove_test_group(group));
            // Only the larger quota may be refused; a refusal of 150000 is a failure. For the
            // larger one the round is passed over.
            ASSERT_NE(quota, 150000) << group.dir;
            continue;
        }
        // Both numbers are read in one child after one join, so they describe the same group and
        // can be compared with each other.
        const Outcome o = run_child([&] {
            if (!join_test_group(group))
                _exit(3);
            std::printf("%d %d\n", cpu_quota(), process_cpu_count());
        });
        EXPECT_TRUE(remove_test_group(group));
        ASSERT_EQ(o.status, 0) << o;
        // Both values must be found in the output; a partly read line would leave a 0 that could
        // pass the upper bound below.
        int cpus = 0, threads = 0;
        ASSERT_EQ(std::sscanf(o.out.c_str(), "%d %d", &cpus, &threads), 2) << o;
        // The quota divided by the period, rounded up in whole numbers: (150000 + 99999) / 100000
        // is 2. It is an upper bound, since a group above may be tighter.
        EXPECT_LE(cpus, static_cast<int>((quota + 99999) / 100000));
        // The thread count is the smaller of quota and mask: 2 CPUs of quota on a mask of 1 give 1
        // thread, and 12 on a mask of 8 give 8.
        EXPECT_EQ(threads, cpus < mask ? cpus : mask);
        if (quota == 150000) {
            EXPECT_EQ(cpus, 2);
        }
    }
}

// The groups those tests make, over fixture trees: where each goes, what
// it writes for its limits and its process, and that it goes again.
struct GroupCase {
    const char *name;
    // Also selects which limit the test sets: limit_memory for "memory", limit_cpu for anything
    // else.
    const char *controller;
    std::vector<std::pair<std::string, std::string>> files;
    int version;             // 0: none can be made
    std::string parent;      // under the root, where the group goes
    // Empty where nothing has to be switched on: on v1, and on v2 where the parent's
    // cgroup.subtree_control already names the controller.
    std::string enabled_in;  // under the root, where the controller is enabled for it
    // The exact text expected, without a newline. For cpu, v2 takes quota and period in one file
    // and v1 in two.
    std::vector<std::pair<std::string, std::string>> limits;  // file in the group, its content
};

// The mount's root is /, so a group's name follows the mount point directly: /batch is
// sys/fs/cgroup/batch under the fixture's root.
const char v2_mount[] = "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";

// On v2 a group other than the top one cannot both hold processes and hand on controllers such as
// memory. In the first case session-3.scope holds 812 and 813, so the new group goes beside it in
// user.slice, which already hands memory on. In the second, batch holds no process and has cpu in
// cgroup.controllers but not in cgroup.subtree_control, so cpu must be enabled there first.
const std::vector<GroupCase> group_cases = {
    {"v2: the own group holds processes, its parent hands memory on: a sibling",
     "memory",
     {{"proc/self/cgroup", "0::/user.slice/session-3.scope\n"},
      {"proc/self/mountinfo", v2_mount},
      {"sys/fs/cgroup/cgroup.controllers", "cpuset cpu io memory pids\n"},
      {"sys/fs/cgroup/cgroup.subtree_control", "cpu memory pids\n"},
      {"sys/fs/cgroup/user.slice/cgroup.controllers", "cpu memory pids\n"},
      {"sys/fs/cgroup/user.slice/cgroup.subtree_control", "memory pids\n"},
      {"sys/fs/cgroup/user.slice/session-3.scope/cgroup.controllers", "memory pids\n"},
      {"sys/fs/cgroup/user.slice/session-3.scope/cgroup.subtree_control", ""},
      {"sys/fs/cgroup/user.slice/session-3.scope/cgroup.procs", "812\n813\n"}},
     2, "sys/fs/cgroup/user.slice", "", {{"memory.max", "41943040"}}},
    {"v2: a group above without processes has the controller but hands it on to none: enabled there",
     "cpu",
     {{"proc/self/cgroup", "0::/batch/job7\n"},
      {"proc/self/mountinfo", v2_mount},
      {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
      {"sys/fs/cgroup/cgroup.subtree_control", "cpu memory\n"},
      {"sys/fs/cgroup/batch/cgroup.controllers", "cpu memory\n"},
      {"sys/fs/cgroup/batch/cgroup.subtree_control", "memory\n"},
      {"sys/fs/cgroup/batch/cgroup.procs", ""},
      {"sys/fs/cgroup/batch/job7/cgroup.controllers", "memory\n"},
      {"sys/fs/cgroup/batch/job7/cgroup.procs", "40\n"}},
     2, "sys/fs/cgroup/batch", "sys/fs/cgroup/batch", {{"cpu.max", "150000 100000"}}},
    {"v2: in the top group, which may hold processes and hand controllers on",
     "memory",
     {{"proc/self/cgroup", "0::/\n"},
      {"proc/self/mountinfo", v2_mount},
      {"sys/fs/cgroup/cgroup.controllers", "cpu memory\n"},
      {"sys/fs/cgroup/cgroup.subtree_control", "cpu\n"},
      {"sys/fs/cgroup/cgroup.procs", "1\n2\n"}},
     2, "sys/fs/cgroup", "sys/fs/cgroup", {{"memory.max", "41943040"}}},
    {"v2 in a container: the mount's top is the container's group, mounted where the name needs escapes",
     "memory",
     {{"proc/self/cgroup", "0::/system.slice/docker-1f.scope/app\n"},
      {"proc/self/mountinfo",
       "700 650 0:26 /system.slice/docker-1f.scope /mnt/cg\\040two ro,nosuid - cgroup2 cgroup rw\n"},
      {"mnt/cg two/cgroup.controllers", "memory\n"},
      {"mnt/cg two/cgroup.subtree_control", "memory\n"},
      {"mnt/cg two/app/cgroup.controllers", "memory\n"},
      {"mnt/cg two/app/cgroup.procs", "1\n"}},
     2, "mnt/cg two", "", {{"memory.max", "41943040"}}},
    {"v2 in a container whose top holds processes: the kernel refuses to hand memory on",
     "memory",
     {{"proc/self/cgroup", "0::/a/b\n"},
      {"proc/self/mountinfo", "700 650 0:26 /a /sys/fs/cgroup rw - cgroup2 cgroup rw\n"},
      {"sys/fs/cgroup/cgroup.controllers", "memory\n"},
      {"sys/fs/cgroup/cgroup.procs", "1\n"},
      // A folder in its place: the write fails, as the kernel's EBUSY.
      {"sys/fs/cgroup/cgroup.subtree_control/refused", ""},
      {"sys/fs/cgroup/b/cgroup.controllers", "memory\n"},
      {"sys/fs/cgroup/b/cgroup.procs", "7\n"},
      // Above the mount: no group.
      {"sys/fs/cgroup.subtree_control", "memory\n"}},
     0, "", "", {}},
    {"hybrid: memory on v1, whatever the unified hierarchy shows",
     "memory",
     {{"proc/self/cgroup", "5:devices:/\n4:memory:/process_api/f01b\n1:cpu:/\n0::/\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/memory/process_api/f01b/memory.limit_in_bytes", v1_unlimited},
      {"sys/fs/cgroup/unified/cgroup.controllers", "memory\n"}},
     1, "sys/fs/cgroup/memory/process_api/f01b", "", {{"memory.limit_in_bytes", "41943040"}}},
    {"v1: cpu beside cpuacct in one hierarchy",
     "cpu",
     {{"proc/self/cgroup", "3:cpuset:/\n2:cpu,cpuacct:/job\n"},
      {"proc/self/mountinfo", "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
                              "39 36 0:35 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"},
      {"sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"}},
     1, "sys/fs/cgroup/cpu,cpuacct/job", "",
     {{"cpu.cfs_period_us", "100000"}, {"cpu.cfs_quota_us", "150000"}}},
    {"hybrid: the unified hierarchy has no cpu, and no v1 one does either",
     "cpu",
     {{"proc/self/cgroup", "4:memory:/a\n0::/\n"},
      {"proc/self/mountinfo", hybrid_mounts},
      {"sys/fs/cgroup/unified/cgroup.controllers", "hugetlb\n"}},
     0, "", "", {}},
};

TEST(TestGroups, MadeWhereTheHierarchyAllowsInEachLayout)
{
    // Each round follows a group through its life: made, limited, joined, its files compared, then
    // removed. Where a later step needs the result of an earlier one, the round is cut short after
    // removing the tree.
    for (const GroupCase &c : group_cases) {
        SCOPED_TRACE(c.name);
        const std::string root = lay_out(c.files);
        // The root makes the search start in the fixture tree and not in the machine's own /proc
        // and /sys.
        TestGroup group = make_test_group(c.controller, root);
        EXPECT_EQ(group.version, c.version);
        // Where no group can be made the caller must learn both that and why, as the live tests
        // print why_not when they skip.
        if (c.version == 0) {
            EXPECT_EQ(group.dir, "");
            EXPECT_NE(group.why_not, "");
            remove_tree(root);
            continue;
        }
        const std::string parent = root + "/" + c.parent;
        // The slash is part of the comparison, so a folder batch2 is not taken for one inside
        // batch. A dir shorter than the parent just gives a shorter substr and fails here. The
        // round ends then, as the steps below would write to an unexpected place.
        if (group.dir.substr(0, parent.size() + 1) != parent + "/") {
            ADD_FAILURE() << group.dir << " is not in " << parent;
            remove_tree(root);
            continue;
        }
        // No further slash after the parent's: the group is a direct child and not deeper down.
        EXPECT_EQ(group.dir.find('/', parent.size() + 1), std::string::npos) << group.dir;
        EXPECT_EQ(group.enabled_in, c.enabled_in.empty() ? "" : root + "/" + c.enabled_in);
        if (!c.enabled_in.empty()) {
            // In the kernel's file this text is a command; here it is a plain file that keeps what
            // was last written. For batch the original "memory" line has to have given way to
            // exactly "+cpu".
            EXPECT_EQ(read_file(root + "/" + c.enabled_in + "/cgroup.subtree_control"),
                      "+" + std::string(c.controller));
        }
        // The controller is made a std::string because == on two char pointers would compare
        // addresses. The values are those in the limits column: 40 * M is 41943040.
        EXPECT_TRUE(std::string(c.controller) == "memory" ? limit_memory(group, 40 * M)
                                                           : limit_cpu(group, 150000, 100000));
        // A made-up process number: in a fixture tree it is only text in a plain file, so no
        // process is moved.
        EXPECT_TRUE(join_test_group(group, 4242));
        // What went into the group's files, which go then as the kernel's
        // would.
        std::vector<std::pair<std::string, std::string>> limits = c.limits;
        // Joining writes the same file in both versions, so it is added here and not repeated in
        // each case.
        limits.push_back({"cgroup.procs", "4242"});
        // A plain folder with files in it cannot be removed by rmdir, unlike a control group, so
        // each file is unlinked once its content has been compared.
        for (const auto &l : limits) {
            EXPECT_EQ(read_file(group.dir + "/" + l.first), l.second) << l.first;
            unlink((group.dir + "/" + l.first).c_str());
        }
        // Kept aside because removing the group clears group.dir, and the path is still needed to
        // see that the folder is gone.
        const std::string dir = group.dir;
        EXPECT_TRUE(remove_test_group(group));
        EXPECT_EQ(group.dir, "");
        struct stat st;
        EXPECT_NE(stat(dir.c_str(), &st), 0) << "the group stays";
        if (!c.enabled_in.empty()) {
            // What was enabled for the group has to be taken back after it: the file now holds
            // "-cpu" where it held "+cpu" before. Where the controller was on already, nothing of
            // the kind is expected.
            EXPECT_EQ(read_file(root + "/" + c.enabled_in + "/cgroup.subtree_control"),
                      "-" + std::string(c.controller));
        }
        remove_tree(root);
    }
}

}  // namespace
