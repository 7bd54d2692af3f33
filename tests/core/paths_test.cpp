/*
 * Derives the application's folders, its platform name and the places of shipped files, and
 * compares each with a fixed expectation. The tests that touch the disk work inside a TempDir, and
 * the environment variables are set through ScopedEnv before the code under test reads them, so
 * that order has to stay. AppPaths::from_environment comes first and creates the base folders;
 * initialize_app_dirs then adds the standard folders below them.
 */
#include <gtest/gtest.h>

#include "core/install_layout.h"
#include "core/paths.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

TEST(AppPaths, BaseFolderFallbacks) {
    test::TempDir dir;
    const auto home = dir / "home";
    const auto appdata = dir / "roaming";
    const auto local = dir / "local";
    // Only home exists beforehand. Roaming and local are missing, so the directory checks in the
    // loop also show that from_environment creates missing parents. Folders stay from one case to
    // the next, so the first case that names a folder is the one that proves its creation.
    fs::create_directories(home);
    test::ScopedEnv home_env("HOME", home.string());

    struct Case {
        std::optional<std::string> appdata, localappdata;
        // Without APPDATA the roaming folder moves to HOME. Without LOCALAPPDATA the local folder
        // follows the roaming one, so it reaches HOME just when both are unset or empty.
        fs::path roaming, local;
    } cases[] = {
        {appdata.string(), local.string(), appdata / "Kesmira", local / "Kesmira"},
        {std::nullopt, local.string(), home / "Kesmira", local / "Kesmira"},
        {appdata.string(), std::nullopt, appdata / "Kesmira", appdata / "Kesmira"},
        {appdata.string(), "", appdata / "Kesmira", appdata / "Kesmira"},  // empty counts as unset
        {std::nullopt, std::nullopt, home / "Kesmira", home / "Kesmira"},
        {"", "", home / "Kesmira", home / "Kesmira"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv a("APPDATA", c.appdata);
        test::ScopedEnv l("LOCALAPPDATA", c.localappdata);
        const auto paths = AppPaths::from_environment();
        EXPECT_EQ(paths.APP_DATA_DIR, c.roaming);
        EXPECT_EQ(paths.LOCAL_DATA_DIR, c.local);
        EXPECT_TRUE(fs::is_directory(c.roaming));
        EXPECT_TRUE(fs::is_directory(c.local));
        EXPECT_EQ(paths.DEFAULT_CONFIG_PATH, c.roaming / "config.json");
        EXPECT_EQ(paths.DEFAULT_DB_PATH, c.roaming / "history.db");
        EXPECT_EQ(paths.WHISPER_MODELS_DIR, c.local / "models" / "whisper");
        EXPECT_EQ(paths.TEMP_VIDEO_DIR, c.local / "temp" / "frames");
        EXPECT_EQ(paths.TEMP_CHUNKS_DIR, c.local / "temp" / "chunks");
    }
}

TEST(AppPaths, InitializeCreatesTheFourFoldersOnly) {
    test::TempDir dir;
    test::ScopedEnv a("APPDATA", (dir / "r").string());
    test::ScopedEnv l("LOCALAPPDATA", (dir / "l").string());
    const auto paths = AppPaths::from_environment();
    initialize_app_dirs(paths);
    EXPECT_TRUE(fs::is_directory(dir / "r/Kesmira/logs"));
    EXPECT_TRUE(fs::is_directory(dir / "r/Kesmira/records"));
    EXPECT_TRUE(fs::is_directory(dir / "l/Kesmira/models"));
    EXPECT_TRUE(fs::is_directory(dir / "l/Kesmira/temp"));
    // Initialization stops at models and temp; the deeper whisper and chunks folders must still be
    // absent.
    EXPECT_FALSE(fs::exists(paths.WHISPER_MODELS_DIR));
    EXPECT_FALSE(fs::exists(paths.TEMP_CHUNKS_DIR));
    EXPECT_EQ(get_log_path(paths), dir / "r/Kesmira/logs/app_debug.log");
}

TEST(AppPaths, UnwritableLocationThrows) {
    test::TempDir dir;
    // A regular file stands where a parent folder is needed, so creating Kesmira below it fails
    // even for root, which removing write permission would not ensure.
    test::write_file(dir / "file", "x");
    test::ScopedEnv a("APPDATA", (dir / "file").string());
    EXPECT_THROW(AppPaths::from_environment(), fs::filesystem_error);
}

TEST(Platform, AndroidModeOnlyWithExactlyOne) {
    for (const auto& [value, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, false}, {"0", false}, {"true", false}, {"1", true}}) {
        test::ScopedEnv env("FORCE_ANDROID_MODE", value);
        EXPECT_EQ(is_android(), expected);
        EXPECT_EQ(get_platform_name(), expected ? "Android" : "Linux");
    }
}

TEST(InstallLayout, ShippedFilesAreFoundBesideAnInstalledProgramOnly) {
    test::TempDir dir;
    test::write_file(dir / "usr/share/kesmira/silero_vad.onnx", "model");
    test::write_file(dir / "usr/lib/kesmira/libsherpa-onnx-c-api.so", "library");
    // A decoy: it lies one level above build/src/app, just where a plain step up to the parent
    // folder would find it.
    test::write_file(dir / "build/src/share/kesmira/silero_vad.onnx", "not an installed copy");
    const fs::path model = fs::path(INSTALLED_DATA_DIR) / "silero_vad.onnx";
    const fs::path library = fs::path(INSTALLED_LIBRARY_DIR) / "libsherpa-onnx-c-api.so";
    struct Case {
        fs::path executable_dir, relative;
        std::optional<fs::path> expected;
    } cases[] = {
        {dir / "usr/bin", model, dir / "usr/share/kesmira/silero_vad.onnx"},
        {dir / "usr/bin", library, dir / "usr/lib/kesmira/libsherpa-onnx-c-api.so"},
        {dir / "usr/bin", fs::path(INSTALLED_DATA_DIR) / "missing.onnx", std::nullopt},
        // The window program lives in the private folder and finds the same files.
        {dir / "usr/lib/kesmira", model, dir / "usr/share/kesmira/silero_vad.onnx"},
        {dir / "usr/lib/other", model, std::nullopt},
        {dir / "build/src/app", model, std::nullopt},  // a build tree is no prefix, whatever lies around it
        {dir / "usr/bin", dir / "usr/share/kesmira/silero_vad.onnx", std::nullopt},  // absolute: not ours
    };
    for (const auto& c : cases) {
        // The prefix is one level up from usr/bin and two from usr/lib/kesmira, so both lead to
        // usr/share/kesmira. The missing.onnx row shows that a path is returned for an existing
        // file, not merely composed.
        EXPECT_EQ(installed_entry(c.executable_dir, c.relative), c.expected) << c.executable_dir << " " << c.relative;
    }
    // The test program itself runs from a build tree.
    EXPECT_EQ(installed_entry(model), std::nullopt);
}
