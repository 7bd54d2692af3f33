/*
 * Fetches the models listed in a fixed manifest and puts them under the base folder, where a model
 * counts as present once its expected file exists. ensure_models calls download_model for each
 * missing entry; that streams the asset into a PartialFile, commits it, then either unpacks it
 * through extract_tar_archive or renames it to its expected name. Extraction has two phases:
 * members are checked and unpacked into a staging folder, then the files are moved into the
 * destination. One recursive mutex serialises the downloads, while the client calls go straight to
 * the registry.
 */
#include "speech/model_manager.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/environment.h"
#include "speech/partial_file.h"

namespace fs = std::filesystem;

namespace kesmira::speech {
namespace {

// No slash at the end: download_model joins base, release tag and asset with a slash of its own.
constexpr const char* DEFAULT_RELEASES_URL = "https://github.com/k2-fsa/sherpa-onnx/releases/download";

// A member name that stays inside the destination: relative, no "..", not empty.
bool member_path_is_safe(const std::string& name) {
    if (name.empty() || name.front() == '/') return false;
    fs::path path(name);
    // Whole components are compared, so "a..b" passes, while "a/../b" is refused although it would
    // resolve to a place inside.
    for (const auto& part : path) {
        if (part == "..") return false;
    }
    return true;
}

std::string temp_name(const std::string& base) { return base + "." + random_hex(8) + ".tmp"; }

}  // namespace

// Keeps the default rules, so every link is refused and no file stays executable.
void extract_tar_bz2(const fs::path& archive_path, const fs::path& destination) {
    extract_tar_archive(archive_path, destination);
}

void extract_tar_archive(const fs::path& archive_path, const fs::path& destination, ExtractRules rules) {
    std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(), archive_read_free);
    // The compression is detected from the data, but only the tar format is enabled, so other
    // containers are refused.
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
    if (archive_read_open_filename(reader.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK) {
        // libarchive may have no message to give, and a std::runtime_error must not be built from
        // a null pointer.
        throw std::runtime_error(archive_error_string(reader.get()) ? archive_error_string(reader.get())
                                                                    : "cannot open the archive");
    }
    // Everything goes to a private folder first, so a refused or broken archive writes nothing
    // into the destination.
    const fs::path staging = destination / temp_name(".extract");
    // Creates the destination too when it is missing. Staging lies inside the destination so that
    // the renames at the end normally stay on one filesystem, where they need no copying.
    fs::create_directories(staging);
    auto cleanup = [&] {
        // The error code overload keeps a failed removal from replacing the error that is being
        // rethrown. After a successful merge only folders are left here.
        std::error_code ec;
        fs::remove_all(staging, ec);
    };
    try {
        std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(), archive_write_free);
        // Member names were checked above; they are rewritten to absolute paths below the staging
        // folder, so only the ".." and link guards of libarchive apply.
        archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                         ARCHIVE_EXTRACT_SECURE_SYMLINKS);
        archive_entry* entry = nullptr;
        for (;;) {
            const int rc = archive_read_next_header(reader.get(), &entry);
            if (rc == ARCHIVE_EOF) break;
            // ARCHIVE_WARN and milder codes pass; only the more negative ones, failed and fatal,
            // stop the extraction. The later libarchive calls in this loop follow the same rule.
            if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(reader.get()));
            const std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
            if (!member_path_is_safe(name)) throw std::runtime_error("member '" + name + "' would leave the folder");
            const auto type = archive_entry_filetype(entry);
            // libarchive reports a hard link by its target name, not by a file type of its own, so
            // the type checks below would not catch it.
            if (archive_entry_hardlink(entry) != nullptr) throw std::runtime_error("member '" + name + "' is a link");
            if (type == AE_IFLNK) {
                // A relative link that stays inside the archive's own tree (a library's version
                // alias) is allowed where the caller asks for it; nothing else.
                const std::string target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
                // The target is resolved against the link's own folder. For the member "lib/a",
                // target "../b" gives "b" and is inside; target "../../b" gives "../b", whose
                // first component shows that it leaves the tree.
                const auto resolved = (fs::path(name).parent_path() / target).lexically_normal();
                const bool inside = !target.empty() && target.front() != '/' && !resolved.empty() &&
                                    *resolved.begin() != ".." && member_path_is_safe(resolved.string());
                if (!rules.allow_links_inside || !inside) throw std::runtime_error("member '" + name + "' is a link");
            } else if (type != AE_IFREG && type != AE_IFDIR) {
                throw std::runtime_error("member '" + name + "' is not a file");
            }
            // This relies on the check for absolute names above: joining a path with an absolute
            // one drops the left side, staging included. The target of a link is left as it is, so
            // it still fits after the move.
            archive_entry_set_pathname(entry, (staging / name).c_str());
            const bool executable = rules.keep_executable_bits && (archive_entry_perm(entry) & 0111) != 0;
            // The archive's own mode is replaced, not filtered: one executable bit for anyone
            // gives 0755, and special bits such as setuid are lost.
            archive_entry_set_perm(entry, type == AE_IFDIR || executable ? 0755 : 0644);
            if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
                throw std::runtime_error(archive_error_string(writer.get()));
            }
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            // Folders and links carry no data, so the first read ends the loop. Each block is
            // written at its own offset, which keeps the gaps of sparse files in place.
            for (;;) {
                const int data_rc = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (data_rc == ARCHIVE_EOF) break;
                if (data_rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(reader.get()));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
                    throw std::runtime_error(archive_error_string(writer.get()));
                }
            }
            if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
                throw std::runtime_error(archive_error_string(writer.get()));
            }
        }
        // The disk writer puts off some work on folders, such as their times, until it is closed,
        // so this must come before the files are moved out.
        archive_write_close(writer.get());
        // Merge into place: each file of the archive replaces its older copy; nothing else in the
        // destination is touched (a top-level "whisper/" must not wipe the Whisper cache). Clashes
        // of a file with a folder are found before anything moves.
        std::vector<fs::path> files;
        // This pass only checks and collects. Renaming here would change the tree while the
        // iterator walks it, and a clash found late would leave the destination half updated.
        for (const auto& item : fs::recursive_directory_iterator(staging)) {
            const auto relative = item.path().lexically_relative(staging);
            const auto target = destination / relative;
            // symlink_status does not follow links: an existing link to a folder counts as a
            // non-folder, so an archive folder of that name is refused instead of being merged
            // through the link.
            const auto existing = fs::symlink_status(target);
            // is_directory follows links, so a link to a folder must be excluded here; it is then
            // moved as a link, like a file.
            if (item.is_directory() && !item.is_symlink()) {
                if (fs::exists(existing) && !fs::is_directory(existing)) {
                    throw std::runtime_error("member '" + relative.string() + "' is a folder where a file exists");
                }
            } else {
                if (fs::exists(existing) && fs::is_directory(existing)) {
                    throw std::runtime_error("member '" + relative.string() + "' is a file where a folder exists");
                }
                files.push_back(relative);
            }
        }
        // Folders are not moved themselves but created as parents of the files, so an empty folder
        // in the archive does not reach the destination.
        for (const auto& relative : files) {
            fs::create_directories((destination / relative).parent_path());
            fs::rename(staging / relative, destination / relative);
        }
    } catch (...) {
        cleanup();
        throw;
    }
    cleanup();
}

