// Runs the real kesmira program the way a user or a script would.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/process.h"
#include "setup/engine_speed_cache.h"
#include "setup/resource_advisor.h"
#include "speech/engine_speed.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Starts the built program as a child process in a temporary folder and judges it by its exit
// code, its two output streams and the files it leaves. Google Test makes a new fixture for each
// test, so tests share no settings, while the runs inside one test share the folder and see what
// earlier runs saved. In these tests a request the program refuses as wrong ends with 2, and one
// that is well formed but cannot be carried out ends with 1. Tests that need another working
// folder, or a window that keeps running, start the process themselves instead of through the
// fixture's helper.
class Cli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args, test::EnvChanges extra_env = {},
                                std::optional<std::string> input = std::nullopt) {
        auto result = test::run_kesmira(dir.path(), std::move(args), std::move(extra_env), std::move(input));
        EXPECT_TRUE(result.started) << result.error;
        return result;
    }
    // No Secret Service: a D-Bus address where nothing listens.
    test::EnvChanges no_keyring() {
        return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}, {"DISPLAY", std::nullopt}};
    }
    fs::path config_path() const { return dir / "roaming/Kesmira/config.json"; }

    test::TempDir dir;
};

}  // namespace

TEST_F(Cli, HelpAndVersionAtEveryLevel) {
    // Help is asked for at the top, at a group of commands and at single commands, since each
    // level has a text of its own.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"config", "--help"}, {"config", "set", "--help"}, {"paths", "--help"}}) {
        auto result = run(args);
        EXPECT_EQ(result.exit_code, 0) << args.front();
        EXPECT_NE(result.stdout_text.find("Usage"), std::string::npos) << result.stdout_text;
    }
    auto version = run({"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // The whole output is compared, so a new version number has to be changed here too.
    EXPECT_EQ(version.stdout_text, "kesmira 2.5.0\n");
}

TEST_F(Cli, UsageErrorsExitTwo) {
    // An unknown command, a command without its subcommand, a setting without its value, and an
    // unknown option before a valid command.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"no-such-command"}, {"config"}, {"config", "set", "whisper_model"}, {"--bogus-flag", "paths"}}) {
        auto result = run(args);
        EXPECT_EQ(result.exit_code, 2) << args.front();
        EXPECT_TRUE(result.stdout_text.empty());
        // One line, marked as ours, pointing at the help.
        EXPECT_TRUE(result.stderr_text.starts_with("kesmira: ")) << result.stderr_text;
        // Exactly one line break means one line that is properly ended, so a script can read it as
        // a single message.
        EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find("--help"), std::string::npos);
    }
    // The option is known but its value is out of range. The reply must stay short and point at
    // the help of this command, not only at the program's.
    auto zero = run({"list", "--limit", "0"});
    EXPECT_EQ(zero.exit_code, 2);
    EXPECT_LT(zero.stderr_text.size(), 200u) << zero.stderr_text;
    EXPECT_NE(zero.stderr_text.find("kesmira list --help"), std::string::npos) << zero.stderr_text;
}

