#pragma once
// The user's settings, kept in memory and written whole to config.json by every setter.
// Thread-safe: one lock per instance guards the settings and the file writes. Several instances
// may exist; each save writes that instance's whole settings (the last writer wins).
// API keys never reach config.json or a log: they live in the system's secret store, and in
// memory only when that store cannot be reached.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ollama_address.h"
#include "core/whisper_cache_move.h"
#include "platform/secret_store.h"

namespace kesmira {

using ordered_json = nlohmann::ordered_json;

inline constexpr const char* PROVIDER_OLLAMA_LOCAL = "ollama_local";
inline constexpr const char* PROVIDER_GEMINI_API = "gemini_api";

inline constexpr const char* WHISPER_CACHE_MODE_APP_LOCAL = "app_local";
inline constexpr const char* WHISPER_CACHE_MODE_SHARED = "shared";
inline constexpr const char* DEFAULT_WHISPER_CACHE_MODE = WHISPER_CACHE_MODE_APP_LOCAL;

inline constexpr const char* AUDIO_SOURCE_SYSTEM = "system";
inline constexpr const char* AUDIO_SOURCE_MICROPHONE = "microphone";
inline constexpr const char* AUDIO_SOURCE_MIXED = "mixed";
inline constexpr const char* DEFAULT_AUDIO_SOURCE = AUDIO_SOURCE_SYSTEM;

const std::vector<std::string>& PROVIDER_IDS();
const std::vector<std::string>& WHISPER_MODELS();
const std::vector<std::pair<std::string, std::string>>& AUDIO_SOURCE_LABELS();
const ordered_json& DEFAULT_PROVIDERS();
const ordered_json& DEFAULT_LLM_MODELS();
const ordered_json& DEFAULT_CONFIG();

// The Hugging Face Hub cache under ~/.cache that other Whisper tools share.
std::filesystem::path shared_whisper_cache_dir();
// The cache folder of a mode: no mode → the default; unknown → warning and the app-local folder.
std::filesystem::path resolve_whisper_cache_dir(const std::optional<std::string>& mode = std::nullopt);
// A folder's entries sorted by path; empty when it does not exist.
std::vector<std::filesystem::path> list_cached_models(const std::filesystem::path& folder);

class ConfigManager {
public:
    struct Options {
        std::filesystem::path config_path;                      // default DEFAULT_CONFIG_PATH
        std::shared_ptr<platform::SecretStore> secret_store;    // default the system's store
        std::optional<std::filesystem::path> app_local_cache_dir;  // default WHISPER_MODELS_DIR
        std::optional<std::filesystem::path> shared_cache_dir;     // default shared_whisper_cache_dir()
    };

    ConfigManager();
    explicit ConfigManager(std::filesystem::path config_path);
    explicit ConfigManager(Options options);

    const std::filesystem::path& config_path() const { return config_path_; }

    // Reads the file (or the defaults) without merging; construction uses it. A file that exists
    // but cannot be read gives the defaults too; it is first copied aside (see load_problem).
    ordered_json load_config();

    // Why the settings file could not be used, when it could not.
    struct LoadProblem {
        std::string reason;                          // e.g. "syntax error at byte 120"
        std::optional<std::filesystem::path> kept_as;  // the copy of the unreadable file
        bool new_copy = false;                       // the copy was made by this load
        bool replaceable = true;                     // a save can write over it (not a folder)
    };
    std::optional<LoadProblem> load_problem() const;
    // Writes the file atomically. Never throws; failures are logged and kept (see save_problem).
    void save_config();
    // Why the last save failed, or nothing when it succeeded (or none was tried): a caller that
    // must know its change reached the disk asks here.
    std::optional<std::string> save_problem() const;
    // A copy of all settings (API keys as stored in the file, i.e. "").
    ordered_json settings() const;

    std::string get_active_provider() const;
    void set_active_provider(const std::string& provider_name);

    // The provider's record with its API key filled in; {} for a provider without one.
    ordered_json get_provider_config(const std::optional<std::string>& provider_name = std::nullopt);
    void set_provider_config(const std::string& provider_name, ordered_json config);

    double get_llm_temperature() const;
    void set_llm_temperature(double temperature);

    std::optional<std::string> get_last_model(const std::optional<std::string>& provider_name = std::nullopt) const;
    void set_last_model(const std::string& model_name, const std::optional<std::string>& provider_name = std::nullopt);

    std::string get_whisper_model() const;
    void set_whisper_model(const std::string& model_size);
    bool get_visual_capture_enabled() const;
    void set_visual_capture_enabled(bool enabled);
    bool get_local_smart_enabled() const;
    void set_local_smart_enabled(bool enabled);
    bool get_force_gpu() const;
    void set_force_gpu(bool enabled);
    // Transcribe only the stretches that hold speech (default on).
    bool get_vad_filter() const;
    void set_vad_filter(bool enabled);
    std::string get_audio_source() const;
    void set_audio_source(const std::string& source);
    std::string get_knowledge_dir() const;
    // Stores the absolute form of a relative folder.
    void set_knowledge_dir(const std::string& path);
    bool get_simple_mode() const;
    // Turning simple mode on also selects the mixed audio source.
    void set_simple_mode(bool enabled);
    bool get_first_run() const;
    void set_first_run_completed();

    std::string get_whisper_cache_mode() const;
    std::filesystem::path get_whisper_cache_dir(const std::optional<std::string>& mode = std::nullopt) const;
    // Copies the cache to the new mode's folder and deletes the old copy. Leaving the shared cache
    // moves and deletes only the repositories this program downloads; everything else there
    // belongs to other programs and stays. Blocks; run it on a worker.
    CacheMigrationResult migrate_whisper_cache(std::string new_mode, const CacheMigrationProgress& progress = {});

    // Stores any value under a top-level key and saves (for settings without a typed setter).
    void set_value(const std::string& key, ordered_json value);

    // Why API keys cannot be kept in the secret store, or nothing when it works.
    std::optional<std::string> secret_store_problem();
    // True when the provider's key is in the secret store (or no key is set).
    bool api_key_persisted(const std::string& provider_name) const;

private:
    struct ApiKey {
        std::string value;
        bool pending = false;  // not yet in the secret store
        // The key as an older config.json held it in the clear; kept in the file until the
        // secret store has accepted a key of this provider.
        std::optional<std::string> file_copy;
    };

    template <typename T>
    T typed(const char* key) const;
    void set_and_save(const char* key, ordered_json value);
    void save_locked();
    std::optional<std::string> lookup_key_locked(const std::string& provider);
    void note_secret_failure(const std::string& why);
    void keep_unreadable_copy(const std::string& content, const std::string& reason);
    std::filesystem::path cache_dir_for(const std::string& mode) const;

    std::filesystem::path config_path_;
    std::shared_ptr<platform::SecretStore> secrets_;
    std::filesystem::path app_local_cache_dir_;
    std::filesystem::path shared_cache_dir_;

    mutable std::recursive_mutex mutex_;
    ordered_json config_;
    std::map<std::string, ApiKey> api_keys_;
    std::map<std::string, bool> looked_up_;
    std::optional<std::string> secret_problem_;
    std::optional<LoadProblem> load_problem_;
    std::optional<std::string> save_problem_;
};

}  // namespace kesmira
