// The option parser of the Windows build, held against the C library's
// getopt_long over one table of command lines: the same returns, the same
// index after every call, the same order of argv, and the same bytes on
// standard error.  Each parse runs in a child of its own, so that neither
// parser's state from one case reaches the next.
#include <gtest/gtest.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "child.h"
#include "options.h"

namespace {

int flag_target = 0;

// The tool's own table.
const struct option tool_rows[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"short-crc", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

// The same with rows that show the rest of the matching: a name that is a
// prefix of another (exact wins), rows a prefix names that would do the
// same (no ambiguity) or not (listed once each against the first), and rows
// that set a flag.
const struct option more_rows[] = {
    {"quiet", no_argument, nullptr, 'q'},
    {"short-crc", no_argument, nullptr, 's'},
    {"verbose", no_argument, nullptr, 'v'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"verb", no_argument, nullptr, 'b'},
    {"quiet", no_argument, nullptr, 'q'},
    {"quietly", no_argument, nullptr, 'q'},
    {"quilt", no_argument, nullptr, 'Q'},
    {"version", no_argument, nullptr, 'W'},
    {"quieter", no_argument, nullptr, 'Q'},
    {"flagged", no_argument, &flag_target, 7},
    {"flagger", no_argument, &flag_target, 7},
    {"flagpole", no_argument, &flag_target, 8},
    {nullptr, 0, nullptr, 0},
};

struct Setting {
    const char *name;
    const char *short_options;
    const struct option *rows;
    const char *posixly_correct;  // null: not in the environment
};

const Setting settings[] = {
    {"tool table", "qsvhV", tool_rows, nullptr},
    {"POSIXLY_CORRECT=1", "qsvhV", tool_rows, "1"},
    {"POSIXLY_CORRECT empty", "qsvhV", tool_rows, ""},
    {"leading +", "+qsvhV", tool_rows, nullptr},
    {"more rows", "qsvhVbQ", more_rows, nullptr},
    {"more rows, POSIXLY_CORRECT", "qsvhVbQ", more_rows, "1"},
};

using Words = std::vector<std::string>;

const Words command_lines[] = {
    {},
    {"file"},
    {"-s", "file"},
    {"file", "-s"},
    {"a", "-s", "b", "-v", "c"},
    {"a", "b", "-s", "c", "-v"},
    {"-sv", "file"},
    {"f", "-vsq", "g", "-h", "-V"},
    // Refused short options, alone and in a group.
    {"-x"},
    {"-sxv", "f"},
    {"-sx"},
    {"-s-v"},
    {"-\xc3\xa9"},
    {"-:", "-?", "-+"},
    // Long options: unknown, prefixes, ambiguous, with a value.
    {"--foo"},
    {"--foo=bar"},
    {"---x"},
    {"---"},
    {"--=x"},
    {"--="},
    {"--ver"},
    {"--v"},
    {"--ver=x"},
    {"--verb"},
    {"--verbo", "file"},
    {"--verbose"},
    {"--version"},
    {"--vers"},
    {"--q", "--qui", "--quie", "--quiet", "--quil", "--quiete"},
    {"--s", "--short", "--short-crc", "--short-crcx"},
    {"--h", "--he=1"},
    {"--verbose=1"},
    {"--verb=x"},
    {"--q="},
    {"--quiet=="},
    {"--flag", "--flagg", "--flagged=1", "--flagp"},
    {"--QUIET", "--Help"},
    // The end of the options, lone dashes and empty words.
    {"--"},
    {"-s", "--"},
    {"--", "-s"},
    {"a", "-s", "b", "--", "-v", "c"},
    {"--", "--", "-s"},
    {"a", "--"},
    {"a", "b", "--", "c"},
    {"-"},
    {"-s", "-", "-v"},
    {"-", "-s"},
    {"-", "--", "-"},
    {""},
    {"", "-s"},
    {"-s", "", "-v"},
    {"", "", "--", ""},
    // Refusals among operands.
    {"a", "-x", "b", "--foo", "c", "--ver", "d", "--help=no"},
    {"-q", "a", "-s", "b", "-h"},
};

std::string show(int argc, char **argv)
{
    std::string line;
    for (int i = 0; i < argc; ++i)
        line += std::string(i ? " <" : "<") + argv[i] + ">";
    return line;
}

// Parses words (after argv[0]) with getopt_long, or else with the tool's
// parser, and prints each return with the index after it, and argv at the
// end, to standard output.
void parse(const Setting &s, const Words &words, bool ours)
{
    if (s.posixly_correct)
        setenv("POSIXLY_CORRECT", s.posixly_correct, 1);
    else
        unsetenv("POSIXLY_CORRECT");
    std::vector<std::string> storage = {"prog"};
    storage.insert(storage.end(), words.begin(), words.end());
    std::vector<char *> argv;
    for (std::string &w : storage)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    flag_target = 0;
    if (ours)
        opt_index = 0;
    else
        optind = 0;
    for (int calls = 0; calls < 100; ++calls) {
        const int got = ours ? next_option(argc, argv.data(), s.short_options, s.rows)
                             : getopt_long(argc, argv.data(), s.short_options, s.rows, nullptr);
        const int index = ours ? opt_index : optind;
        std::printf("%d index %d flag %d: %s\n", got, index, flag_target,
                    show(argc, argv.data()).c_str());
        if (got == -1)
            break;
    }
}

std::string describe(const Setting &s, const Words &words)
{
    std::string d = std::string(s.name) + ":";
    for (const std::string &w : words)
        d += " '" + w + "'";
    return d;
}

TEST(Options, AsTheCLibraryParses)
{
    for (const Setting &s : settings)
        for (const Words &words : command_lines) {
            const Outcome theirs = run_child([&] { parse(s, words, false); });
            const Outcome ours = run_child([&] { parse(s, words, true); });
            SCOPED_TRACE(describe(s, words));
            ASSERT_EQ(theirs.status, 0);
            EXPECT_EQ(ours.status, 0);
            EXPECT_EQ(ours.out, theirs.out);
            EXPECT_EQ(ours.err, theirs.err);
        }
}

// Guards the comparison itself: these are the C library's words, as read
// off its messages, and the parser gives them.
TEST(Options, RefusalsWordedAsTheCLibrary)
{
    const struct {
        const char *word;
        const char *err;
    } cases[] = {
        {"-x", "prog: invalid option -- 'x'\n"},
        {"--foo", "prog: unrecognized option '--foo'\n"},
        {"--ver", "prog: option '--ver' is ambiguous; possibilities: '--verbose' '--version'\n"},
        {"--verbose=1", "prog: option '--verbose' doesn't allow an argument\n"},
    };
    for (const auto &c : cases) {
        const Outcome o = run_child([&] { parse(settings[0], {c.word}, true); });
        EXPECT_EQ(o.err, c.err) << c.word;
        EXPECT_EQ(o.out.substr(0, 3), "63 ") << c.word;
    }
}

// Setting the index to 0 starts over: a second parse in the same process,
// of another argv, after one left in the middle of a group, and with
// POSIXLY_CORRECT changed between them.
TEST(Options, IndexZeroStartsOver)
{
    auto twice = [](bool ours) {
        return run_child([ours] {
            Setting s = settings[0];
            parse(s, {"a", "-sv", "b"}, ours);
            s.posixly_correct = "1";
            parse(s, {"-s", "c", "-v"}, ours);
            s.posixly_correct = nullptr;
            std::vector<std::string> first = {"prog", "-sxv", "a"};
            char *argv[] = {&first[0][0], &first[1][0], &first[2][0], nullptr};
            if (ours) {
                opt_index = 0;
                next_option(3, argv, "qsvhV", tool_rows);
            } else {
                optind = 0;
                getopt_long(3, argv, "qsvhV", tool_rows, nullptr);
            }
            parse(s, {"c", "-q"}, ours);
        });
    };
    const Outcome theirs = twice(false), ours = twice(true);
    EXPECT_EQ(ours.out, theirs.out);
    EXPECT_EQ(ours.err, theirs.err);
    EXPECT_EQ(ours.status, 0);
}

}  // namespace