TEST_F(Cli, APathOfTheWrongKindIsNamedForWhatItIs) {
    test::write_file(dir / "notes.txt", "a note");
    auto sync = run({"knowledge", "sync", (dir / "notes.txt").string()});
    // A file where a folder is needed is a wrong request and ends with 2; a folder that is simply
    // absent ends with 1 below.
    EXPECT_EQ(sync.exit_code, 2);
    EXPECT_NE(sync.stderr_text.find("is a file, not a folder"), std::string::npos) << sync.stderr_text;
    auto missing = run({"knowledge", "sync", (dir / "nowhere").string()});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_NE(missing.stderr_text.find("does not exist"), std::string::npos);

    auto folder = run({"transcribe", dir.path().string()});
    EXPECT_EQ(folder.exit_code, 1);
    EXPECT_NE(folder.stderr_text.find("it is a folder, not a media file"), std::string::npos) << folder.stderr_text;

    // --output is checked before any work: a folder, or a folder that does not exist.
    for (const auto& [output, expected] : std::vector<std::pair<fs::path, std::string>>{
             {dir.path(), "is a folder"}, {dir / "no/such/folder/out.txt", "does not exist; create it first"}}) {
        // The input does not exist either, and a complaint about it would fail the text check, so
        // the answer shows that the output path is looked at first.
        auto result = run({"transcribe", (dir / "missing.wav").string(), "--output", output.string()});
        EXPECT_EQ(result.exit_code, 2) << output;
        EXPECT_NE(result.stderr_text.find(expected), std::string::npos) << result.stderr_text;
    }
    // The refusal must not have created the missing parent folders on the way.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST_F(Cli, PathsPrintsOnlyDataOnStdout) {
    auto result = run({"paths"});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    std::istringstream lines(result.stdout_text);
    std::map<std::string, std::string> values;
    for (std::string line; std::getline(lines, line);) {
        // The line is split at its first equals sign, so a path that contains one stays whole. A
        // line without any would be a stray message on stdout.
        const auto eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // A name that was not printed reads as an empty string from the map and fails the comparison
    // here.
    EXPECT_EQ(values["APP_DATA_DIR"], (dir / "roaming/Kesmira").string());
    EXPECT_EQ(values["MODELS_DIR"], (dir / "local/Kesmira/models").string());
    EXPECT_EQ(values["WHISPER_CACHE_DIR"], (dir / "local/Kesmira/models/whisper").string());
    // The command only prints, yet the log folder must exist after it, since starting the program
    // prepares its folders.
    EXPECT_TRUE(fs::is_directory(dir / "roaming/Kesmira/logs"));
    EXPECT_TRUE(result.stderr_text.empty()) << result.stderr_text;

    // -v sends log lines to stderr, never to stdout.
    auto verbose = run({"-v", "paths"});
    // Verbose output must leave stdout the same byte for byte, or scripts that parse it would
    // break.
    EXPECT_EQ(verbose.stdout_text, result.stdout_text);
    EXPECT_NE(verbose.stderr_text.find("APP START"), std::string::npos);
}

// The value arrives as text and is stored with the type of the setting: "true" becomes a boolean
// and "0.7" a number. A value can also have the right type and still be refused, as the
// temperature "5" is.
TEST_F(Cli, ConfigSetIsTypedByTheDefault) {
    struct Case {
        std::string key, value;
        int exit_code;
        nlohmann::json expected;  // null: not checked
    } cases[] = {
        {"force_gpu", "true", 0, true},
        {"force_gpu", "yes", 2, nullptr},
        {"llm_temperature", "0.7", 0, 0.7},
        {"llm_temperature", "warm", 2, nullptr},
        {"llm_temperature", "5", 2, nullptr},
        {"knowledge_dir", "/data/ナレッジ", 0, "/data/ナレッジ"},
        {"whisper_model", "small", 0, "small"},
        {"whisper_model", "gigantic", 2, nullptr},
        {"active_provider", "gemini_api", 0, "gemini_api"},
        {"active_provider", "openai", 2, nullptr},
        {"no_such_key", "1", 2, nullptr},
        {"providers", "x", 2, nullptr},
        {"providers.ollama_local.base_url", "http://127.0.0.1:11500", 0, nullptr},
        {"providers.other.base_url", "http://x", 2, nullptr},
        // The Gemini address is fixed: accepting one would only pretend.
        {"providers.gemini_api.base_url", "http://127.0.0.1:9", 2, nullptr},
        {"last_models.ollama_local", "qwen3:4b", 0, nullptr},
    };
    // All cases write to the same settings file one after another, so the checks after the loop
    // also show that later changes kept the earlier ones.
    for (const auto& c : cases) {
        auto result = run({"config", "set", c.key, c.value});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.key << "=" << c.value << ": " << result.stderr_text;
        if (c.exit_code != 0) {
            // The message must name at least the part before the first dot: "providers" for
            // "providers.other.base_url". A key without a dot is looked for whole, because substr
            // then runs to the end.
            EXPECT_NE(result.stderr_text.find(c.key.substr(0, c.key.find('.'))), std::string::npos);
        }
        // Dotted keys are nested in the file and cannot be looked up by their full name, so they
        // carry null here and are read back through config show below.
        if (!c.expected.is_null()) {
            EXPECT_EQ(nlohmann::json::parse(test::read_file(config_path()))[c.key], c.expected) << c.key;
        }
    }
    // The ordered type keeps the order in which the program printed the keys. The plain json type
    // sorts them, and the check of the first key would then say nothing about the output.
    auto shown = nlohmann::ordered_json::parse(run({"config", "show"}).stdout_text);
    EXPECT_EQ(shown["providers"]["ollama_local"]["base_url"], "http://127.0.0.1:11500");
    EXPECT_EQ(shown["last_models"]["ollama_local"], "qwen3:4b");
    EXPECT_EQ(shown.begin().key(), "active_provider");

    auto simple = run({"config", "set", "simple_mode", "true"});
    EXPECT_EQ(simple.exit_code, 0);
    // Turning simple mode on also changes a second setting, the audio source.
    EXPECT_EQ(nlohmann::json::parse(test::read_file(config_path()))["audio_source"], "mixed");
}

TEST_F(Cli, ASettingThatCannotBeSavedIsAFailureThatSaysWhy) {
    auto gemini = run({"config", "set", "providers.gemini_api.base_url", "http://127.0.0.1:9"});
    EXPECT_NE(gemini.stderr_text.find("address is fixed"), std::string::npos) << gemini.stderr_text;

    // A folder where the settings file belongs.
    fs::create_directories(config_path());
    auto set = run({"config", "set", "force_gpu", "true"});
    // The request itself is valid and only the saving fails, hence 1 and not 2.
    EXPECT_EQ(set.exit_code, 1) << set.stderr_text;
    EXPECT_NE(set.stderr_text.find("it is a folder, not a file"), std::string::npos) << set.stderr_text;
    EXPECT_NE(set.stderr_text.find("the setting was not saved"), std::string::npos) << set.stderr_text;
    // A folder in the file's place must not be taken for a settings file with damaged JSON.
    EXPECT_EQ(set.stderr_text.find("syntax error"), std::string::npos) << set.stderr_text;
    // Nor may it be moved aside or replaced to make room for the new file.
    EXPECT_TRUE(fs::is_directory(config_path()));
    EXPECT_EQ(run({"config", "show"}).exit_code, 0);  // reading still works, with the defaults
}

TEST_F(Cli, ApiKeyWithoutSecretServiceFailsAndIsWrittenNowhere) {
    const std::string key = "AIza-cli-secret-987";
    // With no Secret Service to reach, the program must give up rather than fall back to a file.
    auto result = run({"config", "set", "providers.gemini_api.api_key", key}, no_keyring());
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("cannot save the API key"), std::string::npos) << result.stderr_text;
    EXPECT_NE(result.stderr_text.find("Secret Service"), std::string::npos) << result.stderr_text;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1);
    // The walk covers the whole temporary folder, logs as well as settings, because the key could
    // end up in either.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::read_file(entry.path()).find(key), std::string::npos) << entry.path();
        }
    }
}

