// options.h - a command-line option parser that takes options and words its
// refusals as the GNU C library's getopt_long does.
//
// The Windows build uses it in place of its C runtime's getopt_long, whose
// messages are worded differently, so that the tool says the same things on
// every system.  It does what the tool asks of it and no more:
//  - short_options holds option letters only, none taking an argument (no
//    ':' markers).  A leading '+' stops at the first operand, as
//    POSIXLY_CORRECT in the environment does.  A leading '-' or ':' means
//    nothing special here: it is taken as one more option letter.
//  - every row of long_options is no_argument; a row's flag, where not null,
//    is set to its val and 0 returned, otherwise val is returned.  The table
//    ends with a row whose name is null.
// Otherwise as glibc: options may follow operands, and argv is reordered so
// that the operands come after the options; "--" ends the options; "-" and
// "" are operands; short options may be grouped; a long option is known by
// any prefix that names one row (or rows that differ in nothing else), and
// an exact name wins over longer ones.  A refusal is written to standard
// error, prefixed by argv[0], and returns '?'.  There is no optarg, optopt,
// opterr or long index.
#ifndef FILECRC_OPTIONS_H
#define FILECRC_OPTIONS_H

#include <getopt.h>

// Where the next word to look at is; once next_option returns -1, the first
// operand.  Setting it to 0 starts a new parse (of any argv).
extern int opt_index;

// The next option's letter (or val), '?' for a refusal, -1 at the end of
// the options.
int next_option(int argc, char **argv, const char *short_options,
                const struct option *long_options);

#endif
