/*
 * Turns a status into the English text shown for it, and an exception into a kind of failure. A
 * status takes its row from a constant table by its code, with a second wording for some codes
 * when no detail came with it. The placeholders in braces are then filled from the status's named
 * fields and its detail. The list of codes with their names is built from the same macro as the
 * enum, so the two cannot drift apart, while the English table is written by hand and a code
 * without a row falls back to its bare name. Nothing here changes after it is first built.
 */
#include "core/status.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace kesmira {
namespace {

// One row of the table. The views point at string literals, which live as long as the process, so
// rows can be constant and are never copied. An empty `without_detail` means that `text` serves in
// both cases.
struct English {
    StatusCode code;
    std::string_view text;
    std::string_view without_detail = {};  // when the status carries no detail, if it differs
};

// The English texts. Several are fixed words the command line and scripts rely on.
constexpr English ENGLISH[] = {
    {StatusCode::SetupPreparing, "Preparing to install {count} components..."},
    {StatusCode::SetupInstallingEngine, "AI Engine missing. Installing Ollama (Remote)..."},
    {StatusCode::SetupDownloadingEngine, "Downloading Ollama ({received_mb}/{total_mb} MB, {percent}%)"},
    {StatusCode::SetupDownloadingEngineSoFar, "Downloading Ollama ({received_mb} MB)"},
    {StatusCode::SetupEngineUnreachable,
     "Ollama Setup Failed: the release could not be downloaded ({detail}). Check the internet connection or proxy, "
     "then try again (restart the app or run `kesmira setup`)."},
    {StatusCode::SetupEngineNotPublished,
     "Ollama Setup Failed: {detail}. Set KESMIRA_OLLAMA_RELEASES_URL to a release folder that has it, or install "
     "Ollama manually."},
    {StatusCode::SetupEngineChecksumMismatch,
     "Ollama Setup Failed: the downloaded archive does not match its published checksum, so nothing was installed. "
     "Try again later; if it repeats, install Ollama manually."},
    {StatusCode::SetupEngineDiskFull,
     "Ollama Setup Failed: not enough free disk space ({detail}). Free a few GB on that disk, then try again."},
    {StatusCode::SetupEngineBadArchive,
     "Ollama Setup Failed: the release archive could not be installed ({detail}). Please install manually."},
    {StatusCode::SetupEngineCancelled, "Ollama Setup cancelled."},
    {StatusCode::SetupEngineFailed, "Ollama Setup Failed: {detail}. Please install manually.",
     "Ollama Setup Failed. Please install manually."},
    {StatusCode::SetupEngineInstalled, "Ollama installed. Starting the AI Engine..."},
    {StatusCode::SetupEngineWaking, "AI Engine is sleeping. Waking up..."},
    {StatusCode::SetupEngineDidNotRun,
     "AI Engine could not be started: the ollama program did not run (see {log}). Reinstall it with `kesmira "
     "setup`, or start it yourself with `ollama serve`."},
    {StatusCode::SetupEngineNoAnswer,
     "AI Engine could not be started: the server did not answer at {address} within {seconds} s. See {log} for its "
     "messages, or start it yourself with `ollama serve`."},
    {StatusCode::SetupEngineNoAnswerSaid,
     "AI Engine could not be started: the server did not answer at {address} within {seconds} s (it said: "
     "\"{output}\"). See {log} for its messages, or start it yourself with `ollama serve`."},
    {StatusCode::SetupModelDownloading, "Downloading {model}: {stage} ({done_mb}/{total_mb} MB)"},
    {StatusCode::SetupModelPreparing, "Ollama: {stage}"},
    {StatusCode::SetupModelPullFailed, "Pull failed: {detail}"},
    {StatusCode::SetupModelFailed,
     "Failed to pull AI model: {model} ({detail}). Check the internet connection and the free disk space, then try "
     "again.",
     "Failed to pull AI model: {model}. Check the internet connection and the free disk space, then try again."},
    {StatusCode::SetupUnexpected, "Fatal Setup Error: {detail}"},
    {StatusCode::SpeedMeasuring, "Measuring the speech engine's speed on this computer..."},
    {StatusCode::SpeedProgress, "Measuring the speech engine's speed (about 15 s, {percent}%)"},
    {StatusCode::SpeedMeasured,
     "Speech speed measured: a 1-hour meeting takes about {minutes} minutes with {file_model}; live: {live_model}"},
    {StatusCode::SpeedMeasuredBusy,
     "Speech speed measured while the computer was busy with other work: a 1-hour meeting takes about {minutes} "
     "minutes with {file_model}; live: {live_model}. It is measured again at a later start."},
    {StatusCode::SpeedGuessed,
     "Speech speed measured: not measured; by {cores} cores: {file_model} for files, {live_model} for live"},
    {StatusCode::SpeedFailed,
     "The speech engine's speed could not be measured ({detail}); Whisper models are advised by the number of "
     "cores."},
};

}  // namespace

