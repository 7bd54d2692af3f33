// `kesmira models import` and the imported model in use, as a user runs them.
#include <gtest/gtest.h>

#include "support/real_whisper_model.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Runs the model commands in a home folder whose name has Japanese letters and a space, and checks
// exit codes, messages and the files left behind. One test imports a copy of a real tiny
// checkpoint and then lists, uses and selects it by name; its runs share the home, so each depends
// on the import. The other feeds in sources and names that must be refused and then searches the
// home for leftovers.
class ModelsCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args) { return test::run_kesmira(home, std::move(args)); }
    // Model files anywhere in the user's folders.
    std::vector<fs::path> model_files() const {
        std::vector<fs::path> found;
        // The temporary folder does not create this subfolder, and the iterator throws on a
        // missing path; no home simply means no model files.
        if (!fs::exists(home)) return found;
        for (const auto& entry : fs::recursive_directory_iterator(home)) {
            const auto name = entry.path().filename().string();
            if (name.ends_with(".bin") || name.ends_with(".part")) found.push_back(entry.path());
        }
        return found;
    }
    test::TempDir dir;
    // Must stay below dir, since members are initialised in the order of declaration and this one
    // is built from it.
    fs::path home = dir / "ホーム その他";
};

}  // namespace

TEST_F(ModelsCli, AnImportedCheckpointIsListedAndTranscribesByItsName) {
    // A copy in a folder whose path has kanji and spaces, as a user's download would be.
    const auto checkpoint = dir / "ダウンロード 済み/whisper tiny";
    fs::create_directories(checkpoint);
    for (const char* file : {"config.json", "vocab.json", "model.safetensors"}) {
        fs::copy_file(test::real_tiny_checkpoint() / file, checkpoint / file);
    }
    const auto imported = run({"models", "import", checkpoint.string(), "--name", "英語tiny"});
    // ASSERT, as everything after this needs the imported model.
    ASSERT_EQ(imported.exit_code, 0) << imported.stderr_text;
    EXPECT_NE(imported.stdout_text.find("--model 英語tiny"), std::string::npos) << imported.stdout_text;

    const auto listed = run({"models", "whisper"});
    ASSERT_EQ(listed.exit_code, 0) << listed.stderr_text;
    EXPECT_NE(listed.stdout_text.find("英語tiny"), std::string::npos) << listed.stdout_text;

    const auto words = run({"transcribe", test::jfk_wav().string(), "--model", "英語tiny", "--threads", "2"});
    ASSERT_EQ(words.exit_code, 0) << words.stderr_text;
    EXPECT_NE(words.stdout_text.find("ask not what your country can do for you"), std::string::npos) << words.stdout_text;

    // The setting must accept an imported name as well as the built-in ones.
    const auto chosen = run({"config", "set", "whisper_model", "英語tiny"});
    EXPECT_EQ(chosen.exit_code, 0) << chosen.stderr_text;
}

TEST_F(ModelsCli, WhatCannotBeImportedIsRefusedAndLeavesNothing) {
    const auto not_checkpoint = dir / "写真 フォルダ";
    fs::create_directories(not_checkpoint);
    test::write_file(not_checkpoint / "readme.txt", "holiday photos");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* error;
    };
    // Wrong arguments give 2, an import that fails on the way gives 1. The second and last cases
    // name the same repository, yet the last reports the bad name and not the download, so the
    // name is checked first.
    const std::vector<Case> cases = {
        {{"models", "import", not_checkpoint.string()}, 1, "not a Whisper checkpoint: it has no config.json"},
        {{"models", "import", "openai/whisper-tiny"}, 1, "could not be downloaded"},  // no network here
        {{"models", "import", (dir / "nowhere").string()}, 2, "neither a folder nor a Hub repository id"},
        {{"models", "import", "openai/whisper-tiny", "--name", "../escape"}, 2, "invalid model name"},
    };
    for (const auto& c : cases) {
        const auto result = run(c.args);
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args[2] << ": " << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(c.error), std::string::npos) << result.stderr_text;
    }
    // One search after the loop covers all cases, because they share the home. The photo folder
    // lies outside it.
    EXPECT_EQ(model_files(), std::vector<fs::path>{});
    const auto listed = run({"models", "whisper"});
    EXPECT_EQ(listed.stdout_text.find("imported"), std::string::npos) << listed.stdout_text;
}
