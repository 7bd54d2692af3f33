/*
 * Keeps the settings as one JSON object in memory, saves the whole object when a setter runs, and
 * moves API keys out of it into a secret store. The constructor loads the file, fills gaps from
 * the defaults and collects clear-text keys in a separate table. Most getters fall back to the
 * default on a value of the wrong type; setters end in save_locked(), which hands pending keys to
 * the store before it writes the file. One mutex covers all this, and it has to be recursive
 * because methods that hold it call others that lock it again. Failures to load or save are
 * remembered for the caller to query.
 */
#include "core/config_manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>

#include "core/json_input.h"
#include "core/local_time.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/file_io.h"

namespace fs = std::filesystem;

namespace kesmira {
namespace {

constexpr const char* API_KEY = "api_key";

// One store serves every manager that was not given its own.
std::shared_ptr<platform::SecretStore> default_secret_store() {
    static const auto store = platform::make_system_secret_store();
    return store;
}

std::string secret_account(const std::string& provider) { return "api_key/" + provider; }

// Adds every default that `stored` lacks; recurses where both sides are objects.
void merge_defaults(ordered_json& stored, const ordered_json& defaults) {
    // Stored values win, even null or one of another type. Stored {"a":{"x":1}} with defaults
    // {"a":{"x":0,"y":2},"b":3} becomes {"a":{"x":1,"y":2},"b":3}; a stored "a" of 5 would stay 5.
    for (const auto& [key, value] : defaults.items()) {
        auto found = stored.find(key);
        if (found == stored.end()) {
            stored[key] = value;
        } else if (found->is_object() && value.is_object()) {
            merge_defaults(*found, value);
        }
    }
}

std::string dump_config(const ordered_json& config) {
    // Non-ASCII text is written as it is, not escaped. Invalid UTF-8 is replaced by a substitute
    // character, where the default handler would throw and the save would fail.
    return config.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Shared by all managers of the process, so the warning appears once however many of them meet the
// failure.
std::atomic<bool> g_secret_warning_logged{false};

}  // namespace

// set_active_provider() accepts only these ids, so a new provider has to be added here as well as
// to the default tables.
const std::vector<std::string>& PROVIDER_IDS() {
    static const std::vector<std::string> ids = {PROVIDER_OLLAMA_LOCAL, PROVIDER_GEMINI_API};
    return ids;
}

const std::vector<std::string>& WHISPER_MODELS() {
    static const std::vector<std::string> models = {"tiny",     "base",     "small",         "medium",
                                                            "large-v2", "large-v3", "large-v3-turbo"};
    return models;
}

const std::vector<std::pair<std::string, std::string>>& AUDIO_SOURCE_LABELS() {
    static const std::vector<std::pair<std::string, std::string>> labels = {
        {AUDIO_SOURCE_SYSTEM, "システム音 (録画推奨)"},
        {AUDIO_SOURCE_MICROPHONE, "マイク入力"},
        {AUDIO_SOURCE_MIXED, "システム音+マイク(Mix)"},
    };
    return labels;
}

const ordered_json& DEFAULT_PROVIDERS() {
    static const ordered_json providers = {
        {PROVIDER_OLLAMA_LOCAL, {{"base_url", DEFAULT_OLLAMA_BASE_URL}, {API_KEY, ""}}},
        {PROVIDER_GEMINI_API, {{"base_url", nullptr}, {API_KEY, ""}}},
    };
    return providers;
}

const ordered_json& DEFAULT_LLM_MODELS() {
    static const ordered_json models = {
        {PROVIDER_OLLAMA_LOCAL, {"gemma4:e2b"}},
        {PROVIDER_GEMINI_API, {"gemini-2.0-flash"}},
    };
    return models;
}

// Besides filling gaps in a loaded file, this is where typed() takes its fallback from. Each key
// read through typed() must be here with the matching type, since at() throws for a missing key.
const ordered_json& DEFAULT_CONFIG() {
    static const ordered_json config = {
        {"active_provider", PROVIDER_OLLAMA_LOCAL},
        {"whisper_model", "base"},
        {"llm_model", "gemma4:e2b"},
        {"llm_temperature", 0.3},
        {"visual_capture_enabled", false},
        {"local_smart_enabled", false},
        {"force_gpu", false},
        {"vad_filter", true},
        {"audio_source", DEFAULT_AUDIO_SOURCE},
        {"knowledge_dir", ""},
        {"whisper_cache_mode", DEFAULT_WHISPER_CACHE_MODE},
        {"simple_mode", true},
        {"first_run", true},
        {"providers", DEFAULT_PROVIDERS()},
        {"last_models", {{PROVIDER_OLLAMA_LOCAL, "gemma4:e2b"}, {PROVIDER_GEMINI_API, "gemini-2.0-flash"}}},
    };
    return config;
}

fs::path shared_whisper_cache_dir() { return platform::home_dir() / ".cache" / "huggingface" / "hub"; }

// Uses the application's standard folders. A manager with its own folders in its options resolves
// them through cache_dir_for() instead.
fs::path resolve_whisper_cache_dir(const std::optional<std::string>& mode) {
    const std::string chosen = mode.value_or(DEFAULT_WHISPER_CACHE_MODE);
    if (chosen == WHISPER_CACHE_MODE_APP_LOCAL) return app_paths().WHISPER_MODELS_DIR;
    if (chosen == WHISPER_CACHE_MODE_SHARED) return shared_whisper_cache_dir();
    KLOG_WARNING("Unknown whisper_cache_mode: {}, defaulting to app_local", chosen);
    return app_paths().WHISPER_MODELS_DIR;
}

std::vector<fs::path> list_cached_models(const fs::path& folder) {
    std::vector<fs::path> entries;
    std::error_code ec;
    // A folder that does not exist yet gives an empty list, not an error.
    if (!fs::is_directory(folder, ec)) return entries;
    for (const auto& entry : fs::directory_iterator(folder, ec)) entries.push_back(entry.path());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(entries.begin(), entries.end());
    return entries;
}

ConfigManager::ConfigManager() : ConfigManager(Options{}) {}

ConfigManager::ConfigManager(fs::path config_path) : ConfigManager(Options{.config_path = std::move(config_path)}) {}

// An empty path or a null store selects the application's own. The app-local folder may stay empty
// here; cache_dir_for() then fills it in at each call.
ConfigManager::ConfigManager(Options options)
    : config_path_(options.config_path.empty() ? app_paths().DEFAULT_CONFIG_PATH : std::move(options.config_path)),
      secrets_(options.secret_store ? std::move(options.secret_store) : default_secret_store()),
      app_local_cache_dir_(options.app_local_cache_dir ? *options.app_local_cache_dir : fs::path()),
      shared_cache_dir_(options.shared_cache_dir ? *options.shared_cache_dir : shared_whisper_cache_dir()) {
    config_ = load_config();
    // Runs after loading so that a file written before a setting existed gains its default. This
    // changes memory only; the file follows at the next save.
    merge_defaults(config_, DEFAULT_CONFIG());
    // Keys of older files were stored in the clear: use them, and move them to the secret store
    // at the next save.
    if (auto providers = config_.find("providers"); providers != config_.end() && providers->is_object()) {
        for (auto& [provider, record] : providers->items()) {
            if (!record.is_object()) continue;
            auto key = record.find(API_KEY);
            if (key != record.end() && key->is_string() && !key->get<std::string>().empty()) {
                // The entry is marked pending, so the next save offers it to the store, and it
                // also keeps the clear text for the file in case the store refuses. The field in
                // config_ is then blanked, so settings() does not hand the key out.
                api_keys_[provider] = ApiKey{key->get<std::string>(), true, key->get<std::string>()};
                *key = "";
            }
        }
    }
}

// Gives back a usable object in each case it handles: the parsed file, or the defaults when the
// file is absent, is a folder, cannot be read or does not hold a JSON object. The last three also
// set load_problem_.
ordered_json ConfigManager::load_config() {
    std::error_code ec;
    if (!fs::exists(config_path_, ec)) {
        KLOG_INFO("No config file found. Using defaults.");
        return DEFAULT_CONFIG();
    }
    std::string content;
    if (fs::is_directory(config_path_, ec)) {
        // Nothing to copy aside, and nothing a save can replace: the user has to move it.
        const std::string reason = "it is a folder, not a file";
        KLOG_ERROR("Error loading config from {}: {}", config_path_.string(), reason);
        load_problem_ = LoadProblem{reason, std::nullopt, false, false};
        return DEFAULT_CONFIG();
    }
    try {
        std::ifstream in(config_path_, std::ios::binary);
        // The type matters: the handler below passes on the text of a JsonInputError and replaces
        // that of other exceptions with a general one.
        if (!in) throw JsonInputError("cannot open the file");
        std::stringstream buffer;
        buffer << in.rdbuf();
        content = buffer.str();
        auto loaded = parse_ordered_json_input(content);
        if (!loaded.is_object()) throw JsonInputError("the top level is not a JSON object");
        KLOG_DEBUG("Loaded config from {}", config_path_.string());
        return loaded;
    } catch (const std::exception& e) {
        // Only our own texts reach the log: the file may hold an older plaintext key.
        const std::string reason = dynamic_cast<const JsonInputError*>(&e) != nullptr ? e.what() : "cannot read the file";
        KLOG_ERROR("Error loading config from {}: {}", config_path_.string(), reason);
        // content holds whatever was read before the failure and serves to recognise an earlier
        // copy.
        keep_unreadable_copy(content, reason);
    }
    return DEFAULT_CONFIG();
}

void ConfigManager::keep_unreadable_copy(const std::string& content, const std::string& reason) {
    // The defaults replace the file at the next save; first the user's file is kept aside. A copy
    // with the same bytes from an earlier load (of this run or another) is enough.
    const std::string prefix = config_path_.filename().string() + ".unreadable-";
    std::error_code ec;
    // Compares bytes, not names or times, so starting repeatedly with the same broken file does
    // not pile up copies.
    for (const auto& entry : fs::directory_iterator(config_path_.parent_path(), ec)) {
        const auto name = entry.path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream existing;
        existing << in.rdbuf();
        if (in && existing.str() == content) {
            load_problem_ = LoadProblem{reason, entry.path(), false};
            return;
        }
    }
    const std::string stamp = format_local_time(std::chrono::system_clock::now(), "%Y%m%d-%H%M%S");
    fs::path aside = config_path_.parent_path() / (prefix + stamp);
    // Two copies within one second get the endings "-2", "-3" and so on. symlink_status() does not
    // follow links, so a dangling link also counts as a taken name.
    for (int n = 2; fs::exists(fs::symlink_status(aside, ec)); ++n) {
        aside = config_path_.parent_path() / (prefix + stamp + "-" + std::to_string(n));
    }
    // Copied, not moved: the user's file stays in place until a save replaces it.
    fs::copy_file(config_path_, aside, ec);
    if (ec) {
        KLOG_ERROR("Could not keep a copy of the unreadable config file as {}: {}", aside.string(), ec.message());
        // Reports the problem without a path, which tells the caller that no copy exists.
        load_problem_ = LoadProblem{reason, std::nullopt, true};
        return;
    }
    KLOG_WARNING("The unreadable config file was kept as {}", aside.string());
    load_problem_ = LoadProblem{reason, aside, true};
}

std::optional<ConfigManager::LoadProblem> ConfigManager::load_problem() const {
    std::lock_guard lock(mutex_);
    return load_problem_;
}

void ConfigManager::save_config() {
    std::lock_guard lock(mutex_);
    save_locked();
}

// The caller must hold mutex_. The order matters: the store's answer for each key decides whether
// its clear-text copy still goes into the file written below.
void ConfigManager::save_locked() {
    // Keys go to the secret store first; a key that cannot go there stays in memory only.
    for (auto& [provider, key] : api_keys_) {
        if (!key.pending) continue;
        try {
            // An empty key means that the user removed it, so the stored entry is erased instead
            // of being overwritten with empty text.
            if (key.value.empty()) {
                secrets_->erase(secret_account(provider));
            } else {
                secrets_->store(secret_account(provider), "Kesmira API key (" + provider + ")", key.value);
            }
            key.pending = false;
            // The store has the key now, so the write below leaves the clear text out of the file.
            key.file_copy.reset();
        } catch (const platform::SecretStoreError& e) {
            // The key stays pending and is tried again at the next save; the other keys and the
            // file still get their turn.
            note_secret_failure(e.what());
        }
    }

    // The clear-text keys go into this copy, so config_ itself keeps its blank fields.
    ordered_json on_disk = config_;
    // A key read in the clear from an older file is written back as it was until the secret store
    // has accepted a key of that provider: dropping it would lose the user's key, whatever else of
    // the provider was saved meanwhile.
    for (const auto& [provider, key] : api_keys_) {
        if (key.file_copy && on_disk["providers"].is_object() && on_disk["providers"][provider].is_object()) {
            on_disk["providers"][provider][API_KEY] = *key.file_copy;
        }
    }
    try {
        std::error_code ec;
        if (fs::is_directory(config_path_, ec)) throw std::runtime_error("it is a folder, not a file");
        platform::write_file_atomically(config_path_, dump_config(on_disk));
        save_problem_.reset();
        KLOG_DEBUG("Config saved to {}", config_path_.string());
    } catch (const std::exception& e) {
        // The failure is kept, not thrown: the setter returns normally with the new value in
        // memory, and save_problem() tells whether it reached the disk. The next successful write
        // clears it.
        save_problem_ = e.what();
        KLOG_ERROR("Error saving config to {}: {}", config_path_.string(), e.what());
    }
}

std::optional<std::string> ConfigManager::save_problem() const {
    std::lock_guard lock(mutex_);
    return save_problem_;
}

// Returns a copy, so changing it does not affect the manager. Keys taken from the file or given to
// set_provider_config() are blank in it.
ordered_json ConfigManager::settings() const {
    std::lock_guard lock(mutex_);
    return config_;
}

template <typename T>
T ConfigManager::typed(const char* key) const {
    std::lock_guard lock(mutex_);
    auto found = config_.find(key);
    // Integers pass as numbers: an "llm_temperature" of 1 reads as 1.0, while the text "0.5" is
    // not usable and gives the default 0.3.
    const bool usable = found != config_.end() && [&] {
        if constexpr (std::is_same_v<T, bool>) return found->is_boolean();
        else if constexpr (std::is_same_v<T, double>) return found->is_number();
        else return found->is_string();
    }();
    // A value of the wrong type (a hand-edited file) is kept in the file but not used.
    return usable ? found->get<T>() : DEFAULT_CONFIG().at(key).get<T>();
}

// The change and the save happen under one lock, so no other setter can slip in between them.
void ConfigManager::set_and_save(const char* key, ordered_json value) {
    std::lock_guard lock(mutex_);
    config_[key] = std::move(value);
    save_locked();
}

// Checks neither the name nor the type. A value of the wrong type is saved, but typed() will pass
// over it and return the default.
void ConfigManager::set_value(const std::string& key, ordered_json value) { set_and_save(key.c_str(), std::move(value)); }

std::string ConfigManager::get_active_provider() const { return typed<std::string>("active_provider"); }

void ConfigManager::set_active_provider(const std::string& provider_name) {
    // An unknown provider is ignored without an error, and nothing is saved.
    if (std::find(PROVIDER_IDS().begin(), PROVIDER_IDS().end(), provider_name) == PROVIDER_IDS().end()) return;
    set_and_save("active_provider", provider_name);
    KLOG_INFO("Active provider changed to: {}", provider_name);
}

// The caller must hold mutex_. The key table comes first because it may hold a newer key that the
// store has not accepted yet.
std::optional<std::string> ConfigManager::lookup_key_locked(const std::string& provider) {
    if (auto known = api_keys_.find(provider); known != api_keys_.end()) return known->second.value;
    if (looked_up_[provider]) return std::nullopt;
    // Marked before the call, so a missing key or a failed lookup is also remembered and the store
    // is asked once per provider.
    looked_up_[provider] = true;
    try {
        if (auto stored = secrets_->lookup(secret_account(provider))) {
            // Not pending, because the store already has this value.
            api_keys_[provider] = ApiKey{*stored, false, std::nullopt};
            return stored;
        }
    } catch (const platform::SecretStoreError& e) {
        note_secret_failure(e.what());
    }
    return std::nullopt;
}

ordered_json ConfigManager::get_provider_config(const std::optional<std::string>& provider_name) {
    std::lock_guard lock(mutex_);
    // value_or() evaluates its argument even when a name was given, so typed() locks mutex_ a
    // second time here.
    const std::string provider = provider_name.value_or(typed<std::string>("active_provider"));
    auto providers = config_.find("providers");
    if (providers == config_.end() || !providers->is_object()) return ordered_json::object();
    auto record = providers->find(provider);
    if (record == providers->end()) return ordered_json::object();
    // The key is added to this copy only. Put into config_, it would be written to the file at the
    // next save.
    ordered_json copy = *record;
    if (copy.is_object()) {
        if (auto key = lookup_key_locked(provider)) copy[API_KEY] = *key;
    }
    return copy;
}

// Replaces the provider's whole record and splits off its key. A config whose key is missing or
// not text counts as having an empty key, which the save then erases from the store, so start from
// the result of get_provider_config() to keep the current one.
void ConfigManager::set_provider_config(const std::string& provider_name, ordered_json config) {
    std::lock_guard lock(mutex_);
    std::string key;
    if (config.is_object()) {
        if (auto found = config.find(API_KEY); found != config.end()) {
            if (found->is_string()) key = found->get<std::string>();
            *found = "";
        }
    }
    auto known = api_keys_.find(provider_name);
    // A key that was never read may still be in the store: an empty one must erase it there.
    if (known == api_keys_.end()) {
        api_keys_[provider_name] = ApiKey{key, true, std::nullopt};
    } else if (known->second.value != key || known->second.pending) {
        known->second.value = key;
        known->second.pending = true;
    }
    looked_up_[provider_name] = true;
    // Indexing by name throws on a JSON value such as a number or text, which a hand-edited file
    // may contain here.
    if (!config_["providers"].is_object()) config_["providers"] = ordered_json::object();
    config_["providers"][provider_name] = std::move(config);
    KLOG_INFO("Updated config for {} (API Key: ****)", provider_name);
    save_locked();
}

double ConfigManager::get_llm_temperature() const { return typed<double>("llm_temperature"); }
void ConfigManager::set_llm_temperature(double temperature) { set_and_save("llm_temperature", temperature); }

std::optional<std::string> ConfigManager::get_last_model(const std::optional<std::string>& provider_name) const {
    std::lock_guard lock(mutex_);
    const std::string provider = provider_name.value_or(typed<std::string>("active_provider"));
    auto last = config_.find("last_models");
    // A missing entry or one of the wrong type gives no model, without falling back to the
    // defaults.
    if (last == config_.end() || !last->is_object()) return std::nullopt;
    auto model = last->find(provider);
    if (model == last->end() || !model->is_string()) return std::nullopt;
    return model->get<std::string>();
}

void ConfigManager::set_last_model(const std::string& model_name, const std::optional<std::string>& provider_name) {
    std::lock_guard lock(mutex_);
    const std::string provider = provider_name.value_or(typed<std::string>("active_provider"));
    if (!config_["last_models"].is_object()) config_["last_models"] = ordered_json::object();
    config_["last_models"][provider] = model_name;
    save_locked();
}

std::string ConfigManager::get_whisper_model() const { return typed<std::string>("whisper_model"); }
void ConfigManager::set_whisper_model(const std::string& model_size) { set_and_save("whisper_model", model_size); }
bool ConfigManager::get_visual_capture_enabled() const { return typed<bool>("visual_capture_enabled"); }
void ConfigManager::set_visual_capture_enabled(bool enabled) { set_and_save("visual_capture_enabled", enabled); }
bool ConfigManager::get_local_smart_enabled() const { return typed<bool>("local_smart_enabled"); }
void ConfigManager::set_local_smart_enabled(bool enabled) { set_and_save("local_smart_enabled", enabled); }
bool ConfigManager::get_force_gpu() const { return typed<bool>("force_gpu"); }
void ConfigManager::set_force_gpu(bool enabled) { set_and_save("force_gpu", enabled); }
bool ConfigManager::get_vad_filter() const { return typed<bool>("vad_filter"); }
void ConfigManager::set_vad_filter(bool enabled) { set_and_save("vad_filter", enabled); }
std::string ConfigManager::get_audio_source() const { return typed<std::string>("audio_source"); }
void ConfigManager::set_audio_source(const std::string& source) { set_and_save("audio_source", source); }
std::string ConfigManager::get_knowledge_dir() const { return typed<std::string>("knowledge_dir"); }
void ConfigManager::set_knowledge_dir(const std::string& path) {
    // A relative folder would mean another place from every other working directory.
    std::string stored = path;
    // Blank text is stored as given, since making it absolute would turn "no folder" into the
    // working directory. From /home/u, "notes/../kb/" becomes "/home/u/kb"; the root "/" keeps its
    // slash.
    if (!strip(path).empty()) {
        std::error_code ec;
        const auto absolute = fs::absolute(fs::path(path), ec);
        if (!ec) stored = absolute.lexically_normal().string();
        while (stored.size() > 1 && stored.ends_with('/')) stored.pop_back();
    }
    set_and_save("knowledge_dir", stored);
}
bool ConfigManager::get_simple_mode() const { return typed<bool>("simple_mode"); }

void ConfigManager::set_simple_mode(bool enabled) {
    std::lock_guard lock(mutex_);
    config_["simple_mode"] = enabled;
    // Both settings go out in one save. Turning simple mode off leaves the audio source at mixed,
    // because the earlier choice is not kept.
    if (enabled) config_["audio_source"] = AUDIO_SOURCE_MIXED;
    save_locked();
}

bool ConfigManager::get_first_run() const { return typed<bool>("first_run"); }
void ConfigManager::set_first_run_completed() { set_and_save("first_run", false); }

std::string ConfigManager::get_whisper_cache_mode() const { return typed<std::string>("whisper_cache_mode"); }

// An unknown mode falls back to the app-local folder with a warning, so a mistyped setting still
// gives a usable path.
fs::path ConfigManager::cache_dir_for(const std::string& mode) const {
    const fs::path app_local = app_local_cache_dir_.empty() ? app_paths().WHISPER_MODELS_DIR : app_local_cache_dir_;
    if (mode == WHISPER_CACHE_MODE_APP_LOCAL) return app_local;
    if (mode == WHISPER_CACHE_MODE_SHARED) return shared_cache_dir_;
    KLOG_WARNING("Unknown whisper_cache_mode: {}, defaulting to app_local", mode);
    return app_local;
}

fs::path ConfigManager::get_whisper_cache_dir(const std::optional<std::string>& mode) const {
    return cache_dir_for(mode.value_or(get_whisper_cache_mode()));
}

CacheMigrationResult ConfigManager::migrate_whisper_cache(std::string new_mode, const CacheMigrationProgress& progress) {
    if (new_mode != WHISPER_CACHE_MODE_APP_LOCAL && new_mode != WHISPER_CACHE_MODE_SHARED) {
        KLOG_WARNING("Invalid whisper_cache_mode: {}. Using default.", new_mode);
        new_mode = WHISPER_CACHE_MODE_APP_LOCAL;
    }
    // Reports success without touching a folder or saving.
    if (new_mode == get_whisper_cache_mode()) return {true, "変更なし", false, false};
    // The app-local folder is ours alone and moves whole. The shared cache also holds other
    // programs' models: only the repositories this program downloads leave it.
    const auto scope = get_whisper_cache_mode() == WHISPER_CACHE_MODE_SHARED ? CacheScope::OurRepositories
                                                                             : CacheScope::Everything;
    // The callback is what stores the new mode; this method does not save it itself. No lock is
    // held around the move, so other threads can go on reading settings.
    return move_whisper_cache(get_whisper_cache_dir(), get_whisper_cache_dir(new_mode), scope,
                              [&] { set_and_save("whisper_cache_mode", new_mode); }, progress);
}

// Callers hold mutex_, which protects secret_problem_. The latest reason is kept for each manager,
// while the log warning appears once per process.
void ConfigManager::note_secret_failure(const std::string& why) {
    secret_problem_ = why;
    // exchange() returns the previous value, so exactly one caller sees false, even if several
    // managers fail at the same moment.
    if (!g_secret_warning_logged.exchange(true)) {
        KLOG_WARNING(
            "ConfigManager: The system secret store is not available: {}. API keys are kept in memory for this run "
            "only and are not saved.",
            why);
    }
}

std::optional<std::string> ConfigManager::secret_store_problem() {
    std::lock_guard lock(mutex_);
    // A failure already noted is returned without asking the store again.
    if (secret_problem_) return secret_problem_;
    try {
        // The result is ignored: the account need not exist, and only an exception shows that the
        // store cannot be used.
        secrets_->lookup(secret_account("probe"));
    } catch (const platform::SecretStoreError& e) {
        note_secret_failure(e.what());
    }
    return secret_problem_;
}

bool ConfigManager::api_key_persisted(const std::string& provider_name) const {
    std::lock_guard lock(mutex_);
    auto found = api_keys_.find(provider_name);
    // False while a key, or the removal of one, still waits for the store. A provider without an
    // entry in the table has nothing waiting, so it gives true even if no key was ever set.
    return found == api_keys_.end() || !found->second.pending;
}

}  // namespace kesmira