TEST_F(Cli, ApiKeyThroughTheKeyringIsShownMasked) {
    if (!test::keyring_expected()) GTEST_SKIP() << "no Secret Service started for this run";
    // The process id varies the key, so the searches below look for the value that this run
    // stored.
    const std::string key = "AIza-cli-keyring-" + std::to_string(::getpid());
    // A dash as the value makes the program read the key from standard input, which keeps it off
    // the command line. The line break after it must not make the key unusable.
    auto set = run({"config", "set", "providers.gemini_api.api_key", "-"}, {}, key + "\n");
    ASSERT_EQ(set.exit_code, 0) << set.stderr_text;
    auto shown = run({"config", "show"});
    EXPECT_EQ(shown.stdout_text.find(key), std::string::npos);
    auto json = nlohmann::json::parse(shown.stdout_text);
    // The mask appears only where a key is set; the provider without one shows an empty string, so
    // a reader can tell the two apart.
    EXPECT_EQ(json["providers"]["gemini_api"]["api_key"], "****");
    EXPECT_EQ(json["providers"]["ollama_local"]["api_key"], "");
    EXPECT_EQ(test::read_file(config_path()).find(key), std::string::npos);
    // An empty value removes the key. This also takes the test's entry out of the keyring, which
    // lives outside the temporary folder.
    EXPECT_EQ(run({"config", "set", "providers.gemini_api.api_key", ""}).exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(run({"config", "show"}).stdout_text)["providers"]["gemini_api"]["api_key"], "");
}

