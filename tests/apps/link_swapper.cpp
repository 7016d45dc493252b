// For tools_link_race.sh: swaps "target" in the current folder between a
// link to elsewhere/decoy and a regular file (or an empty folder) with no
// pause, until a file "stop" appears; "swaps.count" says how many swaps so
// far (every hundred, and at the end).  A folder the tool made at "target"
// is kept aside as old.N.  A compiled loop, so that the swaps are many and
// start at once.
//   link_swapper file|folder
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void writeCount(long n)
{
    if (std::FILE* f = std::fopen("swaps.new", "w")) {
        std::fprintf(f, "%ld\n", n);
        std::fclose(f);
        std::rename("swaps.new", "swaps.count");
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool folder = argc == 2 && std::strcmp(argv[1], "folder") == 0;
    if (argc != 2 || (!folder && std::strcmp(argv[1], "file") != 0)) {
        std::fprintf(stderr, "usage: link_swapper file|folder\n");
        return 2;
    }
    if (std::FILE* f = std::fopen("a file", "w")) {
        std::fputs("a file\n", f);
        std::fclose(f);
    }
    long n = 0;
    for (;; n += 2) {
        if (n % 100 == 0) {
            if (::access("stop", F_OK) == 0)
                break;
            writeCount(n);
        }
        ::unlink("swap.link");
        if (::symlink("elsewhere/decoy", "swap.link") != 0)
            return 1;
        if (folder) {
            struct stat st {};
            if (::lstat("target", &st) == 0 && S_ISDIR(st.st_mode) && ::rmdir("target") != 0)
                std::rename("target", ("old." + std::to_string(n)).c_str());  // what the tool made
            if (std::rename("swap.link", "target") != 0)
                continue;  // the tool made its folder meanwhile: next time
            ::mkdir("swap.new", 0777);
            ::unlink("target");
            if (std::rename("swap.new", "target") != 0)
                ::rmdir("swap.new");
        } else {
            std::rename("swap.link", "target");
            ::unlink("swap.new");
            if (::link("a file", "swap.new") == 0)
                std::rename("swap.new", "target");
        }
    }
    writeCount(n);
    return 0;
}
