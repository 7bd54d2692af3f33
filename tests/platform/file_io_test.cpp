#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/file_io.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

TEST(WriteFileAtomically, ReplacesWholeFileKeepsModeAndLeavesNoTemporaries) {
    test::TempDir dir;
    const auto path = dir / "sub" / "config.json";
    platform::write_file_atomically(path, "first");
    EXPECT_EQ(test::read_file(path), "first");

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
    const auto blocker = dir / "not-a-folder";
    test::write_file(blocker, "x");
    EXPECT_THROW(platform::write_file_atomically(blocker / "config.json", "data"), std::exception);
    EXPECT_EQ(test::read_file(blocker), "x");
}