TEST_F(Cli, CacheModeChangeMovesTheCacheOnlyWhenConfirmed) {
    // A small file stands for a downloaded model in the program's own cache, so the test can
    // follow where it goes.
    test::write_file(dir / "local/Kesmira/models/whisper/ggml-tiny.bin", "model");
    // A script without --yes changes nothing.
    auto refused = run({"config", "set", "whisper_cache_mode", "shared"});
    // Moving the cache needs consent, and a script cannot be asked, so the command is refused and
    // names the option that gives it.
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.stderr_text.find("--yes"), std::string::npos) << refused.stderr_text;
    EXPECT_EQ(test::read_file(dir / "local/Kesmira/models/whisper/ggml-tiny.bin"), "model");

    auto result = run({"config", "set", "whisper_cache_mode", "shared", "--yes"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "移行完了\n");
    // The shared cache is the Hugging Face hub folder under the home folder; the model must arrive
    // there with its content.
    EXPECT_EQ(test::read_file(dir / ".cache/huggingface/hub/ggml-tiny.bin"), "model");
}

TEST_F(Cli, ADamagedSettingsFileIsReportedAndKept) {
    // The comma before the closing brace is not valid JSON, a typical slip of editing by hand. The
    // rest is readable, so the user has something to lose.
    const std::string damaged = R"({"whisper_model": "small", "knowledge_dir": "/srv/notes",})";
    test::write_file(config_path(), damaged);
    auto paths = run({"paths"});
    EXPECT_EQ(paths.exit_code, 0);
    EXPECT_NE(paths.stderr_text.find("cannot be read (syntax error at byte"), std::string::npos) << paths.stderr_text;
    EXPECT_NE(paths.stderr_text.find("kept as"), std::string::npos) << paths.stderr_text;

    // Saving a setting after the damage must succeed and write a sound file, without overwriting
    // the only copy of the old text.
    auto set = run({"config", "set", "llm_temperature", "0.5"});
    EXPECT_EQ(set.exit_code, 0) << set.stderr_text;
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(config_path().parent_path())) {
        if (entry.path().filename().string().starts_with("config.json.unreadable-")) kept.push_back(entry.path());
    }
    // Two runs have passed since the damage, yet there is one kept copy, and it holds the original
    // bytes.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(kept[0]), damaged);
    EXPECT_TRUE(run({"paths"}).stderr_text.empty());  // the file is sound again

    // Nesting deep enough to break a recursive reader is refused like any damage.
    test::write_file(config_path(), std::string(100000, '{'));
    auto deep = run({"paths"});
    EXPECT_EQ(deep.exit_code, 0);
    // Two opening braces in a row are already a syntax error, so this wording shows that the depth
    // limit is what stopped the reader. The run still ends with 0, as with other damage.
    EXPECT_NE(deep.stderr_text.find("nested deeper than"), std::string::npos) << deep.stderr_text;
}

