/*
 * Converts Whisper checkpoints into single model files in the cache's own folder, and finds, lists
 * and measures the ones already there. A Hub import downloads the checkpoint's files through
 * HubModelCache, gathers them as links in a temporary folder and then takes the same path as a
 * local folder import. Model names are validated before they become file names. Conversions to the
 * same name run one after another within the process.
 */
#include "speech/imported_whisper_models.h"

#include <cctype>
#include <mutex>
#include <fstream>
#include <set>
#include <stdexcept>

#include "core/json_input.h"
#include "core/logging.h"
#include "core/text.h"
#include "speech/whisper_checkpoint_importer.h"

namespace fs = std::filesystem;

namespace kesmira::speech {
namespace {

constexpr const char* MODEL_SUFFIX = ".bin";

// Keyed by model name alone, so imports of one name into different cache folders also wait for
// each other. Entries stay until the process ends, which keeps the returned reference valid.
std::mutex& lock_for(const std::string& name) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(registry_mutex);
    auto& slot = locks[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// A private folder of links to the fetched files: the Hub cache may hold them in different
// snapshots, the importer wants one folder.
class StagingFolder {
public:
    // The random part lets several imports stage under the same parent at once. Being a directory,
    // the folder is skipped by list().
    explicit StagingFolder(const fs::path& parent) : path_(parent / (".staging-" + random_hex(8))) {
        fs::create_directories(path_);
    }
    // The error code keeps a failed removal from throwing out of the destructor. remove_all
    // deletes the links themselves and not what they point to, so the downloaded files stay in the
    // Hub cache.
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A copy would delete the folder while the other object still used it.
    StagingFolder(const StagingFolder&) = delete;
    StagingFolder& operator=(const StagingFolder&) = delete;
    void link(const std::string& name, const fs::path& target) {
        // A relative link target would be resolved from the staging folder and not from the
        // working directory, hence the absolute path.
        fs::create_symlink(fs::absolute(target), path_ / name);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

}  // namespace

ImportedWhisperModels::ImportedWhisperModels(fs::path cache_dir) : cache_dir_(std::move(cache_dir)) {}

// The limit of 128 counts bytes, not characters. Refusing a leading dot rules out "." and "..",
// and no separator is allowed, so the name stays one path component. Bytes from 0x80 up pass the
// loop one by one; the last line then demands that together they form valid UTF-8.
bool ImportedWhisperModels::valid_name(const std::string& name) {
    if (name.empty() || name.size() > 128 || name.front() == '.') return false;
    for (unsigned char c : name) {
        const bool allowed = std::isalnum(c) || c == '.' || c == '_' || c == '-' || c >= 0x80;
        if (!allowed) return false;
    }
    return drop_invalid_utf8(name) == name;
}

// Requires exactly one slash with a usable part on each side: "org/model" passes, while "/model",
// "org/", "a/b/c" and "org/a..b" do not. This checks the form only; whether the repository exists
// shows when it is fetched from.
bool ImportedWhisperModels::looks_like_repo_id(const std::string& text) {
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return false;
    if (text.find('/', slash + 1) != std::string::npos) return false;
    const auto part_ok = [](const std::string& part) {
        if (part.empty() || part.front() == '.' || part.front() == '-') return false;
        for (unsigned char c : part) {
            if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
        }
        return part.find("..") == std::string::npos;
    };
    return part_ok(text.substr(0, slash)) && part_ok(text.substr(slash + 1));
}

// Works on the last path component, so "org/model" gives "model" and "/data/My Model (v2)/" gives
// "My-Model-v2": a run of refused characters leaves one dash, and dashes at the ends are removed.
// The result can be empty or longer than valid_name allows, so it still has to pass that check.
std::string ImportedWhisperModels::default_name(const std::string& repo_or_folder) {
    auto text = repo_or_folder;
    while (text.size() > 1 && text.ends_with('/')) text.pop_back();
    // Spaces and other characters a name cannot hold become '-'.
    std::string name;
    for (unsigned char c : fs::path(text).filename().string()) {
        const bool allowed = std::isalnum(c) || c == '.' || c == '_' || c == '-' || c >= 0x80;
        if (allowed) {
            name += static_cast<char>(c);
        } else if (!name.empty() && name.back() != '-') {
            name += '-';
        }
    }
    while (!name.empty() && (name.front() == '.' || name.front() == '-')) name.erase(0, 1);
    while (!name.empty() && name.back() == '-') name.pop_back();
    return name;
}

std::optional<fs::path> ImportedWhisperModels::find(const std::string& name) const {
    // Checked before the path is built; an invalid name is reported as not found.
    if (!valid_name(name)) return std::nullopt;
    const auto path = folder() / (name + MODEL_SUFFIX);
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return path;
    return std::nullopt;
}

std::map<std::string, std::uintmax_t> ImportedWhisperModels::list() const {
    std::map<std::string, std::uintmax_t> models;
    std::error_code ec;
    // With the error code a folder that does not exist yet gives an empty loop, and so an empty
    // list.
    for (const auto& entry : fs::directory_iterator(folder(), ec)) {
        const auto file = entry.path().filename().string();
        if (!entry.is_regular_file(ec) || !file.ends_with(MODEL_SUFFIX)) continue;
        const auto name = file.substr(0, file.size() - std::char_traits<char>::length(MODEL_SUFFIX));
        // Only names that find() accepts are listed, so a file put there by hand under another
        // kind of name stays out.
        if (valid_name(name)) models[name] = entry.file_size(ec);
    }
    return models;
}

std::optional<WhisperShape> ImportedWhisperModels::shape_of(const std::string& name) const {
    const auto file = find(name);
    if (!file) return std::nullopt;
    std::ifstream in(*file, std::ios::binary);
    std::int32_t header[12] = {};  // magic, n_vocab, audio ctx/state/heads/layers, text ctx/state/heads/layers, ...
    // All 48 bytes must be there and the magic must match; a shorter or foreign file has no shape.
    // The integers are read in the machine's own byte order.
    if (!in.read(reinterpret_cast<char*>(header), sizeof header) || static_cast<std::uint32_t>(header[0]) != 0x67676d6c) {
        return std::nullopt;
    }
    // Skips header[2] and header[6], the two context lengths, which are not part of the shape.
    WhisperShape shape{header[3], header[4], header[5], header[7], header[8], header[9]};
    for (const auto value : {shape.audio_state, shape.audio_heads, shape.audio_layers, shape.text_state, shape.text_heads,
                             shape.text_layers}) {
        // Bounds the figures of a damaged header before they reach calculations such as the speed
        // prediction.
        if (value <= 0 || value > 65536) return std::nullopt;
    }
    return shape;
}

fs::path ImportedWhisperModels::import_folder(const fs::path& checkpoint, const std::string& name, WeightType weights,
                                              const std::atomic<bool>* cancel) {
    if (!valid_name(name)) {
        throw std::invalid_argument("invalid model name '" + name + "' (letters, digits, '.', '_' and '-' only)");
    }
    // Held until the conversion ends, so two imports of one name never write the same output at
    // the same time.
    std::lock_guard serial(lock_for(name));
    const WhisperCheckpointImporter importer(checkpoint);  // refuses before the cache is touched
    const auto output = folder() / (name + MODEL_SUFFIX);
    KLOG_INFO("ImportedWhisperModels: Importing {} as '{}'...", checkpoint.string(), name);
    importer.write(output, weights, cancel);
    return output;
}

fs::path ImportedWhisperModels::import_hub(const std::string& repo_id, const std::string& name,
                                           const DownloadProgress& progress, const std::atomic<bool>* cancel,
                                           WeightType weights) {
    if (!looks_like_repo_id(repo_id)) throw std::invalid_argument("invalid Hub repository id '" + repo_id + "'");
    // import_folder checks the name again, but only after the downloads; here a bad name is
    // refused before anything is fetched.
    if (!valid_name(name)) {
        throw std::invalid_argument("invalid model name '" + name + "' (letters, digits, '.', '_' and '-' only)");
    }
    HubModelCache hub(cache_dir_, repo_id);
    // The small files are fetched without the progress callback, so the caller sees progress for
    // the weights only.
    const auto config = hub.fetch("config.json", {}, cancel);
    // A repository that holds something else is refused before its weights are fetched.
    try {
        const auto parsed = parse_json_input(std::string_view(
            [&] {
                std::ifstream in(config, std::ios::binary);
                return std::string(std::istreambuf_iterator<char>(in), {});
            }()));
        if (!parsed.is_object() || parsed.value("model_type", std::string()) != "whisper") {
            throw CheckpointImportError(repo_id + " is not a Whisper checkpoint: its config.json does not say model_type \"whisper\"");
        }
    } catch (const JsonInputError& e) {
        throw CheckpointImportError(repo_id + "'s config.json is not valid JSON (" + e.what() + ")");
    }
    // Maps the name each file gets in the staging folder to its place in the Hub cache.
    std::map<std::string, fs::path> files{{"config.json", config}, {"vocab.json", hub.fetch("vocab.json", {}, cancel)}};
    try {
        files["model.safetensors"] = hub.fetch("model.safetensors", progress, cancel);
    } catch (const ModelDownloadError& e) {
        // Only an answer without the file suggests a sharded checkpoint. An unreachable server, a
        // damaged download or a local failure goes on to the caller unchanged.
        if (e.cause() != ModelDownloadError::Cause::NotServed) throw;
        // A large checkpoint comes in shards, named by an index.
        const auto index_path = hub.fetch("model.safetensors.index.json", {}, cancel);
        files["model.safetensors.index.json"] = index_path;
        std::ifstream in(index_path, std::ios::binary);
        nlohmann::json index;
        try {
            index = parse_json_input(std::string(std::istreambuf_iterator<char>(in), {}));
        } catch (const JsonInputError& bad) {
            throw CheckpointImportError(repo_id + "'s model.safetensors.index.json is not valid JSON (" + bad.what() + ")");
        }
        // weight_map names a shard for each tensor, and many tensors share one. The set reduces
        // them to one fetch per shard: three tensors in two shards make two downloads.
        std::set<std::string> shards;
        if (index.is_object() && index.contains("weight_map") && index["weight_map"].is_object()) {
            for (const auto& [tensor, shard] : index["weight_map"].items()) {
                if (shard.is_string()) shards.insert(shard.get<std::string>());
            }
        }
        if (shards.empty()) throw CheckpointImportError(repo_id + "'s model.safetensors.index.json names no shards");
        // Each shard is a separate fetch, so received and total start again with every one.
        for (const auto& shard : shards) files[shard] = hub.fetch(shard, progress, cancel);  // names checked by fetch
    }
    fs::create_directories(folder());
    StagingFolder staging(folder());
    for (const auto& [file, path] : files) staging.link(file, path);
    // The staging folder must outlive the conversion, which reads through its links. It is removed
    // once import_folder has returned or thrown.
    return import_folder(staging.path(), name, weights, cancel);
}

}  // namespace kesmira::speech
