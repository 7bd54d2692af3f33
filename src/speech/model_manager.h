#pragma once
// The diarization models: a small manifest, downloads from the sherpa-onnx release files and archive
// extraction; it also fronts the registry of the components that hold models in memory.
// Thread-safe: ensure_models and download_model are serialised.
#include <any>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/model_registry.h"

namespace kesmira::speech {

struct ModelEntry {
    std::string key;
    enum class Type { Archive, File } type;
    std::string release_tag;
    std::string asset;
    std::string expected_file;  // relative to the base folder
};

class ModelManager {
public:
    // base_dir: default MODELS_DIR; registry: default the process's. Release files come from
    // $KESMIRA_MODEL_RELEASES_URL, else the sherpa-onnx project's release downloads.
    explicit ModelManager(std::filesystem::path base_dir = {}, ModelRegistry* registry = nullptr);

    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::vector<ModelEntry>& models() const { return manifest_; }

    // ("register" is a C++ keyword.) A second registration under a name replaces the first.
    void register_client(const std::string& client_name, std::any component);
    bool has_client(const std::string& client_name) const;
    // A notice that the client is about to use GPU memory; it only logs.
    void request_vram(const std::string& client_name);

    // True on success; false for an unknown key, a non-200 answer or a refused archive. Network and
    // disk errors throw. A broken download never leaves a file under the expected name.
    // `progress` hears the file name and the bytes so far (total 0: unknown), on the calling thread.
    using DownloadProgress = std::function<void(const std::string& file, std::uint64_t done, std::uint64_t total)>;
    bool download_model(const std::string& model_key, const std::atomic<bool>* cancel = nullptr,
                        const DownloadProgress& progress = {});
    // Downloads every missing model; always true (callers check the files).
    bool ensure_models(const std::atomic<bool>* cancel = nullptr, const DownloadProgress& progress = {});

    std::filesystem::path expected_path(const ModelEntry& entry) const { return base_dir_ / entry.expected_file; }
    static std::string releases_url();

private:
    std::filesystem::path base_dir_;
    std::vector<ModelEntry> manifest_;
    ModelRegistry* registry_;
    std::recursive_mutex download_mutex_;
};

struct ExtractRules {
    bool keep_executable_bits = false;  // else every file is 0644
    bool allow_links_inside = false;    // relative symbolic links that stay inside the tree
};
// Extracts a tar archive (any compression libarchive reads) into `destination`, file by file over
// older copies. Refuses (throws std::runtime_error, writing nothing) absolute paths, ".." members,
// hard links, devices, and symbolic links unless `rules` allows those that stay inside.
void extract_tar_archive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                         ExtractRules rules = {});
// Extracts a bzip2 tar archive into `destination`. Refuses (throws std::runtime_error, writing
// nothing) archives with absolute paths, ".." members or link members.
void extract_tar_bz2(const std::filesystem::path& archive, const std::filesystem::path& destination);

// The process's manager, created on first use.
ModelManager& model_manager();

}  // namespace kesmira::speech