// The registry is not owned and must outlive the manager. Creating the base folder can throw.
ModelManager::ModelManager(fs::path base_dir, ModelRegistry* registry)
    : base_dir_(base_dir.empty() ? app_paths().MODELS_DIR : std::move(base_dir)),
      registry_(registry != nullptr ? registry : &model_registry()) {
    fs::create_directories(base_dir_);
    // Not changed after construction, so it can be read without the mutex. For an archive the
    // expected file is a path inside the unpacked tree; for a single file it is the name the asset
    // is renamed to.
    manifest_ = {
        {"pyannote-segmentation-3.0", ModelEntry::Type::Archive, "speaker-segmentation-models",
         "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2", "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"},
        {"cam++_voxceleb_common.onnx", ModelEntry::Type::File, "speaker-recongition-models",
         "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx", "cam++_voxceleb_common.onnx"},
    };
}

std::string ModelManager::releases_url() {
    // The environment is read at each call, so a changed variable applies to the next download.
    // Trailing slashes go: "mirror/files//" becomes "mirror/files".
    auto url = platform::get_env_nonempty("KESMIRA_MODEL_RELEASES_URL").value_or(DEFAULT_RELEASES_URL);
    while (url.ends_with('/')) url.pop_back();
    return url;
}

void ModelManager::register_client(const std::string& client_name, std::any component) {
    registry_->register_client(client_name, std::move(component));
}

