#pragma once
// Statuses and failures as codes with named fields. Services publish these, never sentences; each
// audience renders them from its own table: status_text() here (English, for the log and the
// command line) and the window's Japanese table in ui/. Pure, thread-safe.
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesmira {

// What kind of failure stopped a piece of work, judged by the error's type and code (a curl
// code, an errno, an FFmpeg result), never by its words.
enum class FailureKind {
    Other,
    HostNotFound,   // the name did not resolve (no network, a typo, a proxy needed)
    Refused,        // the host answered that nothing listens there
    TimedOut,
    Certificate,    // the TLS certificate could not be verified
    DiskFull,
    NotMediaFile,   // FFmpeg found no audio it can read
    Folder,         // a folder where a file was wanted
    Missing,        // no such file
    ServerError,    // an HTTP 5xx answer
    Cancelled,
};

// An error whose kind of failure is known. The message stays the English for the log.
class Failure : public std::runtime_error {
public:
    Failure(FailureKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    FailureKind failure() const { return kind_; }

private:
    FailureKind kind_;
};

// The kind of a caught error: a Failure's own, else Other.
FailureKind failure_kind_of(const std::exception& error);

// Every status code with the names of its fields (space-separated), in one list, so the tests and
// both tables see the same set.
#define KESMIRA_STATUS_CODES(X)                                          \
    X(SetupPreparing, "count")                                           \
    X(SetupInstallingEngine, "")                                         \
    X(SetupDownloadingEngine, "received_mb total_mb percent")            \
    X(SetupDownloadingEngineSoFar, "received_mb")                        \
    X(SetupEngineUnreachable, "")                                        \
    X(SetupEngineNotPublished, "")                                       \
    X(SetupEngineChecksumMismatch, "")                                   \
    X(SetupEngineDiskFull, "")                                           \
    X(SetupEngineBadArchive, "")                                         \
    X(SetupEngineCancelled, "")                                          \
    X(SetupEngineFailed, "")                                             \
    X(SetupEngineInstalled, "")                                          \
    X(SetupEngineWaking, "")                                             \
    X(SetupEngineDidNotRun, "log")                                       \
    X(SetupEngineNoAnswer, "address seconds log")                        \
    X(SetupEngineNoAnswerSaid, "address seconds output log")             \
    X(SetupModelDownloading, "model stage done_mb total_mb")             \
    X(SetupModelPreparing, "model stage")                                \
    X(SetupModelPullFailed, "model")                                     \
    X(SetupModelFailed, "model")                                         \
    X(SetupUnexpected, "")                                               \
    X(SpeedMeasuring, "")                                                \
    X(SpeedProgress, "percent")                                          \
    X(SpeedMeasured, "minutes file_model live_model")                    \
    X(SpeedMeasuredBusy, "minutes file_model live_model")                \
    X(SpeedGuessed, "cores file_model live_model")                       \
    X(SpeedFailed, "")

enum class StatusCode {
#define KESMIRA_STATUS_ENUM(name, fields) name,
    KESMIRA_STATUS_CODES(KESMIRA_STATUS_ENUM)
#undef KESMIRA_STATUS_ENUM
};

struct StatusCodeInfo {
    StatusCode code;
    std::string_view name;
    std::string_view fields;  // space-separated
};
// Every code, in the order of the list.
const std::vector<StatusCodeInfo>& all_status_codes();
std::string_view status_code_name(StatusCode code);

struct StatusReport {
    StatusCode code{};
    std::vector<std::pair<std::string, std::string>> fields;
    // For a failure: its kind, and the error's own words (English) for a details view and the log.
    FailureKind failure = FailureKind::Other;
    std::string detail;

    // The named field, "" when it is not set.
    const std::string& field(std::string_view name) const;
    StatusReport& with(std::string name, std::string value) {
        fields.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    StatusReport& because(FailureKind kind, std::string raw) {
        failure = kind;
        detail = std::move(raw);
        return *this;
    }
};

inline StatusReport make_status(StatusCode code) { return StatusReport{code, {}, FailureKind::Other, {}}; }

// `text` with every {name} replaced by the status's field of that name ({detail} is the detail);
// an unknown name stays as it is written.
std::string fill_fields(std::string_view text, const StatusReport& status);

// The English text for the log and the command line.
std::string status_text(const StatusReport& status);

}  // namespace kesmira
