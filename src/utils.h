// utils.h - the tool's support routines: the error exit, allocation and
// stream opening that never hand a failure back, line input of any length,
// and path name helpers.
//
// The x-prefixed routines end the program through fatal where the C library
// would give null.  Blocks, copies, lines and streams belong to the caller.
#ifndef FILECRC_UTILS_H
#define FILECRC_UTILS_H

#include <cstddef>
#include <cstdio>

// The program's name as messages show it; set once at start-up.
extern char *progname;

// Writes "<progname>: <message>\n" to standard error and exits with status 1.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));

void *xmalloc(std::size_t size);
void *xrealloc(void *block, std::size_t size);
char *xstrdup(const char *s);
std::FILE *xfopen(const char *path, const char *mode);

// One line, newline included, in a block of its own; null at end of input or
// after a read error (tell them apart with feof).
char *fgets_line(std::FILE *stream);

// The last component of path: what follows the last slash, backslash or
// colon.  Points into path.
const char *get_basename(const char *path);
// Cuts a trailing ".EXE" or ".COM" (any case) off name, in place.
char *suppress_extension(char *name);
// Turns every backslash of path into a slash, in place.
char *toslash(char *path);

#endif