bool ModelManager::has_client(const std::string& client_name) const { return registry_->has_client(client_name); }

void ModelManager::request_vram(const std::string& client_name) { registry_->request_vram(client_name); }

bool ModelManager::download_model(const std::string& model_key, const std::atomic<bool>* cancel,
                                  const DownloadProgress& progress) {
    // ensure_models already holds this mutex when it calls in here, which is why the mutex is
    // recursive; a plain one would deadlock.
    std::lock_guard serial(download_mutex_);
    const ModelEntry* entry = nullptr;
    for (const auto& candidate : manifest_) {
        if (candidate.key == model_key) entry = &candidate;
    }
    if (entry == nullptr) {
        KLOG_ERROR("Model {} not in manifest.", model_key);
        return false;
    }
    const std::string& file_name = entry->asset;
    const std::string url = releases_url() + "/" + entry->release_tag + "/" + file_name;
    const fs::path download = base_dir_ / file_name;
    PartialFile partial(base_dir_, file_name);
    KLOG_INFO("Downloading {} from GitHub...", file_name);

    // Stays 0 until a response arrives, so a request that ends without one is treated as a failure
    // below. The handlers hold references to these locals.
    long status = 0;
    net::StreamHandlers handlers;
    handlers.on_response = [&](long code, const std::map<std::string, std::string>&) { status = code; };
    handlers.on_data = [&](std::string_view chunk) {
        // The body of an error answer is dropped, so an error page never ends up in the partial
        // file.
        if (status != 200) return true;
        return partial.write(chunk);
    };
    handlers.on_progress = [&](std::uint64_t done, std::uint64_t total) {
        if (progress && status == 200) progress(file_name, done, total);
    };
    net::HttpRequest request;
    request.url = url;
    request.cancel = cancel;
    // Downloads carry no key, and file hosts commonly answer with a redirect to a CDN.
    request.redirects = net::Redirects::Follow;
    net::send_streamed(request, handlers);  // on failure the partial file goes with `partial`
    if (status != 200) {
        KLOG_ERROR("Failed to download {}: {} answered HTTP {}", file_name, url, status);
        return false;
    }
    partial.commit(download);

    if (entry->type == ModelEntry::Type::Archive) {
        KLOG_INFO("Extracting {}...", file_name);
        try {
            // Errors derived from std::exception, those of the disk included, become a false
            // result here, whereas errors from the request or from commit reach the caller.
            extract_tar_bz2(download, base_dir_);
        } catch (const std::exception& e) {
            KLOG_ERROR("Failed to extract {}: {}", file_name, e.what());
            return false;
        }
        fs::remove(download);
        KLOG_INFO("Extraction complete.");
    } else {
        // The asset takes its expected name as the last step, so ensure_models never sees that
        // name before the file is complete.
        fs::rename(download, expected_path(*entry));
    }
    return true;
}

// The mutex is held over the whole pass, so a second caller waits and then finds the files in
// place. A false result for one model does not stop the others, but an exception ends the pass.
bool ModelManager::ensure_models(const std::atomic<bool>* cancel, const DownloadProgress& progress) {
    std::lock_guard serial(download_mutex_);
    for (const auto& entry : manifest_) {
        const auto path = expected_path(entry);
        // Only existence is tested, not content; a damaged file must be deleted before it is
        // downloaded again.
        if (!fs::exists(path)) {
            KLOG_INFO("{} missing. Starting download.", entry.key);
            download_model(entry.key, cancel, progress);
        } else {
            KLOG_INFO("{} already exists at {}.", entry.key, path.string());
        }
    }
    return true;
}

ModelManager& model_manager() {
    // Initialisation of a local static is thread-safe; if the constructor throws, the next call
    // tries again.
    static ModelManager manager;
    return manager;
}

}  // namespace kesmira::speech