TEST_F(Cli, KnowledgeFolderIsStoredAsAnAbsolutePath) {
    fs::create_directories(dir / "work/notes");
    // The process is started directly because the test depends on the working folder, which the
    // fixture's helper does not take.
    auto result = platform::run_process(
        {test::kesmira_binary(), "config", "set", "knowledge_dir", "./notes"},
        {.environment = {{"APPDATA", (dir / "roaming").string()}, {"LOCALAPPDATA", (dir / "local").string()}},
         .working_dir = dir / "work"});
    ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
    // "./notes" given inside work is stored as the full path of work/notes, without the dot, so it
    // means the same folder wherever the program is started later.
    EXPECT_EQ(nlohmann::json::parse(test::read_file(config_path()))["knowledge_dir"], (dir / "work/notes").string());
}

TEST_F(Cli, LocalProviderAddressMustBeOnThisMachine) {
    for (const std::string bad : {"http://example.com:11434", "notaurl", "http://127.0.0.1.example.com:11434"}) {
        auto result = run({"config", "set", "providers.ollama_local.base_url", bad});
        EXPECT_EQ(result.exit_code, 2) << bad;
        EXPECT_NE(result.stderr_text.find("not an address on this machine"), std::string::npos) << result.stderr_text;
    }
    // Refused values must not leave a settings file behind, not even one with defaults.
    EXPECT_FALSE(fs::exists(config_path()));
    // The name localhost counts as this machine, and another port than the usual one is allowed.
    auto good = run({"config", "set", "providers.ollama_local.base_url", "http://localhost:11500"});
    EXPECT_EQ(good.exit_code, 0) << good.stderr_text;
}

TEST_F(Cli, LegacyDataMovesFromBesideTheProgramNeverFromTheWorkingFolder) {
    // An older build kept data/ and logs/ beside its program.
    fs::create_directories(dir / "install");
    // Copying the program makes the folder beside it one that the test controls, instead of the
    // build folder.
    fs::copy_file(test::kesmira_binary(), dir / "install/kesmira");
    test::write_file(dir / "install/data/history.db", "legacy");
    // A project of the user's that happens to have such folders is not ours.
    test::write_file(dir / "work/data/history.db", "someone else's database");
    test::write_file(dir / "work/logs/build.log", "their log");
    // The working folder holds decoys with the same names, so a search that started there would
    // pick up the wrong database.
    auto result = platform::run_process(
        {(dir / "install/kesmira").string(), "paths"},
        {.environment = {{"APPDATA", (dir / "roaming").string()}, {"LOCALAPPDATA", (dir / "local").string()}},
         .working_dir = dir / "work"});
    EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
    EXPECT_EQ(test::read_file(dir / "roaming/Kesmira/history.db"), "legacy");
    // The user's own files must be untouched: neither moved nor changed.
    EXPECT_EQ(test::read_file(dir / "work/data/history.db"), "someone else's database");
    EXPECT_EQ(test::read_file(dir / "work/logs/build.log"), "their log");
}

