#pragma once
// Checks and actions on the local AI engine (the Ollama runtime and its server). Stateless;
// every call blocks its thread (an install or a pull for minutes) and is safe from any thread.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "llm/ollama_api.h"

namespace kesmira::setup {

class SetupHelper {
public:
    static constexpr int OLLAMA_PORT = 11434;
    static constexpr const char* DEFAULT_MODEL = "gemma4:e2b";

    // Where the local server listens: 127.0.0.1 and OLLAMA_PORT, or the loopback port OLLAMA_HOST names.
    static std::pair<std::string, int> server_address();
    // A TCP connection to the server's address opens within 1 s.
    static bool is_ollama_running();
    // `ollama` on PATH, or our own install in the local application folder.
    static bool is_ollama_installed();
    // Starts `ollama serve` detached (output appended to logs/ollama.log) unless it already runs;
    // returns without waiting for the server.
    static bool start_ollama_background();
    // Whether `ollama list` mentions the model (a substring test on the whole listing).
    static bool has_model(const std::string& model_name = DEFAULT_MODEL);

    // Downloads the official Linux release archive and the project's checksum list, verifies the
    // archive's SHA-256 before anything is unpacked, and unpacks it into our own install folder.
    // Nothing unverified runs; a failed or interrupted install leaves no runtime behind.
    // `progress` hears the bytes received and the total (0: unknown).
    using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    static bool install_ollama_remote(const DownloadProgress& progress = {}, const std::atomic<bool>* cancel = nullptr);
    // The archive and checksum list: $KESMIRA_OLLAMA_ARCHIVE_URL and $KESMIRA_OLLAMA_CHECKSUMS_URL,
    // else the project's latest release for this processor.
    static std::string archive_url();
    static std::string checksums_url();
    // The hash the checksum list gives for `file_name` ("HASH  name" or "HASH *./name" lines).
    static std::optional<std::string> checksum_for(const std::string& checksum_list, const std::string& file_name);

    // Pulls the model through the server with streamed progress: `progress` gets a text and a
    // fraction for every record. False on failure (after "Pull failed: …" went to `progress`).
    using PullProgress = std::function<void(const std::string& text, double fraction)>;
    static bool pull_model_streaming(const std::string& model_name, const PullProgress& progress,
                                     const std::atomic<bool>* cancel = nullptr);
    // The text and fraction shown for one progress record.
    static std::pair<std::string, double> describe_pull(const std::string& model_name, const llm::PullProgress& record);
};

}  // namespace kesmira::setup
