/*
 * Exercises the file-writing helpers against a real temporary directory: replacing a file as a
 * whole, creating files that must never overwrite, and names at the length limit. A test calls a
 * helper, then reads back content, mode or times. Where leftovers matter it also counts directory
 * entries, because a stray temporary file would show up only there. The file-size limit, its
 * signal and the umask belong to the whole process, so the tests that change them put them back
 * before they look at the results.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <system_error>

#include "platform/file_io.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
    test::TempDir dir;
    const auto path = dir / "sub" / "config.json";
    // Nothing has created "sub" yet, so this first write also shows that a missing parent folder
    // is made.
    platform::write_file_atomically(path, "first");
    EXPECT_EQ(test::read_file(path), "first");

    // Mode 0640 differs from the 0644 a new file gets under the common umask 022, so it survives
    // only if the replacement takes over the old file's mode.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    platform::write_file_atomically(path, "second, longer content");
    EXPECT_EQ(test::read_file(path), "second, longer content");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(path.parent_path())) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(WriteFileAtomically, FailureLeavesTheOldFile) {
    test::TempDir dir;
    const auto path = dir / "config.json";
    test::write_file(path, "the old settings");

    // A file-size limit makes the write of the new content fail half-way.
    struct rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
    // ignored the write fails with an error code instead, which can become the expected exception.
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = before;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards. With 1024 bytes allowed and 65536 to write, a part fits and the
    // rest fails.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    EXPECT_THROW(platform::write_file_atomically(path, std::string(64 * 1024, 'n')), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(test::read_file(path), "the old settings");
    size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary left behind

    // A regular file stands where the parent folder should be, so the folder cannot be made, and
    // the blocker must keep its content.
    const auto blocker = dir / "not-a-folder";
    test::write_file(blocker, "x");
    EXPECT_THROW(platform::write_file_atomically(blocker / "config.json", "data"), std::exception);
    EXPECT_EQ(test::read_file(blocker), "x");
}

TEST(WriteFileAtomically, ANewFileGetsThePermissionsOfAPlainWrite) {
    test::TempDir dir;
    // The masks are octal: from 0666 they leave 0644, 0600 and 0664.
    for (const mode_t mask : {022, 077, 002}) {
        const mode_t previous = ::umask(mask);
        // Each mask needs a fresh name, since an existing file would keep its mode. to_string
        // prints decimal, so 022 gives "new-18".
        const auto path = dir / ("new-" + std::to_string(mask));
        platform::write_file_atomically(path, "x");
        ::umask(previous);
        EXPECT_EQ(static_cast<mode_t>(fs::status(path).permissions() & fs::perms::all), 0666 & ~mask) << mask;
    }
}

TEST(NewFiles, NeverReplaceAFileAndCopiesKeepTheirTimes) {
    test::TempDir dir;
    const auto folder = dir / "out";
    EXPECT_EQ(platform::write_new_file(folder, "Knowledge.md", "first"), folder / "Knowledge.md");
    EXPECT_EQ(platform::write_new_file(folder, "Knowledge.md", "second"), folder / "Knowledge (2).md");
    EXPECT_EQ(test::read_file(folder / "Knowledge.md"), "first");
    EXPECT_EQ(test::read_file(folder / "Knowledge (2).md"), "second");
    // The number goes before the last extension only, so ".tar" stays part of the stem; a name
    // without an extension gets it at the end.
    EXPECT_EQ(platform::numbered_name("会議.tar.mp3", 3), "会議.tar (3).mp3");
    EXPECT_EQ(platform::numbered_name("README", 2), "README (2)");

    const auto source = dir / "meeting.wav";
    test::write_file(source, "RIFF audio");
    // Two days back, so a copy stamped with the current time cannot match by accident.
    const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(source, old_time);
    const auto copy = platform::copy_to_new_file(source, folder, "meeting.wav");
    EXPECT_EQ(copy, folder / "meeting.wav");
    EXPECT_EQ(test::read_file(copy), "RIFF audio");
    EXPECT_EQ(std::filesystem::last_write_time(copy), old_time);
    EXPECT_EQ(platform::copy_to_new_file(source, folder, "meeting.wav"), folder / "meeting (2).wav");

    // Nothing half-written or temporary is left behind, even after a failed copy.
    EXPECT_THROW(platform::copy_to_new_file(dir / "absent.wav", folder, "absent.wav"), std::system_error);
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++files;
    // The four are Knowledge.md, meeting.wav and the " (2)" version of each.
    EXPECT_EQ(files, 4u);
}

TEST(NewFiles, NamesAtTheFileSystemsLimitStillWork) {
    test::TempDir dir;
    std::string stem;
    for (int i = 0; i < 84; ++i) stem += "議";  // 252 bytes: with ".md", the longest name there is
    const std::string name = stem + ".md";
    ASSERT_EQ(name.size(), 255u);

    // The temporary file beside it, and a number for a taken name, must fit as well.
    EXPECT_EQ(platform::write_new_file(dir.path(), name, "one").filename().string(), name);
    const auto second = platform::write_new_file(dir.path(), name, "two").filename().string();
    EXPECT_LE(second.size(), 255u);
    EXPECT_TRUE(second.ends_with(" (2).md")) << second;
    // " (2).md" takes 7 bytes, which leaves 248 of the 255 for the stem. At 3 bytes a character
    // that is at most 82 whole characters, or 246 bytes; a remainder here would mean a character
    // was split.
    EXPECT_EQ((second.size() - std::string(" (2).md").size()) % 3, 0u);  // cut between characters
    EXPECT_EQ(test::read_file(dir / second), "two");

    platform::write_file_atomically(dir / "atomic" / name, "three");
    EXPECT_EQ(test::read_file(dir / "atomic" / name), "three");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "atomic"), fs::directory_iterator()), 1);
}
