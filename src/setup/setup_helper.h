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

#include "core/status.h"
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
    // `ollama` on PATH, or our own install in the local application folder. A server that already
    // answers is the engine even without a program (see is_ollama_running).
    static bool is_ollama_installed();
    // Starts `ollama serve` detached (output appended to logs/ollama.log) unless it already runs;
    // returns without waiting for the server.
    static bool start_ollama_background();
    // Whether the running server has the model: a substring test on the whole listing of
    // `ollama list`, or of the server's own model list when there is no program to ask (a server
    // started elsewhere: a system service, a container, another user's install).
    static bool has_model(const std::string& model_name = DEFAULT_MODEL);

    // Why an install of the runtime did not happen; each names a different remedy.
    enum class InstallProblem {
        None,
        Unreachable,       // the release could not be reached, or the download was cut off
        NotPublished,      // the release folder answered, but not with the file (HTTP 404 …)
        ChecksumMismatch,  // the archive is not the one the checksum list names
        DiskFull,          // not enough free space for the download or the unpacked runtime
        BadArchive,        // verified, but not a runtime we can unpack and run
        Cancelled,
        Failed,            // anything else
    };
    struct InstallResult {
        InstallProblem problem = InstallProblem::None;
        std::string detail;  // what went wrong, in English, for logs and messages
        FailureKind failure = FailureKind::Other;  // the kind underneath, for the window
        explicit operator bool() const { return problem == InstallProblem::None; }
    };

    // Downloads the official Linux release archive and the project's checksum list, verifies the
    // archive's SHA-256 before anything is unpacked, and unpacks it into our own install folder.
    // Nothing unverified runs; a failed install leaves no runtime behind. A download that is cut
    // off is resumed where it stopped (in this call, and by the next one when this one gives up);
    // a server that does not resume gets a clean restart.
    // `progress` hears the bytes of the archive received so far and its size (0: unknown).
    using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;
    static InstallResult install_ollama_remote(const DownloadProgress& progress = {},
                                               const std::atomic<bool>* cancel = nullptr);
    // The release folder: $KESMIRA_OLLAMA_RELEASES_URL, else the project's latest release.
    static std::string releases_url();
    // The archive and checksum list: $KESMIRA_OLLAMA_ARCHIVE_URL and $KESMIRA_OLLAMA_CHECKSUMS_URL,
    // else the release folder's ollama-linux-<processor>.tar.zst and sha256sum.txt.
    static std::string archive_url();
    static std::string checksums_url();
    // The hash the checksum list gives for `file_name` ("HASH  name", "HASH  ./name", "HASH *name").
    static std::optional<std::string> checksum_for(const std::string& checksum_list, const std::string& file_name);

    // Where a server we start writes its output, and the last line it wrote after `since` bytes
    // (to say why a server would not start).
    static std::filesystem::path server_log();
    static std::string last_server_output(std::uintmax_t since);

    // Pulls the model through the server with streamed progress: `progress` gets a text and a
    // fraction for every record. False on failure (after SetupModelPullFailed went to `progress`).
    using PullProgress = std::function<void(const StatusReport& status, double fraction)>;
    static bool pull_model_streaming(const std::string& model_name, const PullProgress& progress,
                                     const std::atomic<bool>* cancel = nullptr);
    // The same pull without the logging: each record goes to `on_record`; failures throw (an
    // unreachable server as llm::OllamaConnectionError, a raised `cancel` as a cancelled transfer).
    static void pull_model(const std::string& model_name, const std::function<void(const llm::PullProgress&)>& on_record,
                           const std::atomic<bool>* cancel = nullptr);
    // The status and fraction shown for one progress record.
    static std::pair<StatusReport, double> describe_pull(const std::string& model_name, const llm::PullProgress& record);
};

}  // namespace kesmira::setup
