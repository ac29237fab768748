// options.cpp - option parsing worded as the GNU C library's getopt_long.
#include "options.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

[[maybe_unused]] __attribute__((used)) static const char rcsid[] = "$Id$";

int opt_index = 1;

static bool started = false;
static bool in_order = false;           // stop at the first operand
static const char *cluster = nullptr;   // the rest of a word of short options
// Operands passed over and not yet moved behind the options that followed
// them: argv[skipped_from] up to argv[skipped_to].  They are moved on the
// call after, so that opt_index runs as glibc's optind does.
static int skipped_from = 1;
static int skipped_to = 1;

static bool is_operand(const char *word)
{
    return word[0] != '-' || word[1] == '\0';
}

// Moves the options between the skipped operands and opt_index ahead of
// those operands, keeping both in their order.
static void move_skipped(char **argv)
{
    std::rotate(argv + skipped_from, argv + skipped_to, argv + opt_index);
    skipped_from += opt_index - skipped_to;
    skipped_to = opt_index;
}

// Rows that a prefix may name together without being ambiguous: they would
// do the same.
static bool same_effect(const struct option *a, const struct option *b)
{
    return a->has_arg == b->has_arg && a->flag == b->flag && a->val == b->val;
}

static int long_option(char **argv, const char *word, const struct option *rows)
{
    const char *name = word + 2;
    const char *equals = std::strchr(name, '=');
    const std::size_t length = equals ? static_cast<std::size_t>(equals - name) : std::strlen(name);
    const struct option *found = nullptr;
    bool ambiguous = false;
    for (const struct option *row = rows; row->name; ++row) {
        if (std::strncmp(row->name, name, length) != 0)
            continue;
        if (row->name[length] == '\0') {
            found = row;
            ambiguous = false;
            break;
        }
        if (!found)
            found = row;
        else if (!same_effect(found, row))
            ambiguous = true;
    }
    if (!found) {
        std::fprintf(stderr, "%s: unrecognized option '%s'\n", argv[0], word);
        return '?';
    }
    if (ambiguous) {
        // The first row that the prefix names, then each that would do
        // something else than it.
        std::fprintf(stderr, "%s: option '%s' is ambiguous; possibilities:", argv[0], word);
        for (const struct option *row = found; row->name; ++row)
            if (std::strncmp(row->name, name, length) == 0 &&
                (row == found || !same_effect(found, row)))
                std::fprintf(stderr, " '--%s'", row->name);
        std::fputs("\n", stderr);
        return '?';
    }
    if (equals) {
        std::fprintf(stderr, "%s: option '--%s' doesn't allow an argument\n", argv[0], found->name);
        return '?';
    }
    if (found->flag) {
        *found->flag = found->val;
        return 0;
    }
    return found->val;
}

int next_option(int argc, char **argv, const char *short_options,
                const struct option *long_options)
{
    if (opt_index == 0 || !started) {
        if (opt_index == 0)
            opt_index = 1;
        started = true;
        cluster = nullptr;
        skipped_from = skipped_to = opt_index;
        in_order = short_options[0] == '+' || std::getenv("POSIXLY_CORRECT") != nullptr;
    }
    const char *letters = short_options[0] == '+' ? short_options + 1 : short_options;

    if (!cluster || *cluster == '\0') {
        cluster = nullptr;
        move_skipped(argv);
        if (!in_order) {
            while (opt_index < argc && is_operand(argv[opt_index]))
                ++opt_index;
            skipped_to = opt_index;
        }
        if (opt_index >= argc) {
            opt_index = skipped_from;
            return -1;
        }
        const char *word = argv[opt_index];
        if (is_operand(word))
            return -1;
        if (std::strcmp(word, "--") == 0) {
            // The "--" goes ahead of the skipped operands too.
            ++opt_index;
            move_skipped(argv);
            opt_index = skipped_from;
            return -1;
        }
        if (word[1] == '-') {
            ++opt_index;
            return long_option(argv, word, long_options);
        }
        cluster = word + 1;
    }

    const char letter = *cluster++;
    if (*cluster == '\0')
        ++opt_index;
    if (std::strchr(letters, letter))
        return static_cast<unsigned char>(letter);
    std::fprintf(stderr, "%s: invalid option -- '%c'\n", argv[0], letter);
    return '?';
}
