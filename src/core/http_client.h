#pragma once
// The program's one HTTP client (libcurl). Thread-safe: every call uses its own handle and blocks
// the calling thread until the transfer ends, fails, times out or is cancelled.
// URLs may carry no secrets: keys travel in headers, and error texts show the URL without its
// query string.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"

namespace kesmira::net {

// Whether a request may go through the proxy that the environment names (http_proxy, ALL_PROXY …).
// Traffic meant for this machine only must never leave it through a proxy.
enum class ProxyUse { FromEnvironment, Never };

// Whether a 3xx answer is followed. API calls refuse: a redirect would re-send their body and
// their key headers to another host. Only plain downloads follow.
enum class Redirects { Refuse, Follow };

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // Limit for the whole transfer; zero means none (long downloads, slow generation).
    std::chrono::milliseconds timeout{0};
    // Abort when fewer than one byte per second arrives for this long; zero means never.
    std::chrono::milliseconds stall_timeout{0};
    // Abort when the server, having begun its answer, sends nothing more for this long; zero
    // means never. Unlike stall_timeout the wait for the first byte is not limited, so a server
    // may think for minutes before it answers, but not die half-way through the answer.
    std::chrono::milliseconds idle_after_first_byte{0};
    Redirects redirects = Redirects::Refuse;
    ProxyUse proxy = ProxyUse::FromEnvironment;
    // Set from another thread to abort the transfer.
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    long status = 0;
    // Header names in lower case; for a redirected request the headers of every answer, the
    // final one last (later values replace earlier ones, except where noted by the caller).
    std::map<std::string, std::string> headers;
    std::string body;
    std::string effective_url;
};

// failure() is the finer kind for a window to name (host not found, refused, certificate …).
class HttpError : public Failure {
public:
    enum class Kind { Connection, Timeout, Cancelled, Transfer, Redirect };
    HttpError(Kind kind, const std::string& message, FailureKind failure = FailureKind::Other)
        : Failure(failure, message), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Receives the body as it arrives. Return false to stop the transfer (it then fails as Cancelled).
struct StreamHandlers {
    // Called once per answer in a redirect chain, before its body.
    std::function<void(long status, const std::map<std::string, std::string>& headers)> on_response;
    std::function<bool(std::string_view chunk)> on_data;
    std::function<void(std::uint64_t received, std::uint64_t total)> on_progress;  // total 0: unknown
};

// Sends the request and reads the whole answer. Any HTTP status is a result, not an error, except
// a redirect that the request refuses (HttpError of kind Redirect, naming the status); failures to
// talk to the server throw HttpError.
HttpResponse send(const HttpRequest& request);

// Like send, but hands the body to the handlers instead of keeping it (for downloads and streamed
// answers). The returned response has an empty body.
HttpResponse send_streamed(const HttpRequest& request, const StreamHandlers& handlers);

// Sends the request and hands each line of a 200 answer's body to `on_line` as it arrives (line
// breaks and a trailing "\r" removed; a last line without a break included). The status is
// returned; the body of any other status is kept (its first 64 KiB) for the error message.
struct LineStreamResult {
    long status = 0;
    std::string error_body;
};
LineStreamResult send_line_streamed(const HttpRequest& request, const std::function<void(std::string_view line)>& on_line);

// Cuts a body that arrives in pieces of any size into the lines send_line_streamed hands on: line
// breaks and a trailing "\r" removed, the same lines however the body is cut. finish hands on a
// last line without a break.
// A line longer than MAX_LINE_BYTES is refused with HttpError: the answers read this way stream
// short lines, and an endless one would otherwise be held whole.
class LineSplitter {
public:
    static constexpr size_t MAX_LINE_BYTES = size_t{8} << 20;
    using LineSink = std::function<void(std::string_view line)>;
    void feed(std::string_view chunk, const LineSink& on_line);
    void finish(const LineSink& on_line);

private:
    [[noreturn]] void refuse_long_line();
    std::string pending_;
};

// The URL without query string and fragment, for messages.
std::string redact_url(const std::string& url);

// Percent-encoding of one path or query component.
std::string url_escape(std::string_view text);

// A URL as the requests read it (libcurl's parser), so that checks on it judge what is really
// contacted. Nothing when it is not a URL.
struct UrlParts {
    std::string scheme;  // lower case
    std::string host;    // as written, without brackets
    bool has_user_info = false;
};
std::optional<UrlParts> parse_url(const std::string& url);

}  // namespace kesmira::net
