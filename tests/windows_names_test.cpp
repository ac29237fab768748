// Windows: the named file is the one the command line names, even where
// its UTF-16 name has no UTF-8 form.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform.h"

char *progname = nullptr;  // fatal names the program by it

namespace {

bool make(const std::wstring &name, const std::string &contents)
{
    const int fd = _wopen(name.c_str(), _O_CREAT | _O_TRUNC | _O_WRONLY | _O_BINARY, _S_IREAD | _S_IWRITE);
    if (fd < 0)
        return false;
    const bool ok = _write(fd, contents.data(), static_cast<unsigned>(contents.size())) ==
                    static_cast<int>(contents.size());
    _close(fd);
    return ok;
}

std::string read_all(int fd)
{
    std::string s;
    char buf[64];
    int n;
    while ((n = _read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    return s;
}

// A lone surrogate shows as U+FFFD in the UTF-8 word; the file with U+FFFD
// in its name is another one and must not be read in its place.
TEST(WindowsNames, LoneSurrogateNamesItsOwnFile)
{
    const std::wstring lone = L"sur\xD800x.txt", look_alike = L"sur\xFFFDx.txt";
    ASSERT_TRUE(make(look_alike, "123456789"));
    const bool have_lone = make(lone, "abc");
    wchar_t first[] = L"filecrc.exe";
    std::wstring operand = lone;
    wchar_t *wargv[] = {first, &operand[0], nullptr};
    char **argv = windows_arguments(2, wargv);
    EXPECT_STREQ(argv[1], "sur\xEF\xBF\xBDx.txt");  // shown with U+FFFD

    file_status status;
    if (have_lone) {
        ASSERT_EQ(path_status(argv[1], &status), 0);
        EXPECT_EQ(status.st_size, 3);
        const int fd = path_open(argv[1], _O_RDONLY | _O_BINARY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_all(fd), "abc");
        _close(fd);
        _wunlink(lone.c_str());
    } else {
        // The file system takes no such name: the operand names no file.
        EXPECT_NE(path_status(argv[1], &status), 0);
        EXPECT_LT(path_open(argv[1], _O_RDONLY | _O_BINARY), 0);
    }
    // A copy of the same UTF-8 text is no word of the command line: it is
    // U+FFFD itself, and names the look-alike.
    std::string copy = argv[1];
    ASSERT_EQ(path_status(copy.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 9);
    _wunlink(look_alike.c_str());
}

}  // namespace
