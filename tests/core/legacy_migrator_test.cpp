/*
 * Checks the move of old data and logs folders from a working directory into the application
 * folders. The fixture points APPDATA and LOCALAPPDATA into a temporary folder and derives the
 * paths from them; each test then lays out files, runs migrate_legacy_data and compares both
 * sides. Files already at the destination keep their content, and whatever cannot move stays at
 * the source.
 */
#include <gtest/gtest.h>

#include "core/legacy_migrator.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Members are initialised in declaration order, so dir has to come before the members that build
// paths from it. The paths are read in SetUp, when both environment overrides are already in
// place.
class LegacyMigration : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(work);
        paths = AppPaths::from_environment();
        initialize_app_dirs(paths);
        log.clear();  // only what the migration logs counts
    }

    test::TempDir dir;
    test::LogCapture log;
    // Roaming and local are separate folders, so a test can tell on which side a file landed.
    test::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    test::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    fs::path work = dir / "work";
    AppPaths paths;
};

}  // namespace

TEST_F(LegacyMigration, NothingToMoveLogsNothing) {
    migrate_legacy_data(work, paths);
    EXPECT_TRUE(LOG_BUFFER().lines().empty());
    // A start without legacy folders must not create the source folder as a side effect.
    EXPECT_FALSE(fs::exists(work / "data"));
}

TEST_F(LegacyMigration, MovesDataModelsAndLogsToTheirFolders) {
    // Each file has its own content, so a file that ends up under the wrong path shows in the
    // reads below.
    test::write_file(work / "data/history.db", "old db");
    test::write_file(work / "data/config.json", "{}");
    test::write_file(work / "data/records/proj/a.mp3", "audio");
    test::write_file(work / "data/models/diar/seg.onnx", "model");
    test::write_file(work / "logs/old.log", "log");

    migrate_legacy_data(work, paths);

    EXPECT_EQ(test::read_file(paths.DEFAULT_DB_PATH), "old db");
    EXPECT_EQ(test::read_file(paths.DEFAULT_CONFIG_PATH), "{}");
    EXPECT_EQ(test::read_file(paths.DEFAULT_RECORDS_DIR / "proj/a.mp3"), "audio");
    EXPECT_EQ(test::read_file(paths.MODELS_DIR / "diar/seg.onnx"), "model");
    EXPECT_FALSE(fs::exists(paths.APP_DATA_DIR / "models"));  // models never land in the roaming folder
    EXPECT_EQ(test::read_file(paths.LOGS_DIR / "old.log"), "log");
    // Source folders are removed once everything in them has moved.
    EXPECT_FALSE(fs::exists(work / "data"));
    EXPECT_FALSE(fs::exists(work / "logs"));
    EXPECT_TRUE(log.has("Migrator: Legacy data found. Starting migration to AppData..."));
    EXPECT_TRUE(log.has("Migrator: Data migration completed successfully."));
}

TEST_F(LegacyMigration, ConflictsKeepBothFilesAndMergeFolders) {
    test::write_file(paths.DEFAULT_DB_PATH, "current db");
    test::write_file(work / "data/history.db", "legacy db");
    // records/proj exists on both sides: merged file by file.
    test::write_file(paths.DEFAULT_RECORDS_DIR / "proj/same.mp3", "current");
    test::write_file(work / "data/records/proj/same.mp3", "legacy");
    test::write_file(work / "data/records/proj/new.mp3", "new");
    test::write_file(work / "data/records/other/x.mp3", "x");
    // Holds no file that would carry it along, so the merge has to move the folder itself.
    fs::create_directories(work / "data/records/proj/empty-sub");

    migrate_legacy_data(work, paths);

    EXPECT_EQ(test::read_file(paths.DEFAULT_DB_PATH), "current db");
    EXPECT_EQ(test::read_file(work / "data/history.db"), "legacy db");
    EXPECT_EQ(test::read_file(paths.DEFAULT_RECORDS_DIR / "proj/same.mp3"), "current");
    EXPECT_EQ(test::read_file(work / "data/records/proj/same.mp3"), "legacy");
    EXPECT_EQ(test::read_file(paths.DEFAULT_RECORDS_DIR / "proj/new.mp3"), "new");
    EXPECT_EQ(test::read_file(paths.DEFAULT_RECORDS_DIR / "other/x.mp3"), "x");
    EXPECT_TRUE(fs::is_directory(paths.DEFAULT_RECORDS_DIR / "proj/empty-sub"));
    // The folders still holding a conflicting file stay; the emptied one is gone.
    EXPECT_TRUE(fs::exists(work / "data/records/proj"));
    // Had no counterpart at the destination, so nothing in it could conflict.
    EXPECT_FALSE(fs::exists(work / "data/records/other"));

    // A second start visits the leftovers again and loses nothing.
    migrate_legacy_data(work, paths);
    EXPECT_EQ(test::read_file(work / "data/history.db"), "legacy db");
    EXPECT_EQ(test::read_file(paths.DEFAULT_DB_PATH), "current db");
}

// Models have their own destination. When one conflicts, data/models stays behind, and the move of
// the remaining data must not sweep that leftover into the roaming folder.
TEST_F(LegacyMigration, ConflictingModelStaysOutOfTheRoamingFolder) {
    test::write_file(paths.MODELS_DIR / "m.bin", "current");
    test::write_file(work / "data/models/m.bin", "legacy");
    migrate_legacy_data(work, paths);
    EXPECT_EQ(test::read_file(paths.MODELS_DIR / "m.bin"), "current");
    EXPECT_EQ(test::read_file(work / "data/models/m.bin"), "legacy");
    EXPECT_FALSE(fs::exists(paths.APP_DATA_DIR / "models"));
}

TEST_F(LegacyMigration, FolderWhoseNameIsTakenByAFileStaysAndTheRestMoves) {
    // A folder in the source whose name is taken by a file at the destination cannot merge.
    test::write_file(paths.APP_DATA_DIR / "clash", "file");
    test::write_file(work / "data/clash/inner.txt", "kept");
    test::write_file(work / "data/fine.txt", "moved");
    // A dangling link: its target does not exist. It must be moved as a link, not followed or
    // skipped as missing.
    fs::create_symlink(work / "nowhere", work / "data/link");

    migrate_legacy_data(work, paths);

    EXPECT_EQ(test::read_file(paths.APP_DATA_DIR / "fine.txt"), "moved");
    EXPECT_EQ(test::read_file(work / "data/clash/inner.txt"), "kept");
    EXPECT_EQ(test::read_file(paths.APP_DATA_DIR / "clash"), "file");
    // is_symlink looks at the link itself, whereas exists would follow it to the absent target and
    // return false.
    EXPECT_TRUE(fs::is_symlink(paths.APP_DATA_DIR / "link"));
}