// Goes from the most exact knowledge to the least: a Failure already carries its kind, a
// system_error is judged by its number, and the rest is Other. The casts look at the dynamic type,
// so an error caught as std::exception is still recognised; std::filesystem errors count too,
// since they derive from system_error.
FailureKind failure_kind_of(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const Failure*>(&error)) return failure->failure();
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        const int code = system->code().value();
        // An error number has a meaning only within its category. Another library's category may
        // use the value of ENOENT for something unrelated, so only these two are compared with
        // errno constants.
        if (system->code().category() == std::generic_category() || system->code().category() == std::system_category()) {
            // A used-up quota is treated like a full disk: for the person reading the message, the
            // remedy is to free space in both cases.
            if (code == ENOSPC || code == EDQUOT) return FailureKind::DiskFull;
            if (code == ENOENT) return FailureKind::Missing;
            if (code == EISDIR) return FailureKind::Folder;
        }
    }
    return FailureKind::Other;
}

// The list is built on the first call, which C++ makes safe between threads, and lives until the
// process ends, so the reference may be kept. The macro turns each entry into its code, its name
// as text and its field names, in enum order.
const std::vector<StatusCodeInfo>& all_status_codes() {
    static const std::vector<StatusCodeInfo> codes{
#define KESMIRA_STATUS_INFO(name, fields) {StatusCode::name, #name, fields},
        KESMIRA_STATUS_CODES(KESMIRA_STATUS_INFO)
#undef KESMIRA_STATUS_INFO
    };
    return codes;
}

// The returned view points at a literal and stays valid. A code added to the macro list is found
// here without further work.
std::string_view status_code_name(StatusCode code) {
    for (const auto& info : all_status_codes()) {
        if (info.code == code) return info.name;
    }
    // Reached only by a value that is no enumerator, such as a number cast to StatusCode.
    return "Unknown";
}

// The first match wins: with() appends without looking for an earlier field of that name, so a
// second value under the same name stays hidden. The shared empty string exists so that a
// reference can be returned for a missing field too.
const std::string& StatusReport::field(std::string_view name) const {
    static const std::string none;
    for (const auto& [key, value] : fields) {
        if (key == name) return value;
    }
    return none;
}

// Copies the text in one pass from left to right. "Downloading Ollama ({received_mb} MB)" with
// received_mb set to 12 becomes "Downloading Ollama (12 MB)". Inserted values are not scanned
// again, so braces inside an error message are shown as they are.
std::string fill_fields(std::string_view text, const StatusReport& status) {
    std::string out;
    out.reserve(text.size() + 32);
    size_t at = 0;
    while (at < text.size()) {
        const size_t open = text.find('{', at);
        // Without an opening brace `close` becomes npos as well, so the one test below ends the
        // loop for a missing brace of either sort.
        const size_t close = open == std::string_view::npos ? open : text.find('}', open);
        if (close == std::string_view::npos) break;
        out.append(text.substr(at, open - at));
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // The detail counts as found even when it is empty; its placeholder then vanishes instead
        // of showing up in the message.
        bool found = name == "detail";
        if (found) {
            out += status.detail;
        } else {
            for (const auto& [key, value] : status.fields) {
                if (key == name) {
                    out += value;
                    found = true;
                    break;
                }
            }
        }
        // The braces are copied along with the name, so a misspelt field can be seen in the
        // output.
        if (!found) out.append(text.substr(open, close - open + 1));
        at = close + 1;
    }
    // Copies what follows the last placeholder, or the whole text when it had none; an unclosed
    // brace is kept here too.
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

// SetupEngineFailed shows the choice: with the detail "x" it reads "Ollama Setup Failed: x. Please
// install manually.", and without one the second wording avoids a colon with nothing after it.
std::string status_text(const StatusReport& status) {
    for (const auto& entry : ENGLISH) {
        if (entry.code != status.code) continue;
        const auto text = status.detail.empty() && !entry.without_detail.empty() ? entry.without_detail : entry.text;
        return fill_fields(text, status);
    }
    // A code that has no row in the table still gives a readable line in the log.
    return std::string(status_code_name(status.code));
}

}  // namespace kesmira
