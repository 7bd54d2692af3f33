#pragma once
// Whisper model files fetched from the Hugging Face Hub into the Hub's own cache layout, so the
// "shared" cache really is shared with other tools:
//   <cache>/models--<org>--<name>/blobs/<etag>
//   <cache>/models--<org>--<name>/snapshots/<revision>/<file> -> ../../blobs/<etag>
//   <cache>/models--<org>--<name>/refs/main                    (the revision)
// The endpoint is $HF_ENDPOINT, else the public Hub. Thread-safe for different files; downloads
// of the same file are serialised within a process.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/config_manager.h"

namespace kesmira::speech {

// A model file could not be had. what() is English, for logs and the command line.
class ModelDownloadError : public std::runtime_error {
public:
    // NotServed: the server answered, without the file (403, 404 ...); Unreachable: no answer;
    // Damaged: a download arrived incomplete or corrupt; Local: this machine's side (disk, name).
    enum class Cause { NotServed, Unreachable, Damaged, Local };
    using std::runtime_error::runtime_error;
    ModelDownloadError(const std::string& what, std::string file_name, Cause cause = Cause::Local)
        : std::runtime_error(what), file_name_(std::move(file_name)), cause_(cause) {}
    // The model file asked for ("" when the name itself was refused).
    const std::string& file_name() const { return file_name_; }
    Cause cause() const { return cause_; }
    // The server cannot give this file, now or at all: another source may.
    bool source_unavailable() const { return cause_ == Cause::NotServed || cause_ == Cause::Unreachable; }

private:
    std::string file_name_;
    Cause cause_ = Cause::Local;
};

using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

class HubModelCache {
public:
    explicit HubModelCache(std::filesystem::path cache_dir, std::string repo_id = WHISPER_HUB_REPO_ID);

    // The cached file, if a complete copy is present.
    std::optional<std::filesystem::path> find(const std::string& filename) const;
    // The cached file, downloading it first when missing. A partial download never appears under
    // the final name. Throws ModelDownloadError (naming the file and why), or
    // TranscriptionCancelled when *cancel becomes true.
    std::filesystem::path fetch(const std::string& filename, const DownloadProgress& progress = {},
                                const std::atomic<bool>* cancel = nullptr);

    std::filesystem::path repo_dir() const;
    // The model files of the snapshots, by file name, with their sizes in bytes.
    std::map<std::string, std::uintmax_t> cached_files() const;
    static std::string endpoint();

private:
    std::filesystem::path cache_dir_;
    std::string repo_id_;
};

}  // namespace kesmira::speech
