// libFuzzer: fgets_line over arbitrary bytes in memory.  No crash, no read
// past a block, and the lines it returns are what a model of its reads says:
// chunks of up to 255 characters that end after a newline; a chunk's text
// ends at its first NUL; a line ends with a chunk shorter than 255 characters
// or with a newline; a last line whose final chunk was full gets a newline.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "utils.h"

char *progname = const_cast<char *>("fuzz_lines");

namespace {

std::vector<std::string> model(const std::string &in)
{
    std::vector<std::string> lines;
    std::string line;
    std::size_t at = 0;
    while (at < in.size()) {
        std::size_t end = at;
        while (end < in.size() && end - at < 255 && in[end] != '\n')
            ++end;
        if (end < in.size() && end - at < 255)  // take the newline too
            ++end;
        const std::string chunk = in.substr(at, end - at);
        at = end;
        const std::string text = chunk.substr(0, std::strlen(chunk.c_str()));
        line += text;
        if (text.size() < 255 || line.back() == '\n') {
            lines.push_back(line);
            line.clear();
        }
    }
    if (!line.empty())
        lines.push_back(line + "\n");
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::string input(reinterpret_cast<const char *>(data), size);
    std::FILE *f = fmemopen(&input[0], size, "r");
    if (!f)
        return 0;
    std::vector<std::string> got;
    while (char *line = fgets_line(f)) {
        got.emplace_back(line);
        std::free(line);
    }
    if (!std::feof(f) || std::ferror(f))
        std::abort();
    std::fclose(f);
    if (got != model(input))
        std::abort();
    return 0;
}
