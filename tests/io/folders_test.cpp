// io/folders.h: the path splitter, the folder walk that follows no link,
// folders made as mkdir -p does, and a folder whose reading fails.
#include "io/folders.h"
#include "tests/support/faults.h"
#include "tests/support/testfiles.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using psi::io::FolderWalk;

namespace {

TEST(SplitPath, ParentAndBase)
{
    const struct {
        const char* path;
        const char* parent;
        const char* base;
    } rows[] = {
        {"a/b/c.tsv", "a/b", "c.tsv"}, {"c.tsv", "", "c.tsv"}, {"/c", "/", "c"},
        {"a/", "a", ""},               {"", "", ""},
    };
    for (const auto& row : rows) {
        const psi::io::PathParts parts = psi::io::SplitPath(row.path);
        EXPECT_EQ(parts.parent, row.parent) << row.path;
        EXPECT_EQ(parts.base, row.base) << row.path;
        // An empty parent means the current folder, so FolderOf gives "." for "c.tsv" where
        // SplitPath gives "". The root stays "/" in both, as "/c" shows.
        EXPECT_EQ(psi::io::FolderOf(row.path), *row.parent ? row.parent : ".") << row.path;
    }
}

TEST(WalkFolders, StopsAtWhatIsNotAFolderAndNeverFollowsALink)
{
    TempDir dir;
    fs::create_directories(dir.path + "/a/b");
    spit(dir.path + "/a/file", "x");
    // The link leads to a real folder, so a walk that followed it would end with Stop::None
    // instead of Stop::Link.
    fs::create_directory_symlink(dir.path + "/a/b", dir.path + "/a/link");
    const psi::io::UniqueFd root(::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const struct {
        const char* rel;
        FolderWalk::Stop stop;
        const char* reached;
    } rows[] = {
        {"", FolderWalk::Stop::None, ""},
        {"a/b", FolderWalk::Stop::None, "a/b"},
        {"a/missing/c", FolderWalk::Stop::Missing, "a/missing"},
        {"a/file/c", FolderWalk::Stop::File, "a/file"},
        {"a/link", FolderWalk::Stop::Link, "a/link"},
    };
    for (const auto& row : rows) {
        const FolderWalk walk = psi::io::WalkFolders(root.get(), row.rel);
        EXPECT_EQ(walk.stop, row.stop) << row.rel;
        // The path reached includes the part that stopped the walk but nothing after it:
        // "a/missing/c" gives "a/missing".
        EXPECT_EQ(walk.reached, row.reached) << row.rel;
        // A descriptor comes back only from a complete walk; a stopped one must not hand out the
        // last folder it opened.
        EXPECT_EQ(walk.folder.valid(), row.stop == FolderWalk::Stop::None) << row.rel;
    }
}

TEST(MakeFolderPath, MakesWhatIsMissingAndSaysWhatIsInTheWay)
{
    TempDir dir;
    // One call makes a, b and c, and the trailing slash adds no empty last part.
    EXPECT_EQ(psi::io::MakeFolderPath(dir.path + "/a/b/c/"), 0);
    EXPECT_TRUE(fs::is_directory(dir.path + "/a/b/c"));
    EXPECT_EQ(psi::io::MakeFolderPath(dir.path + "/a/b"), 0);  // there already
    spit(dir.path + "/a/file", "x");
    // The result is the errno value itself, with 0 for success, not -1.
    EXPECT_EQ(psi::io::MakeFolderPath(dir.path + "/a/file/d"), ENOTDIR);
}

// A folder that cannot be read whole is an error, not a shorter list.
TEST(ListFolder, AFailingReadIsReported)
{
    TempDir dir;
    spit(dir.path + "/one", "1");
    spit(dir.path + "/two", "2");
    std::vector<std::string> names;
    ASSERT_EQ(psi::io::ListFolder(dir.path, names), 0);
    // The count shows that "." and ".." are left out. Names are not compared, since readdir
    // promises no order.
    EXPECT_EQ(names.size(), 2u);
    psi::test::SysFaults faults;
    for (const char* call : {"opendir", "readdir"}) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so
        // this case needs its own check.
        faults.FailAt(0, EIO, call);
        names.clear();
        EXPECT_EQ(psi::io::ListFolder(dir.path, names), EIO) << call;
        EXPECT_TRUE(faults.failed()) << call;
    }
}

} // namespace
