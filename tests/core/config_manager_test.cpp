/*
 * Drives ConfigManager through its public calls inside a temporary folder and compares what the
 * getters return with what reached the JSON file, the secret store and the captured log. Calling
 * make() again in a test stands for a restart: the new manager shares only the file and the fake
 * store with the one before it, so whatever it still knows was persisted. The cache tests build
 * small folder trees and check which entries a migration copies, deletes or leaves. One test
 * starts a separate process that saves in an endless loop and is killed, to show that the file can
 * be parsed after an interrupted save.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/config_manager.h"
#include "core/logging.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// The order of the members matters. They are initialised from top to bottom, and home and path are
// computed from dir, so dir must stay above them. Destruction runs in reverse, so the folder
// outlives everything that was built from it.
class Config : public ::testing::Test {
protected:

    // Each call builds a new manager over the same path and the same store object. Tests that need
    // a starting file write it before this call.
    ConfigManager make() {
        return ConfigManager(ConfigManager::Options{.config_path = path,
                                                    .secret_store = secrets,
                                                    .app_local_cache_dir = dir / "app-cache",
                                                    .shared_cache_dir = dir / "shared-cache"});
    }
    // Throws if the file is missing or is not valid JSON, which fails the test. The ordered type
    // keeps the keys as they stand in the file, so their order can be checked as well.
    ordered_json file_json() { return ordered_json::parse(test::read_file(path)); }

    test::TempDir dir;
    test::LogCapture log;
    // shared_whisper_cache_dir() takes no options and resolves under HOME, so without this
    // override its result would depend on the user running the tests.
    test::ScopedEnv home{"HOME", dir.path().string()};
    // The fixture does not create the "roaming" folder, so the first save has to create it.
    fs::path path = dir / "roaming" / "config.json";
    // The fixture keeps its own reference, so a test can inspect the contents or switch the
    // availability after a manager has gone.
    std::shared_ptr<test::FakeSecretStore> secrets = std::make_shared<test::FakeSecretStore>();
};

// Returns the top-level keys in stored order. Comparing two of these lists therefore checks the
// order as well as the names.
std::vector<std::string> keys_of(const ordered_json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

}  // namespace

TEST_F(Config, MissingFileGivesDefaultsAndWritesNothingUntilASetter) {
    auto config = make();
    // Building the manager must not create the file; only a setter may.
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(config.get_active_provider(), "ollama_local");
    EXPECT_EQ(config.get_whisper_model(), "base");
    EXPECT_DOUBLE_EQ(config.get_llm_temperature(), 0.3);
    EXPECT_TRUE(config.get_simple_mode());
    EXPECT_EQ(config.get_last_model("gemini_api"), "gemini-2.0-flash");
    EXPECT_EQ(keys_of(config.settings()), keys_of(DEFAULT_CONFIG()));

    // Changing one setting writes the complete set of defaults, not just the changed key.
    config.set_force_gpu(true);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(keys_of(file_json()), keys_of(DEFAULT_CONFIG()));
}

TEST_F(Config, MergeKeepsStoredValuesOrderAndUnknownKeys) {
    test::write_file(path, R"({
        "zz_custom": {"nested": [1, 2]},
        "force_gpu": true,
        "providers": {"ollama_local": {"base_url": "http://127.0.0.1:9999", "api_key": "", "extra": 1}},
        "knowledge_dir": 5
    })");
    auto config = make();
    EXPECT_TRUE(config.get_force_gpu());
    const auto settings = config.settings();
    // Loaded keys first in their order, then the missing defaults in default order.
    auto keys = keys_of(settings);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"zz_custom", "force_gpu", "providers", "knowledge_dir"}));
    // active_provider is the first default that the file lacks, so it comes straight after the
    // four loaded keys.
    EXPECT_EQ(keys[4], "active_provider");
    // providers gains the missing record and keeps the stored one, extra field included.
    EXPECT_EQ(keys_of(settings["providers"]), (std::vector<std::string>{"ollama_local", "gemini_api"}));
    EXPECT_EQ(settings["providers"]["ollama_local"]["base_url"], "http://127.0.0.1:9999");
    EXPECT_EQ(settings["providers"]["ollama_local"]["extra"], 1);
    EXPECT_TRUE(settings["providers"]["gemini_api"]["base_url"].is_null());
    // A value of another type than the default stays as stored; the getter falls back.
    EXPECT_EQ(settings["knowledge_dir"], 5);
    EXPECT_EQ(config.get_knowledge_dir(), "");

    // An unrelated setter triggers the save. The unknown key, the number stored for knowledge_dir
    // and the key order seen in memory must all come through it unchanged.
    config.set_whisper_model("small");
    const auto saved = file_json();
    EXPECT_EQ(saved["zz_custom"]["nested"], ordered_json::array({1, 2}));
    EXPECT_EQ(saved["knowledge_dir"], 5);
    EXPECT_EQ(keys_of(saved), keys);
}

TEST_F(Config, TypeMismatchAtGroupLevelIsKept) {
    // A string and an array cannot be looked up by provider name. The getters then answer with an
    // empty object and nullopt instead of throwing, and the defaults of these groups are not
    // merged over the stored values.
    test::write_file(path, R"({"providers": "broken", "last_models": []})");
    auto config = make();
    EXPECT_EQ(config.settings()["providers"], "broken");
    EXPECT_EQ(config.get_provider_config("ollama_local"), ordered_json::object());
    EXPECT_EQ(config.get_last_model("ollama_local"), std::nullopt);
    config.set_last_model("llama3", "ollama_local");  // repairs the group it needs
    EXPECT_EQ(config.get_last_model("ollama_local"), "llama3");
}

TEST_F(Config, UnreadableFilesFallBackToDefaultsAndAreReplacedOnSave) {
    // In turn: a syntax error, two valid documents whose root is not an object, an empty file, and
    // a string holding bytes that are not valid UTF-8.
    for (const std::string content : {"{not json", "[1, 2]", "\"text\"", "", "{\"a\": \"\xff\xfe\"}"}) {
        test::write_file(path, content);
        auto config = make();
        EXPECT_EQ(config.get_whisper_model(), "base") << content;
        config.set_audio_source("microphone");
        EXPECT_EQ(file_json()["audio_source"], "microphone");
    }
    EXPECT_NE(log.everything().find("Error loading config from"), std::string::npos);
}

TEST_F(Config, WritesIndentedUtf8WithNonAsciiAsItself) {
    auto config = make();
    config.set_knowledge_dir("/home/ユーザー/ナレッジ");
    const auto text = test::read_file(path);
    EXPECT_NE(text.find("\"knowledge_dir\": \"/home/ユーザー/ナレッジ\""), std::string::npos);
    // A line break followed by four spaces and a top-level key pins the indent width at four.
    EXPECT_NE(text.find("\n    \"active_provider\""), std::string::npos);
    EXPECT_EQ(text.find("\\u"), std::string::npos);
}

TEST_F(Config, SettersAndTheirRules) {
    auto config = make();
    // The file does not exist yet, so its continued absence shows that the refused call returned
    // before saving.
    config.set_active_provider("openai");  // refused without a save
    EXPECT_FALSE(fs::exists(path));
    config.set_active_provider("gemini_api");
    EXPECT_EQ(config.get_active_provider(), "gemini_api");
    // Without a provider argument, the last-model getter and setter work on the active provider,
    // which has just become gemini_api.
    EXPECT_EQ(config.get_last_model(), "gemini-2.0-flash");
    config.set_last_model("gemini-2.5-pro");
    EXPECT_EQ(file_json()["last_models"]["gemini_api"], "gemini-2.5-pro");

    config.set_audio_source("microphone");
    config.set_simple_mode(false);
    EXPECT_EQ(config.get_audio_source(), "microphone");
    // Switching simple mode on resets the audio source to "mixed", in memory and in the file.
    // Switching it off, as above, leaves "microphone" alone.
    config.set_simple_mode(true);
    EXPECT_EQ(config.get_audio_source(), "mixed");
    EXPECT_EQ(file_json()["audio_source"], "mixed");

    // The integer 1 must be written as a floating-point number, so the setting keeps its JSON type
    // whatever the caller passes.
    config.set_llm_temperature(1);
    EXPECT_TRUE(file_json()["llm_temperature"].is_number_float());
    config.set_first_run_completed();
    EXPECT_FALSE(config.get_first_run());
    EXPECT_EQ(config.get_provider_config("nobody"), ordered_json::object());
}

TEST_F(Config, SaveFailureIsLoggedAndMemoryKeepsTheChange) {
    // A regular file sits where the parent folder must be, so the save cannot succeed whatever
    // rights the test runs with. The setter has to log this and return normally, with the new
    // value still in memory.
    test::write_file(dir / "roaming", "a file where the folder should be");
    auto config = make();
    EXPECT_NO_THROW(config.set_whisper_model("medium"));
    EXPECT_EQ(config.get_whisper_model(), "medium");
    EXPECT_NE(log.everything().find("Error saving config to"), std::string::npos);
}

TEST_F(Config, ApiKeyGoesToTheSecretStoreNeverToTheFileOrALog) {
    const std::string key = "AIzaSyTOPSECRET-0123456789";
    {
        // The inner scope ends this manager before the checks. The key that the reopened one
        // returns can then only come from the store, since the file holds an empty string in its
        // place.
        auto config = make();
        auto record = config.get_provider_config("gemini_api");
        record["api_key"] = key;
        config.set_provider_config("gemini_api", record);
        EXPECT_EQ(config.get_provider_config("gemini_api")["api_key"], key);
    }
    EXPECT_EQ(file_json()["providers"]["gemini_api"]["api_key"], "");
    EXPECT_EQ(secrets->contents().at("api_key/gemini_api"), key);
    EXPECT_EQ(test::read_file(path).find(key), std::string::npos);
    EXPECT_EQ(log.everything().find(key), std::string::npos);
    EXPECT_NE(log.everything().find("Updated config for gemini_api (API Key: ****)"), std::string::npos);

    auto reopened = make();
    EXPECT_EQ(reopened.get_provider_config("gemini_api")["api_key"], key);
    EXPECT_EQ(reopened.get_provider_config("ollama_local")["api_key"], "");

    // Clearing the key removes it from the store too, even in an instance that never read it.
    auto third = make();
    // settings() leaves api_key blank, unlike get_provider_config(), which fills the secret in.
    // Passing such a record back therefore counts as a request to clear the key, so code that
    // edits a provider should start from get_provider_config().
    auto record = third.settings()["providers"]["gemini_api"];
    third.set_provider_config("gemini_api", record);
    EXPECT_EQ(secrets->contents().count("api_key/gemini_api"), 0u);
}

TEST_F(Config, PlaintextKeyOfAnOlderFileMovesToTheStoreAtTheNextSave) {
    test::write_file(path, R"({"providers": {"gemini_api": {"base_url": null, "api_key": "old-plain-key"}}})");
    auto config = make();
    // Before any save, the old key is already served through get_provider_config(), while
    // settings() shows it as empty.
    EXPECT_EQ(config.get_provider_config("gemini_api")["api_key"], "old-plain-key");
    EXPECT_EQ(config.settings()["providers"]["gemini_api"]["api_key"], "");
    EXPECT_NE(test::read_file(path).find("old-plain-key"), std::string::npos);  // untouched until a save

    // Any save carries out the move; it need not concern the provider that owns the key.
    config.set_force_gpu(true);
    EXPECT_EQ(secrets->contents().at("api_key/gemini_api"), "old-plain-key");
    EXPECT_EQ(test::read_file(path).find("old-plain-key"), std::string::npos);
}

TEST_F(Config, UnavailableStoreKeepsNewKeysInMemoryOnlyAndNeverLosesAnOldOne) {
    // The store is made unavailable before the manager exists, so the problem can already be
    // reported right after construction.
    secrets->set_unavailable(true);
    test::write_file(path, R"({"providers": {"gemini_api": {"base_url": null, "api_key": "old-plain-key"}}})");
    auto config = make();
    EXPECT_TRUE(config.secret_store_problem().has_value());

    auto record = config.get_provider_config("ollama_local");
    record["api_key"] = "new-session-key";
    config.set_provider_config("ollama_local", record);
    EXPECT_EQ(config.get_provider_config("ollama_local")["api_key"], "new-session-key");
    // This tells a caller that the key works now but will be gone after a restart.
    EXPECT_FALSE(config.api_key_persisted("ollama_local"));

    const auto text = test::read_file(path);
    EXPECT_EQ(text.find("new-session-key"), std::string::npos);
    // The key the user had in the older file is still there: it has nowhere safer to go yet.
    EXPECT_EQ(file_json()["providers"]["gemini_api"]["api_key"], "old-plain-key");
    const auto logs = log.everything();
    EXPECT_EQ(logs.find("new-session-key"), std::string::npos);
    EXPECT_EQ(logs.find("old-plain-key"), std::string::npos);
    const auto warning = std::string("The system secret store is not available");
    const auto first = logs.find(warning);
    EXPECT_NE(first, std::string::npos);

    // Once the store is back, the next save moves both keys into it.
    secrets->set_unavailable(false);
    // Keys that could not be stored earlier stay pending, and an unrelated save tries them again.
    // The plain copy leaves the file only once the store holds the key.
    config.set_force_gpu(true);
    EXPECT_EQ(secrets->contents().at("api_key/ollama_local"), "new-session-key");
    EXPECT_EQ(secrets->contents().at("api_key/gemini_api"), "old-plain-key");
    EXPECT_EQ(test::read_file(path).find("old-plain-key"), std::string::npos);
}

TEST_F(Config, RealKeyringRoundTrip) {
    if (!test::keyring_expected()) GTEST_SKIP() << "no Secret Service started for this run";
    // The process id makes the key differ between runs, so an entry left over from an earlier run
    // is unlikely to satisfy the check.
    const std::string key = "gm-real-keyring-" + std::to_string(::getpid());
    // No secret_store is given, so the manager picks the real one itself instead of the fake used
    // elsewhere.
    ConfigManager::Options options{.config_path = path};
    {
        ConfigManager config(options);
        auto record = config.get_provider_config("gemini_api");
        record["api_key"] = key;
        config.set_provider_config("gemini_api", record);
        EXPECT_TRUE(config.api_key_persisted("gemini_api"));
        EXPECT_FALSE(config.secret_store_problem());
    }
    EXPECT_EQ(test::read_file(path).find(key), std::string::npos);
    ConfigManager reopened(options);
    EXPECT_EQ(reopened.get_provider_config("gemini_api")["api_key"], key);
    auto record = reopened.get_provider_config("gemini_api");
    // Saving an empty key clears the entry in the real keyring. The check reads through yet
    // another manager, so a change made only in the memory of this one would not pass.
    record["api_key"] = "";
    reopened.set_provider_config("gemini_api", record);
    EXPECT_EQ(ConfigManager(options).get_provider_config("gemini_api")["api_key"], "");
}

// The writer of the kill test, started as a fresh process (so no lock of the parent's threads can
// be inherited mid-use): saves a large setting over and over until it is killed.
namespace {

// Never returns; the parent ends it with SIGKILL. The 20,000 characters of padding make each write
// longer, so a kill is more likely to land inside one, and the appended counter makes each saved
// value different.
int config_writer(const std::string& target) {
    auto store = std::make_shared<test::FakeSecretStore>();
    ConfigManager config(ConfigManager::Options{.config_path = target, .secret_store = store});
    const std::string big = "/" + std::string(20000, 'x');
    for (int i = 0;; ++i) {
        config.set_knowledge_dir(big + std::to_string(i));
        // The marker appears after the third save (i = 0, 1, 2), so the target file is known to
        // exist before the parent starts its timer.
        if (i == 2) test::write_file(fs::path(target).parent_path() / "started", "1");
    }
}
// Constructed at program start. The name must match the one passed to start_helper in the test
// below.
const test::HelperRegistration config_writer_helper("config-writer", config_writer);

}  // namespace

TEST_F(Config, SaveIsAtomicWhenTheProcessIsKilledMidWrite) {
    // The fixed seed repeats the same series of delays on each run, though the exact point of the
    // kill still depends on scheduling.
    std::mt19937 random(12345);
    const auto marker = path.parent_path() / "started";
    for (int round = 0; round < 12; ++round) {
        // A marker left from the previous round would end the wait at once, before the new child
        // has saved anything.
        fs::remove(marker);
        const pid_t child = test::start_helper("config-writer", path.string());
        ASSERT_GT(child, 0);
        ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker); }));
        // The delay is 0 to 19,999 microseconds. After the kill, waitpid returns only when the
        // child is gone, so nothing can still be writing when the file is read.
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20000));  // a random moment mid-loop
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        const auto loaded = ordered_json::parse(test::read_file(path));  // throws on a torn file
        // Only the prefix is compared, because the counter at the end depends on when the kill
        // landed.
        EXPECT_TRUE(loaded["knowledge_dir"].get<std::string>().starts_with("/" + std::string(20000, 'x')));
    }
}

TEST_F(Config, CacheDirsResolveByMode) {
    auto config = make();
    EXPECT_EQ(config.get_whisper_cache_mode(), "app_local");
    EXPECT_EQ(config.get_whisper_cache_dir(), dir / "app-cache");
    // A mode passed as an argument overrides the stored one for this call, and an unknown mode
    // resolves like app_local.
    EXPECT_EQ(config.get_whisper_cache_dir("shared"), dir / "shared-cache");
    EXPECT_EQ(config.get_whisper_cache_dir("bogus"), dir / "app-cache");
    EXPECT_EQ(shared_whisper_cache_dir(), dir / ".cache/huggingface/hub");
    EXPECT_TRUE(list_cached_models(dir / "missing").empty());
    // "b" is created before "a", yet the list must come back sorted. It names direct children
    // only: folder "a" appears, its file "x" does not.
    test::write_file(dir / "list/b", "");
    test::write_file(dir / "list/a/x", "");
    EXPECT_EQ(list_cached_models(dir / "list"), (std::vector<fs::path>{dir / "list/a", dir / "list/b"}));
}

TEST_F(Config, CacheMigrationShortCuts) {
    struct Case {
        std::string mode;
        std::function<void()> prepare;
        std::string message;
        bool mode_changes;
    };
    std::vector<Case> cases = {
        {"app_local", [] {}, "変更なし", false},
        {"shared", [] {}, "キャッシュなし、設定のみ変更", true},
        {"shared", [&] { fs::create_directories(dir / "app-cache"); }, "空のキャッシュ、設定のみ変更", true},
    };
    for (const auto& c : cases) {
        // Each case starts without a cache folder and without a file, so the mode is back at the
        // default app_local. The third case then adds an empty folder.
        fs::remove_all(dir / "app-cache");
        fs::remove(path);
        c.prepare();
        auto config = make();
        const auto result = config.migrate_whisper_cache(c.mode);
        // success without migrated means that the request was met although there was nothing to
        // copy.
        EXPECT_TRUE(result.success);
        EXPECT_FALSE(result.migrated);
        EXPECT_EQ(result.message, c.message);
        EXPECT_EQ(fs::exists(path), c.mode_changes) << c.message;  // "変更なし" touches no file
        EXPECT_EQ(config.get_whisper_cache_mode(), c.mode_changes ? "shared" : "app_local");
    }
}

TEST_F(Config, CacheMigrationCopiesEverythingThenDeletesTheOldFolder) {
    const auto old_dir = dir / "app-cache";
    // This file has 1000 bytes and loose.bin has 24, which gives the total of 1024 in the progress
    // reports. The symlink adds nothing to it.
    test::write_file(old_dir / "models--org--m/blobs/abc", std::string(1000, 'a'));
    fs::create_directories(old_dir / "models--org--m/snapshots/rev");
    // The target is relative: two levels up from snapshots/rev, then into blobs. A link copied as
    // a link thus still resolves in the new folder once the old one is deleted.
    fs::create_symlink("../../blobs/abc", old_dir / "models--org--m/snapshots/rev/model.bin");
    test::write_file(old_dir / "loose.bin", std::string(24, 'b'));
    fs::create_directories(old_dir / "empty");
    // Moving the time back 48 hours makes a preserved timestamp distinguishable from the time of
    // the copy.
    const auto stamp = fs::last_write_time(old_dir / "loose.bin") - std::chrono::hours(48);
    fs::last_write_time(old_dir / "loose.bin", stamp);
    // The new folder already holds an older copy of one file: it is overwritten.
    test::write_file(dir / "shared-cache/loose.bin", "stale");

    auto config = make();
    std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> reports;
    const auto result = config.migrate_whisper_cache(
        "shared", [&](const std::string& s, std::uint64_t c, std::uint64_t t) { reports.emplace_back(s, c, t); });

    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.migrated);
    EXPECT_FALSE(result.warning);
    EXPECT_EQ(result.message, "移行完了");
    const auto new_dir = dir / "shared-cache";
    EXPECT_EQ(test::read_file(new_dir / "models--org--m/snapshots/rev/model.bin"), std::string(1000, 'a'));
    EXPECT_TRUE(fs::is_symlink(new_dir / "models--org--m/snapshots/rev/model.bin"));
    EXPECT_EQ(test::read_file(new_dir / "loose.bin"), std::string(24, 'b'));
    EXPECT_EQ(fs::last_write_time(new_dir / "loose.bin"), stamp);
    EXPECT_TRUE(fs::is_directory(new_dir / "empty"));
    EXPECT_FALSE(fs::exists(old_dir));
    EXPECT_EQ(file_json()["whisper_cache_mode"], "shared");

    // The first report comes before any bytes are copied. Entries follow in name order, so "empty"
    // precedes "loose.bin" and the model folder. The last two reports, for deleting and finishing,
    // both carry the full count.
    ASSERT_GE(reports.size(), 4u);
    EXPECT_EQ(reports.front(), std::make_tuple(std::string("コピー開始..."), 0ull, 1024ull));
    EXPECT_EQ(std::get<0>(reports[1]), "コピー中: empty");
    EXPECT_EQ(reports[reports.size() - 2], std::make_tuple(std::string("元のキャッシュを削除中..."), 1024ull, 1024ull));
    EXPECT_EQ(reports.back(), std::make_tuple(std::string("移行完了"), 1024ull, 1024ull));
}

TEST_F(Config, CacheMigrationCopyFailureKeepsTheModeAndTheOldCache) {
    const auto old_dir = dir / "app-cache";
    // Copying goes in name order, so a.bin is already in the new folder when b.bin fails.
    test::write_file(old_dir / "a.bin", "a");
    test::write_file(old_dir / "b.bin", "b");
    // A folder in the new place where a file must go makes that copy fail.
    fs::create_directories(dir / "shared-cache/b.bin/blocker");
    auto config = make();
    const auto result = config.migrate_whisper_cache("shared");
    // The mode changes only after a complete copy. On failure the configuration keeps pointing at
    // the old folder, which still has all its files.
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.migrated);
    EXPECT_TRUE(result.message.starts_with("コピー失敗: b.bin - ")) << result.message;
    EXPECT_NE(result.message.find("2. 設定画面からキャッシュモードを切り替え"), std::string::npos);
    EXPECT_EQ(config.get_whisper_cache_mode(), "app_local");
    EXPECT_TRUE(fs::exists(old_dir / "b.bin"));
    EXPECT_EQ(test::read_file(dir / "shared-cache/a.bin"), "a");  // copied entries stay
}

TEST_F(Config, InvalidCacheModeMeansAppLocal) {
    // Starting from "shared" makes the fallback visible: the unknown mode is handled as a request
    // for app_local, and the stored mode really changes.
    test::write_file(path, R"({"whisper_cache_mode": "shared"})");
    auto config = make();
    const auto result = config.migrate_whisper_cache("somewhere");
    EXPECT_TRUE(result.success);
    EXPECT_EQ(config.get_whisper_cache_mode(), "app_local");
    EXPECT_NE(log.everything().find("Invalid whisper_cache_mode: somewhere. Using default."), std::string::npos);
}

TEST_F(Config, AnUnreadableFileIsKeptAsideAndOnlyItsPositionIsLogged) {
    // In the first case the error comes right after the key, so a parser message quoting nearby
    // text would expose it. The second is balanced JSON that is only too deep. The third is not
    // valid JSON, since an object cannot open directly inside another without a key, yet the
    // reason given is the depth; the depth is thus checked ahead of the syntax.
    struct Case {
        std::string content, reason;
    } cases[] = {
        {R"({"whisper_model": "small", "providers": {"gemini_api": {"api_key": "plain-secret-key",}}})",
         "syntax error at byte"},
        {std::string(100000, '[') + std::string(100000, ']'), "nested deeper than"},
        {std::string(50000, '{') + "\"a\":1" + std::string(50000, '}'), "nested deeper than"},
    };
    for (const auto& c : cases) {
        // Removing the whole folder also removes the copy kept in the previous case.
        fs::remove_all(path.parent_path());
        test::write_file(path, c.content);
        log.clear();
        auto config = make();
        EXPECT_EQ(config.get_whisper_model(), "base");
        const auto problem = config.load_problem();
        ASSERT_TRUE(problem);
        EXPECT_NE(problem->reason.find(c.reason), std::string::npos) << problem->reason;
        ASSERT_TRUE(problem->kept_as);
        EXPECT_EQ(test::read_file(*problem->kept_as), c.content);
        EXPECT_EQ(log.everything().find("plain-secret-key"), std::string::npos);

        // The next save writes the defaults over the file; the user's copy stays.
        config.set_whisper_model("medium");
        EXPECT_EQ(file_json()["whisper_model"], "medium");
        EXPECT_EQ(test::read_file(*problem->kept_as), c.content);
    }
    // A second load of the same damaged file makes no second copy.
    fs::remove_all(path.parent_path());
    test::write_file(path, "{oops");
    // The result is held by value because the temporary manager is destroyed at the end of the
    // statement.
    const auto first = make().load_problem();
    const auto second = make().load_problem();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->kept_as, second->kept_as);
    EXPECT_TRUE(first->new_copy);
    EXPECT_FALSE(second->new_copy);
    // A missing file is a normal first start, not a load problem.
    EXPECT_FALSE(ConfigManager(ConfigManager::Options{.config_path = dir / "none.json", .secret_store = secrets})
                     .load_problem());
}

TEST_F(Config, APlaintextKeyStaysInTheFileWhateverElseOfItsProviderIsSaved) {
    secrets->set_unavailable(true);
    test::write_file(path, R"({"providers": {"gemini_api": {"base_url": null, "api_key": "old-plain-key"}}})");
    {
        auto config = make();
        // The record comes back with the old key filled in. Saving it with only base_url changed
        // must not be taken as a new key, nor blank the one in the file.
        auto record = config.get_provider_config("gemini_api");
        record["base_url"] = "https://gemini.example";
        config.set_provider_config("gemini_api", record);
        EXPECT_EQ(file_json()["providers"]["gemini_api"]["api_key"], "old-plain-key");
        EXPECT_EQ(file_json()["providers"]["gemini_api"]["base_url"], "https://gemini.example");

        // A new key that cannot be stored safely is kept in memory; the old one stays in the file.
        record["api_key"] = "new-key";
        config.set_provider_config("gemini_api", record);
        EXPECT_EQ(config.get_provider_config("gemini_api")["api_key"], "new-key");
        EXPECT_EQ(file_json()["providers"]["gemini_api"]["api_key"], "old-plain-key");
    }
    // The first manager took "new-key" with it, so a restart falls back to the key still in the
    // file.
    EXPECT_EQ(make().get_provider_config("gemini_api")["api_key"], "old-plain-key");
    EXPECT_EQ(log.everything().find("old-plain-key"), std::string::npos);
}

TEST_F(Config, KnowledgeFolderIsStoredAbsolute) {
    const auto work = dir / "work";
    fs::create_directories(work / "notes");
    // The working directory belongs to the whole process, so it is restored before the checks.
    // This also shows that "./notes/" was resolved when it was set: it stays at notes under the
    // work folder, without the dot or the trailing slash.
    const auto previous = fs::current_path();
    fs::current_path(work);
    auto config = make();
    config.set_knowledge_dir("./notes/");
    fs::current_path(previous);
    EXPECT_EQ(config.get_knowledge_dir(), (work / "notes").string());
    // An empty value means that no folder is chosen and must not turn into the current directory.
    config.set_knowledge_dir("");
    EXPECT_EQ(config.get_knowledge_dir(), "");
}

TEST_F(Config, LeavingTheSharedCacheMovesOnlyOurModelsAndLeavesOtherProgramsAlone) {
    const auto shared = dir / "shared-cache";
    test::write_file(shared / "models--ggerganov--whisper.cpp/blobs/abc", "our model");
    test::write_file(shared / "models--Systran--faster-whisper-large-v3/blobs/def", "another program's model");
    test::write_file(shared / "version.txt", "1");
    test::write_file(shared / "imported/kotoba.bin", "a model we imported");
    // The repository name mentions whisper, but this entry must stay. Only the
    // ggerganov--whisper.cpp repository and the "imported" folder move.
    test::write_file(shared / "models--openai--whisper-small/blobs/ghi", "a checkpoint other tools use too");
    test::write_file(path, R"({"whisper_cache_mode": "shared"})");
    auto config = make();
    const auto result = config.migrate_whisper_cache("app_local");
    EXPECT_TRUE(result.success);
    EXPECT_TRUE(result.migrated);
    EXPECT_EQ(test::read_file(dir / "app-cache/models--ggerganov--whisper.cpp/blobs/abc"), "our model");
    EXPECT_EQ(test::read_file(dir / "app-cache/imported/kotoba.bin"), "a model we imported");
    // Entries that moved are deleted one by one here, while the shared folder itself remains. In
    // the other direction the old folder goes as a whole.
    EXPECT_FALSE(fs::exists(shared / "imported"));
    EXPECT_TRUE(fs::exists(shared / "models--openai--whisper-small/blobs/ghi"));
    EXPECT_FALSE(fs::exists(shared / "models--ggerganov--whisper.cpp"));
    EXPECT_EQ(test::read_file(shared / "models--Systran--faster-whisper-large-v3/blobs/def"), "another program's model");
    EXPECT_EQ(test::read_file(shared / "version.txt"), "1");
    EXPECT_FALSE(fs::exists(dir / "app-cache/version.txt"));
}
