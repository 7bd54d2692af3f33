#pragma once
// Moving the Whisper model cache from one folder to another when its mode changes: copy, then
// record the new mode, then delete the old copy. Blocks; run it on a worker.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace kesmira {

// The Hub repository the Whisper models are downloaded from, and its folder in a Hub cache
// ("models--{org}--{name}").
inline constexpr const char* WHISPER_HUB_REPO_ID = "ggerganov/whisper.cpp";
std::string hub_repo_folder_name(const std::string& repo_id);
// The program's own folder in the cache: the models it imported from checkpoints. It moves with
// the cache; the checkpoints themselves, like other tools' repositories, stay in a shared cache.
inline constexpr const char* IMPORTED_MODELS_FOLDER = "imported";

struct CacheMigrationResult {
    bool success = false;
    std::string message;
    bool migrated = false;
    bool warning = false;
};
using CacheMigrationProgress = std::function<void(const std::string& status, std::uint64_t copied, std::uint64_t total)>;

// What leaves the old folder: all of it (our own app-local folder) or only the repositories this
// program downloads (a shared cache that other programs' models live in too).
enum class CacheScope { Everything, OurRepositories };

// Copies the entries in scope from `old_dir` to `new_dir`, calls `store_mode` once the copy is
// complete (or when there is nothing to copy), then deletes the old copies. A failed copy leaves
// the old folder and the mode as they were. The result's texts are the user's.
CacheMigrationResult move_whisper_cache(const std::filesystem::path& old_dir, const std::filesystem::path& new_dir,
                                        CacheScope scope, const std::function<void()>& store_mode,
                                        const CacheMigrationProgress& progress = {});

}  // namespace kesmira