TEST_F(Cli, WithoutADisplayTheWindowExplainsAndTheCommandsStillWork) {
#ifndef KESMIRA_TEST_WITH_GUI
    GTEST_SKIP() << "this build has no window";
#endif
    // Once no display is named at all, and once one is named that should have no server behind it.
    // The Qt platform variable is removed as well, since an offscreen platform would open the
    // window without a display.
    for (const auto& display : std::vector<std::optional<std::string>>{std::nullopt, ":97"}) {
        auto result =
            run({}, {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", display}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(result.exit_code, 1) << result.stderr_text;
        EXPECT_NE(result.stderr_text.find("kesmira: cannot open the window: no display is available"),
                  std::string::npos)
            << result.stderr_text;
        // Someone without a display can still use the commands, so the message points to them.
        EXPECT_NE(result.stderr_text.find("kesmira --help"), std::string::npos);
    }
}

TEST_F(Cli, OpenGoesToTheWindowWithOrWithoutAFileAndTakesNoCommand) {
    // The desktop entry runs `kesmira --open %f`; from the menu %f is nothing.
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string says;
    } cases[] = {
        {{"--open", (dir / "会議.mp4").string()}, 1, "cannot open the window"},
        {{"--open"}, 1, "cannot open the window"},
        {{"--open", (dir / "会議.mp4").string(), "paths"}, 2, "--open opens the window and takes no command"},
        {{"paths", "--open", (dir / "会議.mp4").string()}, 2, "--open opens the window and takes no command"},
    };
    // The first two cases get as far as opening a window and fail there for want of a display. The
    // last two are refused for combining the option with a command, whichever comes first.
    for (const auto& c : cases) {
#ifndef KESMIRA_TEST_WITH_GUI
        // The refused combinations are still checked in a build without the window.
        if (c.exit_code == 1) continue;  // this build has no window
#endif
        auto result = run(
            c.args, {{"QT_QPA_PLATFORM", std::nullopt}, {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args.size() << " " << result.stderr_text;
        EXPECT_NE(result.stderr_text.find(c.says), std::string::npos) << result.stderr_text;
        EXPECT_TRUE(result.stdout_text.empty()) << result.stdout_text;
    }
#ifdef KESMIRA_TEST_WITH_GUI
    // The window is a program of its own; a damaged install says what to do.
    const auto missing = run({"--open"}, {{"KESMIRA_WINDOW_PROGRAM", (dir / "no-window").string()}});
    EXPECT_EQ(missing.exit_code, 1);
    // The message must give the path that was tried, so the user can see which file is absent.
    EXPECT_NE(missing.stderr_text.find("the desktop window cannot be started: " + (dir / "no-window").string()),
              std::string::npos)
        << missing.stderr_text;
    EXPECT_NE(missing.stderr_text.find("reinstall kesmira"), std::string::npos) << missing.stderr_text;
#endif
}

// Follows one window through its life: it starts, takes a file from a later start, is killed, and
// is replaced by a second window that takes another file. The steps build on each other, and the
// log files are how the test sees what happens inside a running window.
TEST_F(Cli, ALaterStartHandsItsFileToTheRunningWindowEvenAfterACrash) {
#ifndef KESMIRA_TEST_WITH_GUI
    GTEST_SKIP() << "this build has no window";
#else
    // The windows' private runtime folder (their socket lives there), and every download and
    // server pointed at a closed port so the background setup gives up at once.
    const auto runtime = dir / "run";
    fs::create_directories(runtime);
    // create_directories leaves the mode to the umask, while a runtime folder is expected to
    // belong to its owner alone.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    const test::EnvChanges env{{"XDG_RUNTIME_DIR", runtime.string()},
                               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()},
                               {"OLLAMA_HOST", "127.0.0.1:9"},
                               {"KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9/"},
                               {"KESMIRA_OLLAMA_ARCHIVE_URL", "http://127.0.0.1:9/ollama.tgz"},
                               {"KESMIRA_OLLAMA_CHECKSUMS_URL", "http://127.0.0.1:9/sha256sum.txt"}};
    // A window that runs beside the test, started as `kesmira` is from the desktop menu.
    auto start_window = [&] {
        // The env command sets the variables and then replaces itself with the program, so the
        // child handle refers to kesmira and not to a wrapper that would take the signals instead.
        std::vector<std::string> argv{"env",
                                      "APPDATA=" + (dir / "roaming").string(),
                                      "LOCALAPPDATA=" + (dir / "local").string(),
                                      "HOME=" + dir.path().string(),
                                      "QT_QPA_PLATFORM=offscreen",
                                      "HF_ENDPOINT=http://127.0.0.1:9"};
        // Each entry must have a value, because the optional is dereferenced without a check; a
        // variable to be unset cannot go in this list.
        for (const auto& [name, value] : env) argv.push_back(name + "=" + *value);
        argv.push_back(test::kesmira_binary());
        std::string error;
        auto child = platform::ChildProcess::start(argv, {}, &error);
        EXPECT_TRUE(child) << error;
        return child;
    };
    // What the windows and the later starts have logged so far (each run writes its own file).
    auto logs = [&] {
        std::string text;
        // The log folder may not exist yet when the first poll comes. With an error code the loop
        // then runs zero times instead of throwing.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir / "roaming/Kesmira/logs", ec))
            text += test::read_file(entry.path());
        return text;
    };
    // Looks every 100 ms, for up to 60 seconds, through everything logged since the test began. A
    // line from an earlier step would match at once, so what is waited for must be new at each
    // step.
    auto logged = [&](const std::string& what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (logs().find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    auto sockets = [&] {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(runtime)) count += entry.is_socket() ? 1 : 0;
        return count;
    };
    // Two different names, so that the second handover cannot be mistaken for the first in the
    // logs. The space and the Japanese letters must survive the way to the running window.
    const auto first_file = dir / "定例 会議.wav", second_file = dir / "週次.wav";
    test::write_file(first_file, "RIFF");
    test::write_file(second_file, "RIFF");

    auto window = start_window();
    ASSERT_TRUE(window);
    // A later start can hand over its file only when the window listens, so both lines are awaited
    // before the next run.
    ASSERT_TRUE(logged("DesktopApp: Initialization successful.")) << logs();
    ASSERT_TRUE(logged("SingleInstance: Listening for later starts on " + runtime.string()));

    // A second start hands its file over and ends; the window picks it and waits.
    auto second = run({"--open", first_file.string()}, env);
    // The later start must end by itself with success instead of opening a second window.
    EXPECT_EQ(second.exit_code, 0) << second.stderr_text;
    ASSERT_TRUE(logged("FileTranscriptionView: File handed over: " + first_file.string())) << logs();
    // Handing a file over must not count as the user picking it.
    EXPECT_EQ(logs().find("FileTranscriptionView: File picked:"), std::string::npos) << "it must wait for the user";
    // Waiting zero milliseconds only asks for the state: no exit status means the process is still
    // running.
    EXPECT_EQ(window->wait_for(std::chrono::milliseconds(0)), std::nullopt) << "the window must go on running";
    // Without a file the window only comes to the front.
    EXPECT_EQ(run({}, env).exit_code, 0);
    ASSERT_TRUE(logged("SingleInstance: A later start asks to open the window"));

    // The window crashes and leaves its socket behind: the next window replaces it.
    window->kill();
    // The old process must be gone before the next window starts, or that window would find a live
    // one and hand over to it.
    window->wait_for(std::chrono::seconds(10));
    // A killed process cannot remove its socket. This confirms that the leftover is really there,
    // which the replacement below depends on.
    ASSERT_EQ(sockets(), 1);
    window = start_window();
    ASSERT_TRUE(window);
    ASSERT_TRUE(logged("SingleInstance: Replacing the socket of a window that ended without closing it")) << logs();
    // The new window must be reachable through the replaced socket, not merely have started.
    auto third = run({"--open", second_file.string()}, env);
    EXPECT_EQ(third.exit_code, 0) << third.stderr_text;
    EXPECT_TRUE(logged("FileTranscriptionView: File handed over: " + second_file.string())) << logs();
    EXPECT_EQ(window->wait_for(std::chrono::milliseconds(0)), std::nullopt);
    window->terminate();
    // Gives the window time to close before the test ends and its folder goes away.
    window->wait_for(std::chrono::seconds(30));
#endif
}

// A window start that fails must tell the user on stderr and also leave a critical entry in the
// log, so both places are checked.
TEST_F(Cli, AndroidModeFailsTheLaunchAndSaysSo) {
#ifndef KESMIRA_TEST_WITH_GUI
    GTEST_SKIP() << "this build has no window";
#endif
    auto result = run({}, {{"FORCE_ANDROID_MODE", "1"}});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.stderr_text.find("failed to launch"), std::string::npos) << result.stderr_text;
    std::string logs;
    for (const auto& entry : fs::directory_iterator(dir / "roaming/Kesmira/logs"))
        logs += test::read_file(entry.path());
    EXPECT_NE(logs.find("CRITICAL: Failed to launch application"), std::string::npos);
}

TEST_F(Cli, DoctorWarnsWhenNoModelKeepsUpLiveAndMeasuresAgainAfterImpossibleTimes) {
    // A kept measurement for this machine and program (as a quick one would give), then the same
    // file as a machine too slow for live recording would have it, and as no machine could.
    const auto key = setup::current_speed_test_key();
    // The last two values keep one thread back but use at least one. With 8 threads the ratio is
    // 8/7, about 1.14; with 2 it would be 2 and is capped at 1.3; with 1 it is 1.0, which avoids
    // dividing by zero.
    const speech::EngineSpeed quick{0.41, 0.012, 0.05, 0.002, key.threads, key.backend, 7.5,
                                    std::max(1, key.threads - 1),
                                    key.threads > 1 ? std::min(1.3, key.threads / (key.threads - 1.0)) : 1.0};
    const auto file = dir / "local/Kesmira/engine_speed.json";
    // Storing through the program's own cache class gives the file its real format and the key of
    // this machine, so doctor can accept it as its own measurement.
    setup::EngineSpeedCache(file).store(key, quick);
    const auto real = nlohmann::json::parse(test::read_file(file));
    // Each call starts again from the stored original, so changes do not add up. The changed file
    // stays on disk afterwards for later runs.
    const auto doctor_with = [&](const std::function<void(nlohmann::json&)>& change) {
        auto data = real;
        change(data);
        test::write_file(file, data.dump());
        return test::doctor_check(run({"doctor", "--json"}).stdout_text, "speech speed");
    };
    // The unchanged file is the control: if doctor did not accept it, the warnings below would
    // prove nothing.
    const auto measured = doctor_with([](nlohmann::json&) {});
    EXPECT_EQ(measured.find("not measured"), std::string::npos) << measured;
    EXPECT_EQ(measured.find("no model keeps up"), std::string::npos) << measured;

    // Each prediction is in proportion to the times: scaled so that tiny needs 0.7 of live audio's time.
    const double scale = 0.7 / setup::predicted_live_factors(quick).at("tiny");
    // If the quick times predicted 0.1 for tiny, the scale would be 7 and the slow machine would
    // need 0.7, above the 0.5 that live recording allows. All the times grow together, so their
    // ratios stay believable and the file is not rejected as impossible.
    const auto slow = doctor_with([&](nlohmann::json& data) {
        for (const char* name : {"window_s", "token_s", "minimal_window_s", "minimal_token_s", "took_s"})
            data[name] = data[name].get<double>() * scale;
    });
    EXPECT_TRUE(slow.starts_with("warning: ")) << slow;
    EXPECT_NE(slow.find("live: no model keeps up (tiny needs 0.7x the audio's time, live needs at most 0.5x)"),
              std::string::npos)
        << slow;
    // Runs on the slow file that the previous call left in place, so it has to come before the
    // cases below overwrite it.
    const auto report = run({"doctor"}).stdout_text;
    EXPECT_NE(report.find("record first and transcribe the recording as a file afterwards"), std::string::npos) << report;

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
    };
    // The first two cases put one time far outside any real range. The third uses a believable
    // number, and only its relation to the other time is impossible, so checking each value alone
    // would miss it.
    for (const Case& c : {
             Case{"a window of an hour", [](nlohmann::json& data) { data["window_s"] = 3599.0; }},
             Case{"a window of 1e-300 s", [](nlohmann::json& data) { data["window_s"] = 1e-300; }},
             Case{"the minimal model as slow as base", [](nlohmann::json& data) { data["minimal_window_s"] = data["window_s"]; }},
         }) {
        // An impossible record must count as no measurement at all, rather than lead to advice
        // about models.
        const auto check = doctor_with(c.change);
        EXPECT_TRUE(check.starts_with("warning: not measured")) << c.what << check;
    }
}
