/*
 * Finds, starts, installs and queries the Ollama server on this machine. The methods that talk to
 * the server ask server_address() on every call, so the probe, the start, the model check and the
 * pull agree on one place. An install runs in a fixed order: the checksum list gives the expected
 * hash, the hash names the partial file, download_resumable() fills it, and a matching archive is
 * unpacked into a staging folder that is then renamed into place. What carries over from one call
 * to the next is on disk: the partial download, the server log and the installed tree.
 */
#include "setup/setup_helper.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "core/config_manager.h"
#include "core/http_client.h"
#include "core/logging.h"
#include "core/ollama_address.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "llm/ollama_local_client.h"
#include "platform/environment.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "speech/model_manager.h"

namespace kesmira::setup {
namespace fs = std::filesystem;

namespace {

// Keeps its trailing slash because file names are appended to it directly. The path follows the
// newest release, so the archive behind it can change between two runs.
constexpr const char* RELEASES = "https://github.com/ollama/ollama/releases/latest/download/";

// Both spellings of 64-bit ARM give the "arm64" used in the archive names; any other machine name
// gives "amd64".
std::string processor_name() {
    const std::string machine = platform::machine_architecture();
    return machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
}

// Removes a folder of ours, quietly.
void remove_tree(const fs::path& path) {
    // The error_code overload does not throw on a failed removal, which matters because this also
    // runs while another failure is being handled.
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

namespace {

// The port of a loopback server URL ("http://127.0.0.1:11500/" gives 11500); nothing when the URL
// is not a loopback one or names no port.
std::optional<int> loopback_port(const std::string& url) {
    if (!llm::is_loopback_url(url)) return std::nullopt;
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string::npos) return std::nullopt;
    const std::string authority = url.substr(scheme_end + 3, url.find_first_of("/?#", scheme_end + 3) - scheme_end - 3);
    const auto colon = authority.rfind(':');
    // The colon plus at most five digits makes 6 characters. This bound keeps the sum below at
    // 99999 or less, so the int cannot overflow.
    if (colon == std::string::npos || colon + 1 == authority.size() || authority.size() - colon > 6) return std::nullopt;
    int port = 0;
    for (const char c : authority.substr(colon + 1)) {
        // A non-digit ends the attempt. It also catches a bare "[::1]", where the last colon
        // belongs to the address and the text after it is "1]".
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port <= 0 || port > 65535) return std::nullopt;
    return port;
}

}  // namespace

// Tries three sources in order: a base URL in the settings that differs from the default, then
// OLLAMA_HOST, then OLLAMA_PORT. A source that is absent or malformed passes the question on to
// the next, so the caller gets a usable pair in each case.
std::pair<std::string, int> SetupHelper::server_address() {
    // A local address the user configured for the engine (a container mapped to another port)
    // is where the engine is; the settings' default leaves it to OLLAMA_HOST.
    try {
        const auto settings = ConfigManager().settings();
        const auto providers = settings.find("providers");
        if (providers != settings.end() && providers->contains(PROVIDER_OLLAMA_LOCAL)) {
            const auto& record = (*providers)[PROVIDER_OLLAMA_LOCAL];
            if (record.is_object() && record.contains("base_url") && record["base_url"].is_string()) {
                const std::string url = record["base_url"];
                // The default URL counts as "not configured". Without this test a settings file
                // that merely stores the default would hide OLLAMA_HOST.
                if (url != DEFAULT_OLLAMA_BASE_URL) {
                    if (const auto port = loopback_port(url)) return {"127.0.0.1", *port};
                }
            }
        }
    } catch (const std::exception& e) {
        KLOG_DEBUG("SetupHelper: The settings name no server address: {}", e.what());
    }
    // The server may have been told to listen elsewhere on this machine (OLLAMA_HOST, which the
    // `ollama` program reads too); any other host is not ours to probe.
    if (auto host = platform::get_env_nonempty("OLLAMA_HOST"); host && host->starts_with("127.0.0.1:")) {
        try {
            const int port = std::stoi(host->substr(10));
            if (port > 0 && port <= 65535) return {"127.0.0.1", port};
        } catch (const std::exception&) {
        }
    }
    return {"127.0.0.1", OLLAMA_PORT};
}

// Proves only that something accepts connections on the port; no request is sent, so a server that
// is still loading may already count as running.
bool SetupHelper::is_ollama_running() {
    const auto [host, port] = server_address();
    return platform::tcp_connects(host, port, std::chrono::seconds(1));
}

bool SetupHelper::is_ollama_installed() { return llm::ollama_program::installed(); }

bool SetupHelper::start_ollama_background() {
    if (is_ollama_running()) return true;
    setup_info("Attempting to start Ollama in background...");
    std::string error;
    std::error_code ec;
    // The log's folder has to exist before output can be appended to a file in it. Passing ec
    // keeps a failure here from throwing out of the method.
    fs::create_directories(app_paths().LOGS_DIR, ec);
    const auto [host, port] = server_address();
    // The server is told to listen on the very address is_ollama_running() probes. If the two
    // differed, the caller would wait for a server that is up somewhere else.
    if (!llm::ollama_program::serve(server_log(), &error, host + ":" + std::to_string(port))) {
        setup_error("Failed to start Ollama: " + error);
        return false;
    }
    return true;
}

// False covers "could not ask" as well as "not there": a server that is down, a failed command and
// a failed request all end in false, and the difference shows only in the log.
bool SetupHelper::has_model(const std::string& model_name) {
    if (!is_ollama_running()) {
        KLOG_DEBUG("SetupHelper: Ollama is not running, skipping has_model check.");
        return false;
    }
    KLOG_DEBUG("SetupHelper: Checking if model '{}' is installed...", model_name);
    // Stays empty when the question failed, which is not the same as an empty listing from a
    // server that has no models.
    std::optional<std::string> listing;
    const auto [host, port] = server_address();
    if (llm::ollama_program::installed()) {
        listing = llm::ollama_program::list(std::chrono::seconds(15), host + ":" + std::to_string(port));
        if (!listing) KLOG_WARNING("SetupHelper: has_model check failed (Ollama command error): `ollama list` failed");
    } else {
        // No program to ask: the server's own list says the same.
        try {
            const auto answer = llm::OllamaApi("http://" + host + ":" + std::to_string(port)).list();
            std::string names;
            if (const auto models = answer.find("models"); models != answer.end() && models->is_array()) {
                for (const auto& entry : *models) {
                    if (!entry.is_object()) continue;
                    // Takes both keys when an entry has both, so a match on either is enough. The
                    // newline after each name keeps a match from running across two neighbouring
                    // names.
                    for (const char* key : {"model", "name"}) {
                        if (entry.contains(key) && entry[key].is_string()) names += entry[key].get<std::string>() + "\n";
                    }
                }
            }
            listing = names;
        } catch (const std::exception& e) {
            KLOG_WARNING("SetupHelper: has_model check failed (Ollama command error): {}", e.what());
        }
    }
    if (!listing) return false;
    // A longer name that contains the wanted text counts as found too: "gemma4:e2b" is also
    // matched by a tag that goes on after "e2b".
    const bool found = listing->find(model_name) != std::string::npos;
    KLOG_DEBUG("SetupHelper: Model '{}' found={}", model_name, found);
    return found;
}

std::string SetupHelper::releases_url() {
    std::string url = platform::get_env_nonempty("KESMIRA_OLLAMA_RELEASES_URL").value_or(RELEASES);
    // The callers append a bare file name, so an override given without the final slash gets one
    // here.
    if (!url.ends_with('/')) url += '/';
    return url;
}

std::string SetupHelper::archive_url() {
    // This override is a complete URL and is used unchanged. Its last path part also becomes the
    // name looked up in the checksum list, so the list must have an entry under that name.
    if (auto url = platform::get_env_nonempty("KESMIRA_OLLAMA_ARCHIVE_URL")) return *url;
    return releases_url() + "ollama-linux-" + processor_name() + ".tar.zst";
}

std::string SetupHelper::checksums_url() {
    if (auto url = platform::get_env_nonempty("KESMIRA_OLLAMA_CHECKSUMS_URL")) return *url;
    return releases_url() + "sha256sum.txt";
}

// Walks the list line by line and returns the first entry with the right name and a well-formed
// hash. A line with the right name but a malformed hash does not end the search.
std::optional<std::string> SetupHelper::checksum_for(const std::string& checksum_list, const std::string& file_name) {
    std::istringstream lines(checksum_list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string hash, name;
        // Blank lines and lines with a single field fail the extraction and are skipped.
        if (!(fields >> hash >> name)) continue;
        // The star is removed before the "./", so "*./name" is reduced to "name" as well.
        if (!name.empty() && name.front() == '*') name.erase(0, 1);  // binary-mode mark
        if (name.starts_with("./")) name.erase(0, 2);                // listed from inside the folder
        // Lower case lets the caller compare the result as plain text with the hash it computes.
        hash = to_lower_ascii(hash);  // hex digits only
        if (name == file_name && is_sha256_hex(hash)) return hash;
    }
    return std::nullopt;
}

fs::path SetupHelper::server_log() { return app_paths().LOGS_DIR / "ollama.log"; }

// `since` is the log's size before the server was started, so lines from earlier runs are not
// mistaken for the present one. The result is empty when the log is missing, has not grown, or
// gained only blank lines.
std::string SetupHelper::last_server_output(std::uintmax_t since) {
    std::ifstream in(server_log(), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // tellg() gives -1 on failure; clamping to 0 keeps the cast to an unsigned type from turning
    // that into a huge size.
    const auto size = static_cast<std::uintmax_t>(std::max<std::streamoff>(0, in.tellg()));
    if (size <= since) return {};
    // Only the end matters; a server that loops on an error may have written megabytes.
    const std::uintmax_t from = std::max(since, size > 16384 ? size - 16384 : 0);
    in.seekg(static_cast<std::streamoff>(from));
    std::string tail(size - from, '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    // The file can hold fewer bytes than measured by the time it is read; trimming to gcount()
    // drops the unused zero bytes.
    tail.resize(static_cast<size_t>(in.gcount()));
    std::string last;
    std::istringstream lines(tail);
    for (std::string line; std::getline(lines, line);) {
        if (!strip(line).empty()) last = line;
    }
    return excerpt(strip(last), 300);
}

namespace {

using InstallProblem = SetupHelper::InstallProblem;
using InstallResult = SetupHelper::InstallResult;

// Builds a failed result. A full disk overrides the passed failure kind, so callers need not name
// it twice; other kinds keep what they were given, or Other.
InstallResult problem(InstallProblem kind, std::string detail, FailureKind failure = FailureKind::Other) {
    if (kind == InstallProblem::DiskFull) failure = FailureKind::DiskFull;
    return {kind, std::move(detail), failure};
}

// A used-up quota (EDQUOT) counts as a full disk too, as the remedy for the user is the same: free
// some space.
bool is_disk_full_error(int error) { return error == ENOSPC || error == EDQUOT; }

// For exceptions that carry only text. It recognises the message by the system's own wording, so
// it works only where that wording was included unchanged.
bool mentions_full_disk(const std::string& text) {
    return text.find(std::strerror(ENOSPC)) != std::string::npos || text.find(std::strerror(EDQUOT)) != std::string::npos;
}

// A missing file and an unreadable size both count as 0, which the download treats as "start from
// the beginning".
std::uintmax_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// When the free space cannot be read, the largest value is returned so that the check passes; a
// disk that really is full then shows up as a write error.
std::uintmax_t free_space(const fs::path& folder) {
    std::error_code ec;
    const auto info = fs::space(folder, ec);
    return ec ? std::numeric_limits<std::uintmax_t>::max() : info.available;
}

// Feeds the bytes already on disk to `digest`; false when the file could not be read whole.
bool hash_file(const fs::path& path, Sha256& digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer(1 << 20);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        // The last read usually comes up short and sets the stream's fail state, yet its bytes are
        // valid. They must be hashed before the loop condition is tested again.
        if (in.gcount() > 0) digest.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    // Reaching the end sets eof; a read error stops the loop without it, and the hash would then
    // cover only part of the file.
    return in.eof();
}

// Closes the file on early returns. The result of fclose is lost here, so the normal path closes
// by hand to notice a failed flush.
struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Downloads `url` into `partial`, going on from the bytes it already holds when the server can
// resume, and returns the archive's SHA-256 in `hash`. The partial file stays when the download
// was cut off or cancelled (it is resumed next time) and goes on every other failure.
InstallResult download_resumable(const std::string& url, const fs::path& partial, const std::string& file_name,
                                 const SetupHelper::DownloadProgress& progress, const std::atomic<bool>* cancel,
                                 std::string& hash) {
    constexpr int MAX_ATTEMPTS = 6;  // a flaky line gets a few resumes; a dead one fails soon
    // Spans all attempts, unlike received_now below, which starts at 0 for each one. The first
    // separates "never reached" from "cut off"; the second tells whether the last attempt made
    // headway.
    bool received_any = false;
    auto drop = [&](InstallResult result) {
        std::error_code ec;
        fs::remove(partial, ec);
        return result;
    };
    for (int attempt = 1;; ++attempt) {
        if (cancel != nullptr && *cancel) return problem(InstallProblem::Cancelled, "the download was cancelled");
        // Each attempt trusts only what is on disk. The bytes are hashed afresh because the final
        // SHA-256 must cover the earlier part as well as what arrives now.
        std::uintmax_t have = file_size_or_zero(partial);
        auto digest = std::make_unique<Sha256>();
        if (have > 0 && !hash_file(partial, *digest)) {
            digest = std::make_unique<Sha256>();
            // An unreadable partial file is given up: with have at 0 the file is opened with "wb",
            // which empties it, and no Range header is sent.
            have = 0;
        }
        File out(std::fopen(partial.c_str(), have > 0 ? "ab" : "wb"));
        if (!out) {
            const int error = errno;
            return problem(is_disk_full_error(error) ? InstallProblem::DiskFull : InstallProblem::Failed,
                           "cannot write " + partial.string() + ": " + std::strerror(error));
        }

        net::HttpRequest request;
        request.url = url;
        request.redirects = net::Redirects::Follow;
        request.stall_timeout = std::chrono::minutes(2);
        request.cancel = cancel;
        // Asks for the rest: with 1048576 bytes on disk the header is "bytes=1048576-", as offsets
        // count from 0.
        if (have > 0) request.headers.emplace_back("Range", "bytes=" + std::to_string(have) + "-");

        long status = 0;
        bool writing = false;           // this answer's body is the archive
        std::uintmax_t start = 0;       // where this answer's body begins in the archive
        std::uintmax_t received_now = 0;
        int write_error = 0;
        bool bad_resume = false;  // a 206 that is not the rest of our file
        bool too_big = false;
        std::string space_detail;
        net::StreamHandlers handlers;
        // Can run more than once per request, since a redirect's answer comes through here before
        // the final one. That is why status and writing are set anew each time.
        handlers.on_response = [&](long code, const std::map<std::string, std::string>& headers) {
            status = code;
            writing = false;
            if (code >= 300 && code < 400) return;  // a redirect; the next answer counts
            const auto header = [&](const char* name) {
                const auto it = headers.find(name);
                return it == headers.end() ? std::string() : it->second;
            };
            if (code == 206) {
                // A partial answer is appended only if its range begins exactly at the end of our
                // file. A different offset, or a 206 that was not asked for, would leave a gap or
                // an overlap in the archive.
                bad_resume = have == 0 || !header("content-range").starts_with("bytes " + std::to_string(have) + "-");
                start = have;
                writing = !bad_resume;
            } else if (code == 200) {
                // The whole file again (a server that does not resume): start over cleanly.
                if (have > 0) {
                    // "wb" empties the file. The digest and `have` must be reset along with it, or
                    // the hash would cover the old bytes followed by the whole archive, and the
                    // progress would start too high.
                    out.reset(std::fopen(partial.c_str(), "wb"));
                    digest = std::make_unique<Sha256>();
                    have = 0;
                }
                start = 0;
                writing = out != nullptr;
                if (!out) write_error = errno;
            }
            if (!writing) return;
            std::uintmax_t remaining = 0;
            // A missing or malformed length makes stoull throw; remaining then stays 0 and the
            // space check passes.
            try {
                remaining = std::stoull(header("content-length"));
            } catch (const std::exception&) {
            }
            // For a 206 the content length is only the part still to come, so the bytes already on
            // disk are not counted a second time.
            const auto available = free_space(partial.parent_path());
            if (remaining > available) {
                too_big = true;
                space_detail = fmt::format("the download needs {:.1f} MB more and {} has {:.1f} MB free",
                                           remaining / 1048576.0, partial.parent_path().string(), available / 1048576.0);
            }
        };
        handlers.on_data = [&](std::string_view chunk) {
            if (bad_resume) return false;
            if (!writing) return true;  // the body of an error answer
            if (too_big) return false;
            // Written first and hashed after, so the digest does not include a chunk whose write
            // failed.
            if (std::fwrite(chunk.data(), 1, chunk.size(), out.get()) != chunk.size()) {
                // fwrite need not set errno; EIO stands in so that the failure is not read as "no
                // error" further down.
                write_error = errno != 0 ? errno : EIO;
                return false;
            }
            digest->update(chunk);
            received_now += chunk.size();
            received_any = true;
            return true;
        };
        handlers.on_progress = [&](std::uint64_t received, std::uint64_t total) {
            // The transfer counts only this answer's body. Resuming at 400 MB of a 1000 MB
            // archive, 100 MB received of 600 is reported as 500 of 1000. An unknown total stays
            // 0.
            if (progress && writing) progress(start + received, total > 0 ? start + total : 0);
        };

        // The error is kept rather than handled in the catch block, so the more exact causes found
        // by the handlers (no space, failed write, wrong range) are looked at first.
        std::optional<net::HttpError> cut;
        try {
            net::send_streamed(request, handlers);
        } catch (const net::HttpError& e) {
            cut = e;
        }
        // Buffered bytes may reach the disk only on closing, so a full disk can show up here. An
        // earlier write error is kept because it is the first cause. The file must also be closed
        // before its size is read below or the next attempt opens it.
        if (out && std::fclose(out.release()) != 0 && write_error == 0) write_error = errno;
        if (too_big) return drop(problem(InstallProblem::DiskFull, space_detail));
        if (write_error != 0) {
            return drop(problem(is_disk_full_error(write_error) ? InstallProblem::DiskFull : InstallProblem::Failed,
                                "cannot write " + partial.string() + ": " + std::strerror(write_error)));
        }
        // Removing the partial file makes the next attempt begin at 0 without a Range header, so
        // the same wrong range cannot come back.
        if (bad_resume && attempt < MAX_ATTEMPTS) {
            setup_info("SetupHelper: The server did not resume the download properly; starting it again.");
            std::error_code ec;
            fs::remove(partial, ec);
            continue;
        }
        if (cut) {
            // A transfer counts as cancelled by the user only when the caller's flag is really
            // raised; otherwise it is treated as a lost connection.
            if (cut->kind() == net::HttpError::Kind::Cancelled && cancel != nullptr && *cancel) {
                return problem(InstallProblem::Cancelled, "the download was cancelled");
            }
            // Nothing arrived in any attempt of this call. An empty file is removed, but bytes
            // from an earlier run are kept for the next one.
            if (!received_any) {
                if (file_size_or_zero(partial) == 0) return drop(problem(InstallProblem::Unreachable, cut->what(), cut->failure()));
                return problem(InstallProblem::Unreachable, cut->what(), cut->failure());
            }
            // Cut off half-way: go on from what arrived while the line still gives something.
            if (received_now > 0 && attempt < MAX_ATTEMPTS) {
                setup_info(fmt::format("SetupHelper: The download was cut off at {:.1f} MB ({}); resuming.",
                                       file_size_or_zero(partial) / 1048576.0, cut->what()));
                continue;
            }
            return problem(InstallProblem::Unreachable,
                           fmt::format("the download was cut off at {:.1f} MB ({}); it goes on from there next time",
                                       file_size_or_zero(partial) / 1048576.0, cut->what()),
                           cut->failure());
        }
        // HTTP 416 means the requested range starts at or past the end of the file. The digest
        // already covers all the bytes on disk, so the hash comparison in the caller decides
        // whether they are the archive.
        if (status == 416 && have > 0) {
            // Nothing left to send: what we have is the whole file (checked below).
        } else if (!writing) {
            // These answers say the file itself is gone, so a partial copy has nothing left to
            // resume from and is dropped.
            if (status == 404 || status == 410) {
                return drop(problem(InstallProblem::NotPublished,
                                    "the release has no " + file_name + " (HTTP " + std::to_string(status) + ")"));
            }
            // A busy or refusing server: what we have is kept for the next try.
            const auto kept = file_size_or_zero(partial);
            if (kept == 0) {
                return drop(problem(InstallProblem::Unreachable,
                                    "the release server answered HTTP " + std::to_string(status),
                                    status >= 500 ? FailureKind::ServerError : FailureKind::Other));
            }
            return problem(InstallProblem::Unreachable,
                           fmt::format("the download was cut off at {:.1f} MB and the server then answered HTTP {}; it "
                                       "goes on from there next time",
                                       kept / 1048576.0, status));
        }
        // Covers the bytes found on disk and those received now. Success here means "complete",
        // not "correct"; the caller compares the hash.
        hash = digest->hex();
        return {};
    }
}

}  // namespace

// Each failure after the setup goes through `fail`, which logs it and clears the staging folder.
// The partial download is not touched there, so a cut-off or cancelled run can be continued; the
// steps that find the archive unusable remove it themselves.
SetupHelper::InstallResult SetupHelper::install_ollama_remote(const DownloadProgress& progress,
                                                              const std::atomic<bool>* cancel) {
    const std::string archive = archive_url();
    const std::string checksums = checksums_url();
    const std::string file_name = fs::path(net::redact_url(archive)).filename().string();
    setup_info("SetupHelper: Installing Ollama from " + net::redact_url(archive));
    const fs::path base = app_paths().LOCAL_DATA_DIR;
    // The random suffix keeps two installs from unpacking into the same folder.
    const fs::path staging = base / (".ollama-install-" + random_hex(8));
    auto fail = [&](InstallResult result) {
        setup_error("Ollama installation failed: " + result.detail);
        remove_tree(staging);
        return result;
    };
    try {
        fs::create_directories(base);
        net::HttpRequest list_request;
        list_request.url = checksums;
        list_request.redirects = net::Redirects::Follow;
        list_request.timeout = std::chrono::minutes(2);
        list_request.cancel = cancel;
        net::HttpResponse list;
        try {
            list = net::send(list_request);
        } catch (const net::HttpError& e) {
            if (e.kind() == net::HttpError::Kind::Cancelled) return fail(problem(InstallProblem::Cancelled, e.what()));
            return fail(problem(InstallProblem::Unreachable, e.what(), e.failure()));
        }
        if (list.status != 200) {
            return fail(problem(InstallProblem::NotPublished,
                                "the checksum list " + net::redact_url(checksums) + " answered HTTP " + std::to_string(list.status)));
        }
        // Only the first 1 MiB (1 << 20 bytes) of the answer is searched, which bounds the work if
        // something other than a checksum list comes back.
        const auto expected = checksum_for(list.body.substr(0, 1 << 20), file_name);
        if (!expected) return fail(problem(InstallProblem::NotPublished, "the checksum list has no entry for " + file_name));

        // The download is named after the hash it must have, so a later run resumes only the
        // same file; a partial download of an older release is of no use any more.
        const std::string prefix = ".ollama-download-";
        const fs::path partial = base / (prefix + expected->substr(0, 16) + ".part");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(base, ec)) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(prefix) && name.ends_with(".part") && entry.path() != partial) fs::remove(entry.path(), ec);
        }

        std::string actual;
        auto downloaded = download_resumable(archive, partial, file_name, progress, cancel, actual);
        // A mismatch gets one more try from zero. The size test skips that when there is no file
        // left to blame.
        if (downloaded && actual != *expected && file_size_or_zero(partial) > 0) {
            // What was resumed may have been damaged on disk; one clean download decides.
            setup_info("SetupHelper: The resumed download does not match its checksum; downloading it again.");
            fs::remove(partial, ec);
            downloaded = download_resumable(archive, partial, file_name, progress, cancel, actual);
        }
        if (!downloaded) return fail(downloaded);
        if (actual != *expected) {
            fs::remove(partial, ec);
            return fail(problem(InstallProblem::ChecksumMismatch,
                                "the archive's SHA-256 " + actual + " is not the published " + *expected));
        }

        // Has its own try block so that an unpacking error is reported as a bad archive or a full
        // disk, not as the general failure of the outer handlers.
        try {
            fs::create_directories(staging);
            speech::extract_tar_archive(partial, staging, {.keep_executable_bits = true, .allow_links_inside = true});
        } catch (const std::exception& e) {
            fs::remove(partial, ec);
            const std::string text = e.what();
            if (mentions_full_disk(text)) return fail(problem(InstallProblem::DiskFull, "unpacking the archive: " + text));
            return fail(problem(InstallProblem::BadArchive, text));
        }
        // The archive is no longer needed once unpacked, and removing it before the check below
        // means a bad one is not picked up again by the next run.
        fs::remove(partial, ec);
        if (!platform::find_program((staging / "bin" / "ollama").string())) {
            return fail(problem(InstallProblem::BadArchive, "the archive holds no bin/ollama program"));
        }
        // Swap in the verified tree; an older install of ours is replaced only now.
        const fs::path target = llm::ollama_program::own_install_dir();
        const fs::path old = base / (".ollama-old-" + random_hex(8));
        // A folder cannot be renamed onto one that has files in it, so the earlier install is
        // moved aside first and deleted only after the new tree has its place.
        if (fs::exists(target)) fs::rename(target, old);
        fs::rename(staging, target);
        remove_tree(old);
        setup_info("SetupHelper: Ollama installed in " + target.string());
        return {};
    } catch (const fs::filesystem_error& e) {
        // An error number equals ENOSPC or EDQUOT reliably only in the generic category, so the
        // category is checked too; the message text serves as a second way to spot a full disk.
        const bool full = is_disk_full_error(e.code().value()) && e.code().category() == std::generic_category();
        return fail(problem(full || mentions_full_disk(e.what()) ? InstallProblem::DiskFull : InstallProblem::Failed, e.what()));
    } catch (const std::exception& e) {
        return fail(problem(mentions_full_disk(e.what()) ? InstallProblem::DiskFull : InstallProblem::Failed, e.what()));
    }
}

// Records without a total, such as those for preparing steps, give the "preparing" status and a
// fraction of 0. With 262144000 of 1048576000 bytes the texts are "250.0" and "1000.0" and the
// fraction is 0.25.
std::pair<StatusReport, double> SetupHelper::describe_pull(const std::string& model_name, const llm::PullProgress& record) {
    const double total = static_cast<double>(record.total.value_or(0));
    const double completed = static_cast<double>(record.completed.value_or(0));
    if (total > 0) {
        return {make_status(StatusCode::SetupModelDownloading)
                    .with("model", model_name)
                    .with("stage", record.status)
                    .with("done_mb", fmt::format("{:.1f}", completed / 1048576.0))
                    .with("total_mb", fmt::format("{:.1f}", total / 1048576.0)),
                completed / total};
    }
    return {make_status(StatusCode::SetupModelPreparing).with("model", model_name).with("stage", record.status), 0.0};
}

// Blocks until the pull ends. `cancel` is handed over as a pointer, so the flag must outlive the
// call; raising it from another thread is how a pull is stopped.
void SetupHelper::pull_model(const std::string& model_name, const std::function<void(const llm::PullProgress&)>& on_record,
                             const std::atomic<bool>* cancel) {
    const auto [host, port] = server_address();
    llm::OllamaApi api("http://" + host + ":" + std::to_string(port));
    api.set_cancel_flag(cancel);
    api.pull(model_name, on_record);
}

// Wraps pull_model() for callers that want a yes or no: exceptions become a log entry, a final
// status and false. An exception thrown by `progress` itself during the pull ends up in the same
// handler.
bool SetupHelper::pull_model_streaming(const std::string& model_name, const PullProgress& progress,
                                       const std::atomic<bool>* cancel) {
    setup_info("Streaming pull for " + model_name + " started.");
    try {
        pull_model(
            model_name,
            [&](const llm::PullProgress& record) {
                const auto [text, fraction] = describe_pull(model_name, record);
                if (progress) progress(text, fraction);
            },
            cancel);
        setup_info("Streaming pull for " + model_name + " completed.");
        return true;
    } catch (const std::exception& e) {
        setup_error(std::string("Streaming pull failed: ") + e.what());
        FailureKind kind = FailureKind::Other;
        // The kind is refined by the exception's real type, from general to specific. Later tests
        // overwrite earlier ones, and an engine answer below 500 leaves the kind as it was.
        if (const auto* http = dynamic_cast<const net::HttpError*>(&e)) kind = http->failure();
        if (dynamic_cast<const llm::OllamaConnectionError*>(&e) != nullptr) kind = FailureKind::Refused;
        if (const auto* answer = dynamic_cast<const llm::OllamaResponseError*>(&e); answer && answer->status_code() >= 500)
            kind = FailureKind::ServerError;
        if (progress) {
            progress(make_status(StatusCode::SetupModelPullFailed).with("model", model_name).because(kind, e.what()), 0.0);
        }
        return false;
    }
}

}  // namespace kesmira::setup
