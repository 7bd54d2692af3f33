#pragma once
// Whisper models imported from Transformers checkpoints, kept beside the Hub cache they came
// through: <cache>/imported/<name>.bin, one whisper.cpp file per name. A name appears only once
// its file is complete, so an import cut short leaves nothing behind, and a size imported once
// (the fallback for a whisper.cpp file the Hub does not serve) is never imported again.
// Thread-safe; imports of the same name are serialised within a process.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "core/whisper_cache_move.h"
#include "speech/hub_model_cache.h"
#include "speech/random_whisper_model.h"

namespace kesmira::speech {

class ImportedWhisperModels {
public:
    explicit ImportedWhisperModels(std::filesystem::path cache_dir);

    std::filesystem::path folder() const { return cache_dir_ / IMPORTED_MODELS_FOLDER; }
    std::optional<std::filesystem::path> find(const std::string& name) const;
    // Imported models by name, with their sizes in bytes.
    std::map<std::string, std::uintmax_t> list() const;
    // The dimensions written in an imported model's header; nothing when it is missing or unreadable.
    std::optional<WhisperShape> shape_of(const std::string& name) const;

    // Imports a checkpoint folder under `name` (replacing an older import of that name). Throws
    // std::invalid_argument for a bad name, CheckpointImportError for a folder that is no Whisper
    // checkpoint, TranscriptionCancelled.
    std::filesystem::path import_folder(const std::filesystem::path& checkpoint, const std::string& name,
                                        WeightType weights = WeightType::Q8_0,
                                        const std::atomic<bool>* cancel = nullptr);
    // Fetches a Hub repository's checkpoint into the Hub cache (config first, so a repository
    // that holds no Whisper model costs no weights download), then imports it. `progress` hears
    // the weights' download. Throws as import_folder, and ModelDownloadError.
    std::filesystem::path import_hub(const std::string& repo_id, const std::string& name,
                                     const DownloadProgress& progress = {}, const std::atomic<bool>* cancel = nullptr,
                                     WeightType weights = WeightType::Q8_0);

    // Letters, digits, '.', '_' and '-' (UTF-8 letters too), not starting with '.'; no path.
    static bool valid_name(const std::string& name);
    // "openai/whisper-small" -> "whisper-small"; a folder -> its own name, with '-' for each run
    // of characters a name cannot hold ("my whisper" -> "my-whisper").
    static std::string default_name(const std::string& repo_or_folder);
    // A Hub repository id ("org/name"), as opposed to a folder on this machine.
    static bool looks_like_repo_id(const std::string& text);

private:
    std::filesystem::path cache_dir_;
};

}  // namespace kesmira::speech
