// Running code and programs in child processes, with their standard output
// and standard error captured exactly, and on a pseudo-terminal.
#ifndef FILECRC_TESTS_CHILD_H
#define FILECRC_TESTS_CHILD_H

#include <functional>
#include <string>
#include <vector>

struct Outcome {
    int status = -1;      // the exit status; 128 + N after signal N
    std::string out;      // standard output (on a pseudo-terminal: what it showed)
    std::string err;      // standard error
    bool timed_out = false;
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
    int timeout_seconds = 120;
};

Outcome run_program(const Launch &launch);

#endif
