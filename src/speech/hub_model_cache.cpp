/*
 * Finds model files in the local cache and streams missing ones from the endpoint into it. A fetch
 * takes the lock of its target path and looks in the cache before it opens a connection. The
 * response handler gathers the status, revision, etag and size that the later checks and the final
 * names depend on, while the data handler writes, hashes and counts the body. The blob is
 * committed only after status, size and digest have passed, and the snapshot link and refs/main
 * follow in that order.
 */
#include "speech/hub_model_cache.h"


#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/environment.h"
#include "speech/partial_file.h"
#include "speech/whisper_engine.h"

namespace fs = std::filesystem;

namespace kesmira::speech {
namespace {

constexpr const char* DEFAULT_HUB_ENDPOINT = "https://huggingface.co";

// The registry mutex guards only the map and is released on return, so a long download holds its
// own file's mutex and not the registry. Entries are never erased, which keeps the returned
// reference valid until the process ends. The key is the path text, so separate cache objects on
// the same directory share a lock.
std::mutex& lock_for(const fs::path& target) {
    static std::mutex registry_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(registry_mutex);
    auto& slot = locks[target.string()];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

// Takes the weak mark off first, then one pair of quotes: W/"abc" becomes abc. The size check
// keeps a lone quote from being treated as both ends of a pair.
std::string unquote(std::string value) {
    if (value.starts_with("W/")) value = value.substr(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

// File names, the revision and the etag each become one path component, and they come from
// callers, a file on disk or response headers. Without separators and dot names the joined path
// cannot leave its directory; a NUL would cut it short in system calls.
bool safe_component(const std::string& text) {
    return !text.empty() && text != "." && text != ".." && text.find('/') == std::string::npos &&
           text.find('\\') == std::string::npos && text.find('\0') == std::string::npos;
}


// A compressed body's length is not the file's: the client writes the file decompressed.
bool compressed(const std::map<std::string, std::string>& headers) {
    const auto it = headers.find("content-encoding");
    return it != headers.end() && !it->second.empty() && it->second != "identity";
}

}  // namespace

HubModelCache::HubModelCache(fs::path cache_dir, std::string repo_id)
    : cache_dir_(std::move(cache_dir)), repo_id_(std::move(repo_id)) {}

std::string HubModelCache::endpoint() {
    // fetch adds its own slash after the endpoint, so trailing ones are dropped here.
    auto value = platform::get_env_nonempty("HF_ENDPOINT").value_or(DEFAULT_HUB_ENDPOINT);
    while (value.ends_with('/')) value.pop_back();
    return value;
}

fs::path HubModelCache::repo_dir() const { return cache_dir_ / hub_repo_folder_name(repo_id_); }

// The snapshot named by refs/main is preferred; others are searched only when it lacks the file. A
// link whose blob is gone is not a regular file and counts as missing. An unusable name gives the
// same empty answer as an absent file.
std::optional<fs::path> HubModelCache::find(const std::string& filename) const {
    if (!safe_component(filename)) return std::nullopt;
    const auto repo = repo_dir();
    std::error_code ec;
    std::ifstream ref(repo / "refs" / "main");
    std::string revision;
    if (ref && std::getline(ref, revision) && safe_component(revision)) {
        const auto candidate = repo / "snapshots" / revision / filename;
        if (fs::is_regular_file(candidate, ec)) return candidate;  // follows the link to the blob
    }
    // Another revision may hold it (refs/main moved on, or another tool wrote it).
    if (fs::is_directory(repo / "snapshots", ec)) {
        for (const auto& snapshot : fs::directory_iterator(repo / "snapshots", ec)) {
            const auto candidate = snapshot.path() / filename;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
    }
    return std::nullopt;
}

fs::path HubModelCache::fetch(const std::string& filename, const DownloadProgress& progress,
                              const std::atomic<bool>* cancel) {
    if (!safe_component(filename)) throw ModelDownloadError("invalid model file name '" + filename + "'");
    std::lock_guard serial(lock_for(repo_dir() / filename));
    // Looked up under the lock: a caller that waited for another's download of this file finds it
    // here and does not fetch it again.
    if (auto cached = find(filename)) return *cached;

    const auto repo = repo_dir();
    const auto blobs = repo / "blobs";
    try {
        fs::create_directories(blobs);
    } catch (const std::exception& e) {
        throw ModelDownloadError(
            "The model " + filename + " could not be downloaded: cannot create " + blobs.string() + ": " + e.what(),
            filename);
    }
    const std::string url = endpoint() + "/" + repo_id_ + "/resolve/main/" + filename;
    PartialFile partial(blobs, filename, ".incomplete");
    KLOG_INFO("HubModelCache: Downloading {} from {}", filename, net::redact_url(url));

    std::string revision, etag;
    std::optional<std::uint64_t> expected_size;
    long final_status = 0;
    Sha256 hash;
    std::uint64_t written = 0;
    bool write_failed = false;

    net::StreamHandlers handlers;
    handlers.on_response = [&](long status, const std::map<std::string, std::string>& headers) {
        // Each answer overwrites the status, so after a redirect it is the last one that decides
        // whether the body is kept.
        final_status = status;
        // The Hub's first answer names the revision, the LFS object id and its size; a CDN
        // answer after the redirect carries the body and its length.
        if (auto it = headers.find("x-repo-commit"); it != headers.end()) revision = it->second;
        // The linked etag replaces whatever was there, while a plain etag only fills an empty
        // slot. A CDN's own etag therefore cannot displace the object id from the first answer.
        if (auto it = headers.find("x-linked-etag"); it != headers.end()) {
            etag = unquote(it->second);
        } else if (auto it2 = headers.find("etag"); it2 != headers.end() && etag.empty()) {
            etag = unquote(it2->second);
        }
        if (auto it = headers.find("x-linked-size"); it != headers.end()) {
            // A redirect's content-length describes its own body, so the length counts only with
            // status 200, uncompressed, and when no size is known yet.
            expected_size = std::strtoull(it->second.c_str(), nullptr, 10);
        } else if (auto it2 = headers.find("content-length"); it2 != headers.end() && status == 200 && !expected_size &&
                                                                 !compressed(headers)) {
            expected_size = std::strtoull(it2->second.c_str(), nullptr, 10);
        }
    };
    handlers.on_data = [&](std::string_view chunk) {
        if (final_status != 200) return true;  // an error page: read and ignore
        if (!partial.write(chunk)) {
            // Returning false stops the transfer; the flag lets the handler of the resulting error
            // blame the disk and not the network.
            write_failed = true;
            return false;
        }
        hash.update(chunk);
        written += chunk.size();
        return true;
    };
    handlers.on_progress = [&](std::uint64_t received, std::uint64_t total) {
        // When the transfer knows no total, the size from the headers stands in; 0 is passed on
        // when neither is known.
        if (progress && final_status == 200) progress(received, total != 0 ? total : expected_size.value_or(0));
    };

    using Cause = ModelDownloadError::Cause;
    // Drops the partial file and returns the error for the caller to throw. The default cause,
    // Local, fits disk trouble; network and server failures name their own.
    auto failure = [&](const std::string& why, Cause cause = Cause::Local) {
        partial.discard();
        return ModelDownloadError("The model " + filename + " could not be downloaded: " + why, filename, cause);
    };

    net::HttpRequest request;
    request.url = url;
    request.cancel = cancel;
    // Downloads carry no key, and file hosts commonly answer with a redirect to a CDN.
    request.redirects = net::Redirects::Follow;
    request.connect_timeout = std::chrono::seconds(15);
    request.stall_timeout = std::chrono::seconds(60);
    try {
        net::send_streamed(request, handlers);
    } catch (const net::HttpError& e) {
        if (e.kind() == net::HttpError::Kind::Cancelled && cancel != nullptr && cancel->load()) {
            partial.discard();
            throw TranscriptionCancelled();
        }
        if (write_failed) throw failure("cannot write " + partial.path().string());
        // Bytes already written show that the server was delivering, so the break counts as
        // Damaged. With none written it is Unreachable, which source_unavailable() reports as a
        // reason to try another source.
        throw failure(e.what(), written > 0 ? Cause::Damaged : Cause::Unreachable);
    }
    if (final_status != 200) {
        throw failure(final_status == 404 ? "the Hub has no such file (HTTP 404)"
                                          : "the server answered HTTP " + std::to_string(final_status),
                      Cause::NotServed);
    }
    // A transfer can end without an error and still be short: 990 bytes written of 1000 expected
    // is refused here. With no size from the headers this check is skipped.
    if (expected_size && written != *expected_size) {
        throw failure("the download is incomplete (" + std::to_string(written) + " of " +
                      std::to_string(*expected_size) + " bytes)", Cause::Damaged);
    }
    const std::string digest = hash.hex();
    // Only an etag in the form of a SHA-256 can be compared with the digest. Any other etag merely
    // names the blob, and the digest takes over as the name when the etag cannot be a path
    // component.
    if (is_sha256_hex(etag) && etag != digest) throw failure("its checksum does not match (the file is damaged)", Cause::Damaged);

    const std::string blob_name = safe_component(etag) ? etag : digest;
    if (!safe_component(revision)) revision = "main";
    try {
        // Blob, link, refs/main: stopping between steps leaves at worst an unlinked blob or an
        // unannounced snapshot, never a new link to a blob not yet stored.
        partial.commit(blobs / blob_name);
        const auto snapshot = repo / "snapshots" / revision;
        fs::create_directories(snapshot);
        const auto link = snapshot / filename;
        std::error_code ec;
        // create_symlink fails on an existing name, so a dangling or outdated link has to go
        // first. Nothing being there is no error.
        fs::remove(link, ec);
        fs::create_symlink(fs::path("..") / ".." / "blobs" / blob_name, link);
        fs::create_directories(repo / "refs");
        std::ofstream(repo / "refs" / "main", std::ios::trunc) << revision;
        KLOG_INFO("HubModelCache: Stored {} ({} bytes, revision {})", filename, written, revision);
        return link;
    } catch (const std::exception& e) {
        throw failure(std::string("cannot store it in the cache: ") + e.what());
    }
}

std::map<std::string, std::uintmax_t> HubModelCache::cached_files() const {
    std::map<std::string, std::uintmax_t> files;
    std::error_code ec;
    const auto snapshots = repo_dir() / "snapshots";
    if (!std::filesystem::is_directory(snapshots, ec)) return files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(snapshots, ec)) {
        // Both calls follow the link, so the size is the blob's. A file name held by several
        // revisions has one entry, with the size from the last one visited.
        if (entry.is_regular_file(ec)) files[entry.path().filename().string()] = entry.file_size(ec);
    }
    return files;
}

}  // namespace kesmira::speech
