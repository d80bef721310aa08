/*
 * Exercises the atomic write on real files in a test folder, judging it by the folder's listing,
 * the target's content and the returned status. The content callback doubles as a probe: it runs
 * while the temporary exists and before the rename, so what it sees or throws shows the state in
 * the middle of a write. One table drives the failures, and each row starts from a freshly built
 * folder.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "common/test_support.h"

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public kelvane_test::TempDirTest {
  protected:
    // Sorted because directory iteration has no set order. A name starting with "." sorts before
    // the letters, so a temporary comes ahead of out.txt.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(AtomicFileTest, ReplacesTheTargetOnlyOnceTheContentIsComplete) {
    const std::string path = Path("out.txt");
    std::ofstream(path) << "old";
    // A large content, so that a partial write would show as a short file.
    const std::string text(3 << 20, 'x');
    std::vector<std::string> during;
    std::string target_during;
    const Status st = Write_File_Atomically(path, [&](std::ostream& out) {
        out << text.substr(0, text.size() / 2);
        // Taken with half the content handed over, before the rename can happen; both captures are
        // checked after the call returns.
        during = Entries();
        target_during = kelvane_test::Read_File(path);
        out << text.substr(text.size() / 2);
        return true;
    });
    ASSERT_TRUE(st) << st.message;
    EXPECT_EQ(kelvane_test::Read_File(path), text);
    EXPECT_EQ(Entries(), std::vector<std::string>{"out.txt"});
    // While it was being written, the content went to one temporary in the target's folder and the target
    // still held the old file.
    ASSERT_EQ(during.size(), 2u);
    // rfind with position 0 matches only at the start. The hex digits that follow are random, so
    // just the prefix is compared.
    EXPECT_EQ(during[0].rfind(".out.txt.tmp", 0), 0u) << during[0];
    EXPECT_EQ(during[1], "out.txt");
    EXPECT_EQ(target_during, "old");
}

TEST_F(AtomicFileTest, FailuresRemoveTheTemporaryAndKeepTheOldFile) {
    struct Case {
        const char* name;
        std::string path;                      // relative to the test folder
        bool writes;                           // what the content writer reports
        std::vector<std::string> expect_left;  // the folder's entries afterwards
        std::string expected;                  // part of the message
        bool runs_out = false;                 // the content writer runs out of memory (std::bad_alloc)
    };
    const Case cases[] = {
        {"the content writer fails", "out.txt", false, {"out.txt"}, "write failed"},
        {"the path names a folder", "dir", true, {"dir"}, "the path names a folder, not a regular file"},
        {"the path is a loop of symbolic links", "loop", true, {"loop"}, "a loop of symbolic links"},
        {"the folder does not exist", "missing/out.txt", true, {}, "cannot open a temporary file"},
        {"the path names no file", "", true, {}, "the path names no file"},
        {"the content writer runs out of memory", "out.txt", true, {"out.txt"}, "not enough memory", true},
    };
    for (const Case& c : cases) {
        // Rebuilt for each row, so that leftovers of one case cannot hide or cause a failure in
        // the next.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::ofstream(Path("out.txt")) << "old";
        fs::create_directories(dir_ / "dir" / "inside");
        // The relative target is resolved against the link's own folder, so the link leads to
        // itself.
        fs::create_symlink("loop", dir_ / "loop");
        std::vector<std::string> expect_left = c.expect_left;
        // out.txt, dir and loop are always there; the cases name only what they are about.
        for (const char* always : {"dir", "loop", "out.txt"})
            if (std::find(expect_left.begin(), expect_left.end(), always) == expect_left.end())
                expect_left.push_back(always);
        // Appending breaks the order Entries returns: {"loop"} grows to loop, dir, out.txt and
        // must become dir, loop, out.txt.
        std::sort(expect_left.begin(), expect_left.end());

        const std::string path = c.path.empty() ? Path("") : Path(c.path);
        Status st;
        EXPECT_NO_THROW(st = Write_File_Atomically(path,
                                                   [&](std::ostream& out) {
                                                       out << "new content";
                                                       // Thrown after some text went out, so a temporary is
                                                       // there to clean up, and outside any stream
                                                       // insertion, so the stream cannot turn it into an
                                                       // error flag.
                                                       if (c.runs_out) throw std::bad_alloc();
                                                       return c.writes;
                                                   }))
            << c.name;
        EXPECT_FALSE(st) << c.name;
        EXPECT_NE(st.message.find(c.expected), std::string::npos) << c.name << ": " << st.message;
        EXPECT_EQ(Entries(), expect_left) << c.name;  // no temporary behind
        EXPECT_EQ(kelvane_test::Read_File(Path("out.txt")), "old") << c.name;
        EXPECT_TRUE(fs::is_directory(dir_ / "dir" / "inside")) << c.name;
    }
}

TEST_F(AtomicFileTest, WritesBytesAsGivenInTheClassicLocale) {
    const std::string path = Path("data.bin");
    // The length is needed: without it the string would end at the NUL, after 3 of the 6 bytes.
    const std::string bytes("a\r\n\0b\xff", 6);
    ASSERT_TRUE(Write_File_Atomically(path, [&](std::ostream& out) {
        // Digit grouping or a decimal comma from another locale would change these numbers.
        out << bytes << 1234567 << ' ' << 0.5;
        return true;
    }));
    EXPECT_EQ(kelvane_test::Read_File(path), bytes + "1234567 0.5");
}

}  // namespace
