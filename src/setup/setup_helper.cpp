#include "setup/setup_helper.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "core/http_client.h"
#include "core/logging.h"
#include "core/ollama_address.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "platform/environment.h"
#include "platform/network.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "speech/model_manager.h"

namespace kesmira::setup {
namespace fs = std::filesystem;

namespace {

constexpr const char* RELEASES = "https://github.com/ollama/ollama/releases/latest/download/";

std::string processor_name() {
    const std::string machine = platform::machine_architecture();
    return machine == "aarch64" || machine == "arm64" ? "arm64" : "amd64";
}

// Removes a folder of ours, quietly.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

}  // namespace

std::pair<std::string, int> SetupHelper::server_address() {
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
    fs::create_directories(app_paths().LOGS_DIR, ec);
    if (!llm::ollama_program::serve(app_paths().LOGS_DIR / "ollama.log", &error)) {
        setup_error("Failed to start Ollama: " + error);
        return false;
    }
    return true;
}

bool SetupHelper::has_model(const std::string& model_name) {
    if (!is_ollama_running()) {
        KLOG_DEBUG("SetupHelper: Ollama is not running, skipping has_model check.");
        return false;
    }
    KLOG_DEBUG("SetupHelper: Checking if model '{}' is installed...", model_name);
    const auto listing = llm::ollama_program::list();
    if (!listing) {
        KLOG_WARNING("SetupHelper: has_model check failed (Ollama command error): `ollama list` failed");
        return false;
    }
    const bool found = listing->find(model_name) != std::string::npos;
    KLOG_DEBUG("SetupHelper: Model '{}' found={}", model_name, found);
    return found;
}

std::string SetupHelper::archive_url() {
    if (auto url = platform::get_env_nonempty("KESMIRA_OLLAMA_ARCHIVE_URL")) return *url;
    return std::string(RELEASES) + "ollama-linux-" + processor_name() + ".tgz";
}

std::string SetupHelper::checksums_url() {
    if (auto url = platform::get_env_nonempty("KESMIRA_OLLAMA_CHECKSUMS_URL")) return *url;
    return std::string(RELEASES) + "sha256sum.txt";
}

std::optional<std::string> SetupHelper::checksum_for(const std::string& checksum_list, const std::string& file_name) {
    std::istringstream lines(checksum_list);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string hash, name;
        if (!(fields >> hash >> name)) continue;
        if (!name.empty() && name.front() == '*') name.erase(0, 1);
        if (name.starts_with("./")) name.erase(0, 2);
        hash = to_lower_ascii(hash);  // hex digits only
        if (name == file_name && is_sha256_hex(hash)) return hash;
    }
    return std::nullopt;
}

bool SetupHelper::install_ollama_remote(const DownloadProgress& progress, const std::atomic<bool>* cancel) {
    const std::string archive = archive_url();
    const std::string checksums = checksums_url();
    const std::string file_name = fs::path(net::redact_url(archive)).filename().string();
    setup_info("SetupHelper: Installing Ollama from " + net::redact_url(archive));
    const fs::path base = app_paths().LOCAL_DATA_DIR;
    const fs::path download = base / (".ollama-download-" + random_hex(8));
    const fs::path staging = base / (".ollama-install-" + random_hex(8));
    auto fail = [&](const std::string& why) {
        setup_error("Ollama installation failed: " + why);
        std::error_code ec;
        fs::remove(download, ec);
        remove_tree(staging);
        return false;
    };
    try {
        net::HttpRequest list_request;
        list_request.url = checksums;
        list_request.redirects = net::Redirects::Follow;
        list_request.timeout = std::chrono::minutes(2);
        list_request.cancel = cancel;
        const auto list = net::send(list_request);
        if (list.status != 200) return fail("the checksum list answered HTTP " + std::to_string(list.status));
        const auto expected = checksum_for(list.body.substr(0, 1 << 20), file_name);
        if (!expected) return fail("the checksum list has no entry for " + file_name);

        // The archive is hashed as it arrives and kept only on disk until it is verified.
        Sha256 digest;
        {
            std::ofstream out(download, std::ios::binary | std::ios::trunc);
            if (!out) return fail("cannot write " + download.string());
            net::HttpRequest request;
            request.url = archive;
            request.redirects = net::Redirects::Follow;
            request.stall_timeout = std::chrono::minutes(2);
            request.cancel = cancel;
            net::StreamHandlers handlers;
            long status = 0;
            handlers.on_response = [&](long code, const auto&) { status = code; };
            handlers.on_data = [&](std::string_view chunk) {
                if (status != 200) return true;
                digest.update(chunk);
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                return static_cast<bool>(out);
            };
            handlers.on_progress = [&](std::uint64_t received, std::uint64_t total) {
                if (progress) progress(received, total);
            };
            const auto answer = net::send_streamed(request, handlers);
            out.close();
            if (answer.status != 200) return fail("the download answered HTTP " + std::to_string(answer.status));
            if (!out) return fail("cannot write " + download.string());
        }
        const std::string actual = digest.hex();
        if (actual != *expected) return fail("the archive's SHA-256 " + actual + " is not the published " + *expected);

        fs::create_directories(staging);
        speech::extract_tar_archive(download, staging, {.keep_executable_bits = true, .allow_links_inside = true});
        std::error_code ec;
        fs::remove(download, ec);
        if (!platform::find_program((staging / "bin" / "ollama").string())) {
            return fail("the archive holds no bin/ollama program");
        }
        // Swap in the verified tree; an older install of ours is replaced only now.
        const fs::path target = llm::ollama_program::own_install_dir();
        const fs::path old = base / (".ollama-old-" + random_hex(8));
        if (fs::exists(target)) fs::rename(target, old);
        fs::rename(staging, target);
        remove_tree(old);
        setup_info("SetupHelper: Ollama installed in " + target.string());
        return true;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::pair<std::string, double> SetupHelper::describe_pull(const std::string& model_name, const llm::PullProgress& record) {
    const double total = static_cast<double>(record.total.value_or(0));
    const double completed = static_cast<double>(record.completed.value_or(0));
    if (total > 0) {
        return {fmt::format("Downloading {}: {} ({:.1f}/{:.1f} MB)", model_name, record.status, completed / 1048576.0,
                            total / 1048576.0),
                completed / total};
    }
    return {"Ollama: " + record.status, 0.0};
}

bool SetupHelper::pull_model_streaming(const std::string& model_name, const PullProgress& progress,
                                       const std::atomic<bool>* cancel) {
    setup_info("Streaming pull for " + model_name + " started.");
    try {
        const auto [host, port] = server_address();
        llm::OllamaApi api("http://" + host + ":" + std::to_string(port));
        api.set_cancel_flag(cancel);
        api.pull(model_name, [&](const llm::PullProgress& record) {
            const auto [text, fraction] = describe_pull(model_name, record);
            if (progress) progress(text, fraction);
        });
        setup_info("Streaming pull for " + model_name + " completed.");
        return true;
    } catch (const std::exception& e) {
        setup_error(std::string("Streaming pull failed: ") + e.what());
        if (progress) progress(std::string("Pull failed: ") + e.what(), 0.0);
        return false;
    }
}

}  // namespace kesmira::setup
