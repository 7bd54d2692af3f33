/*
 * Performs HTTP requests through libcurl and reports failures as exceptions. Plain, streamed and
 * line-by-line sends share one blocking function, which configures a handle, lets curl's callbacks
 * fill a common transfer record, and then translates curl's result code and that record's flags
 * into an error or a response. An HTTP error status such as 404 is an ordinary response, so
 * callers must check the status themselves. The line-by-line send puts a splitter between the body
 * chunks and its sink, and small URL helpers complete the set.
 */
#include "core/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

namespace kesmira::net {
namespace {

void global_init() {
    // Concurrent first requests wait here until the one initialisation is done, so no handle is
    // created before it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Lives on the stack of perform() and is handed to the callbacks as their user pointer. It borrows
// the request, handlers and response, which must all last until curl returns.
struct Transfer {
    const HttpRequest* request = nullptr;
    const StreamHandlers* handlers = nullptr;
    HttpResponse* response = nullptr;
    bool status_line_seen = false;
    bool stopped_by_handler = false;
    // Needed beside curl's code: an idle stop and a cancellation both end as
    // CURLE_ABORTED_BY_CALLBACK.
    bool went_idle = false;
    // When the last header or body byte arrived; unset until the first one.
    std::optional<std::chrono::steady_clock::time_point> last_activity;
    long current_status = 0;
    // Headers of the answer being read now; they start afresh at each status line, unlike those in
    // the response.
    std::map<std::string, std::string> current_headers;
    // What a handler threw: kept here, since no exception may cross libcurl's C frames, and
    // thrown again once curl has returned.
    std::exception_ptr handler_error;
};

// Runs a handler inside a C callback; false when it threw (the transfer is then ended).
template <typename Call>
bool guarded(Transfer& transfer, Call&& call) {
    try {
        call();
        return true;
    } catch (...) {
        // The first exception is the one kept, so a later one cannot hide the cause.
        if (!transfer.handler_error) transfer.handler_error = std::current_exception();
        return false;
    }
}

std::string lower(std::string text) {
    // The unsigned parameter matters: passing a negative char to tolower is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// curl calls this once per header line. Returning anything but the number of bytes received makes
// curl end the transfer, which is how a throwing handler stops it.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->handler_error) return 0;
    const bool ok = guarded(*transfer, [&] {
        transfer->last_activity = std::chrono::steady_clock::now();
        const std::string_view line(data, size * count);
        if (line.starts_with("HTTP/")) {
            // Another status line means another answer in the same transfer, for example after a
            // followed redirect, so the previous answer's headers are dropped.
            transfer->current_headers.clear();
            const auto space = line.find(' ');
            // Takes the three characters after the first space: "HTTP/1.1 404 Not Found" gives
            // 404. Without a space the status becomes 0.
            transfer->current_status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        } else if (trim(line).empty()) {
            // End of one answer's headers: hand them on (redirects and interim answers included).
            if (transfer->handlers != nullptr && transfer->handlers->on_response && transfer->current_status >= 200) {
                // Statuses below 200 are held back, so 100 Continue never reaches the handler,
                // while a followed 302 and its final 200 cause two calls.
                transfer->handlers->on_response(transfer->current_status, transfer->current_headers);
            }
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            auto name = lower(std::string(line.substr(0, colon)));
            auto value = trim(line.substr(colon + 1));
            // Names are stored in lower case, so look them up that way; a header that occurs twice
            // keeps its last value.
            transfer->current_headers[name] = value;
            // This map is not cleared between answers: a redirect's location remains here beside
            // the final answer's headers.
            transfer->response->headers[name] = value;
        }
    });
    return ok ? size * count : 0;
}

// Hands each chunk to the data handler if there is one, otherwise collects it in the response. A
// streamed request with a data handler therefore leaves the response body empty.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    transfer->last_activity = std::chrono::steady_clock::now();
    if (transfer->handler_error) return 0;
    if (transfer->handlers != nullptr && transfer->handlers->on_data) {
        bool go_on = true;
        if (!guarded(*transfer, [&] { go_on = transfer->handlers->on_data(std::string_view(data, bytes)); })) return 0;
        if (!go_on) {
            // Recorded because curl's write error alone would look like a failed transfer;
            // perform() turns the flag into a cancellation.
            transfer->stopped_by_handler = true;
            return 0;  // makes curl fail with CURLE_WRITE_ERROR
        }
        return bytes;
    }
    // Appending can run out of memory, and that exception must not cross curl either.
    if (!guarded(*transfer, [&] { transfer->response->body.append(data, bytes); })) return 0;
    return bytes;
}

// curl calls this regularly even when no data flows, so a cancellation or a silent server is
// noticed without waiting for the next byte. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t total, curl_off_t received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(user);
    if (transfer->request->cancel != nullptr && transfer->request->cancel->load()) return 1;
    const auto idle_limit = transfer->request->idle_after_first_byte;
    // The clock runs only once something has arrived: a server may take long to begin its answer,
    // but may not pause for longer than the limit afterwards.
    if (idle_limit.count() > 0 && transfer->last_activity &&
        std::chrono::steady_clock::now() - *transfer->last_activity > idle_limit) {
        transfer->went_idle = true;
        return 1;
    }
    if (transfer->handler_error) return 1;
    // Calls before the first body byte are skipped. The total is 0 as long as the server has not
    // told the size.
    if (transfer->handlers != nullptr && transfer->handlers->on_progress && received > 0) {
        if (!guarded(*transfer, [&] {
                transfer->handlers->on_progress(static_cast<std::uint64_t>(received), static_cast<std::uint64_t>(total));
            })) {
            return 1;
        }
    }
    return 0;
}

HttpResponse perform(const HttpRequest& request, const StreamHandlers* handlers) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpError(HttpError::Kind::Transfer, "cannot create an HTTP client");
    HttpResponse response;
    Transfer transfer{&request, handlers, &response};
    char error_text[CURL_ERROR_SIZE] = {0};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    // Keeps curl from using signals for its timeouts, which is unsuitable in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Other schemes curl may support, such as file, are refused, both for the request itself and
    // for the targets of redirects.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.redirects == Redirects::Follow ? 1L : 0L);
    // An empty proxy turns off every proxy, the environment's included.
    if (request.proxy == ProxyUse::Never) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Kesmira/2.5");
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    // Zero leaves curl's default, no limit on the whole transfer, which long streams and downloads
    // need.
    if (request.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    if (request.stall_timeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Less than one byte per second for this long counts as a timeout. curl takes whole
        // seconds: 1500 ms becomes 1, and 400 ms would become 0, which switches the check off, so
        // it is raised to 1.
        curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(request.stall_timeout.count() / 1000)));
    }
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Progress calls are off by default; without this line neither cancellation nor the idle limit
    // would work.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    if (request.method == "HEAD") {
        // HEAD needs this option and not just a changed method name, or curl would wait for a body
        // that never comes.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method != "GET") {
        // Replaces only the method's name, and curl keeps using that name on redirects it follows.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        // curl does not copy these bytes; the request outlives the call, so the pointer stays
        // valid. The size is given explicitly, so the body may contain NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
    for (const auto& [name, value] : request.headers) {
        // The list is released before appending because curl returns the same head for a list that
        // already has entries; a reset to a pointer still owned would free it.
        headers.reset(curl_slist_append(headers.release(), (name + ": " + value).c_str()));
    }
    // A name without a value removes the header curl might add itself; with "Expect: 100-continue"
    // a larger body could be delayed while curl waits for the server's go-ahead.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    // Comes before the result code is examined: curl knows only that a callback failed, while the
    // caller should get the handler's own exception.
    if (transfer.handler_error) std::rethrow_exception(transfer.handler_error);
    const std::string where = redact_url(request.url);
    if (code != CURLE_OK) {
        // curl's detailed text is preferred; when it wrote none, the general description of the
        // code is used.
        const std::string detail = error_text[0] != '\0' ? std::string(error_text) : curl_easy_strerror(code);
        // Must precede the cancellation test, which would otherwise claim this case, as both carry
        // the same curl code.
        if (transfer.went_idle) {
            throw HttpError(HttpError::Kind::Timeout,
                            "the server at " + where + " stopped answering half-way: nothing arrived for " +
                                std::to_string(request.idle_after_first_byte.count() / 1000) + " s",
                            FailureKind::TimedOut);
        }
        if (code == CURLE_ABORTED_BY_CALLBACK || transfer.stopped_by_handler) {
            throw HttpError(HttpError::Kind::Cancelled, "request to " + where + " was cancelled", FailureKind::Cancelled);
        }
        if (code == CURLE_OPERATION_TIMEDOUT) {
            throw HttpError(HttpError::Kind::Timeout, "request to " + where + " timed out: " + detail,
                            FailureKind::TimedOut);
        }
        if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY) {
            // Only a failed connection counts as refused; an unresolved name, whether the server's
            // or a proxy's, is reported as host not found.
            throw HttpError(HttpError::Kind::Connection, "cannot connect to " + where + ": " + detail,
                            code == CURLE_COULDNT_CONNECT ? FailureKind::Refused : FailureKind::HostNotFound);
        }
        const bool certificate = code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
                                 code == CURLE_SSL_CERTPROBLEM || code == CURLE_SSL_ISSUER_ERROR;
        // Certificate trouble keeps the Transfer kind and differs only in its failure kind, so a
        // caller that wants to tell it apart must look there.
        throw HttpError(HttpError::Kind::Transfer, "transfer from " + where + " failed: " + detail,
                        certificate ? FailureKind::Certificate : FailureKind::Other);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    // 304 lies in the redirect range but means "not modified" and passes through. In a streamed
    // request the handlers have already seen the refused answer by now.
    if (request.redirects == Redirects::Refuse && response.status >= 300 && response.status < 400 &&
        response.status != 304) {
        throw HttpError(HttpError::Kind::Redirect,
                        "the server at " + where + " answered with a redirect (HTTP " + std::to_string(response.status) +
                            "), which is not followed");
    }
    char* effective = nullptr;
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    // The string belongs to the curl handle, so it is copied before the handle is cleaned up.
    if (effective != nullptr) response.effective_url = effective;
    return response;
}

}  // namespace

HttpResponse send(const HttpRequest& request) { return perform(request, nullptr); }

HttpResponse send_streamed(const HttpRequest& request, const StreamHandlers& handlers) {
    return perform(request, &handlers);
}

void LineSplitter::feed(std::string_view chunk, const LineSink& on_line) {
    // What is already pending holds no line break: only the new bytes are searched.
    size_t newline = pending_.size();
    // With "ab" pending, the chunk "c\r\nde" gives "abc\r\nde": the search starts at 2, finds the
    // break at 4, delivers "abc" and leaves "de" pending.
    pending_.append(chunk);
    size_t start = 0;
    for (newline = pending_.find('\n', newline); newline != std::string::npos; newline = pending_.find('\n', start)) {
        std::string_view line = std::string_view(pending_).substr(start, newline - start);
        if (line.size() > MAX_LINE_BYTES) refuse_long_line();
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The view points into the pending buffer and is valid only during the call; a sink that
        // keeps the line must copy it, and it must not feed this splitter again.
        on_line(line);
        start = newline + 1;
    }
    // Delivered lines are removed together after the loop, which avoids shifting the rest of the
    // buffer once per line.
    pending_.erase(0, start);
    // Also limits a line whose end has not come, so an answer without line breaks cannot grow the
    // buffer without bound.
    if (pending_.size() > MAX_LINE_BYTES) refuse_long_line();
}

void LineSplitter::refuse_long_line() {
    // The same refusal however the body is cut: a complete line is judged as a partial one.
    pending_.clear();
    throw HttpError(HttpError::Kind::Transfer,
                    "the answer holds a line longer than " + std::to_string(MAX_LINE_BYTES >> 20) + " MiB");
}

// Delivers a last line that had no line break; after a body ending in one nothing is pending and
// the sink is not called.
void LineSplitter::finish(const LineSink& on_line) {
    if (pending_.empty()) return;
    std::string_view line = pending_;
    if (line.back() == '\r') line.remove_suffix(1);
    on_line(line);
    pending_.clear();
}

LineStreamResult send_line_streamed(const HttpRequest& request, const std::function<void(std::string_view line)>& on_line) {
    LineStreamResult result;
    LineSplitter lines;
    StreamHandlers handlers;
    // Headers arrive before the body, so the status is known when the first chunk is judged. After
    // a followed redirect the final answer's status replaces the earlier one.
    handlers.on_response = [&](long code, const std::map<std::string, std::string>&) { result.status = code; };
    handlers.on_data = [&](std::string_view chunk) {
        if (result.status != 200) {
            // The size is tested before appending, so the text can pass the limit by part of a
            // chunk: 65000 bytes held plus 16000 gives 81000, and later chunks are dropped.
            if (result.error_body.size() < 65536) result.error_body.append(chunk);
            // Still true when the text is dropped: false would turn the server's error answer into
            // a cancelled request.
            return true;
        }
        lines.feed(chunk, on_line);
        return true;
    };
    send_streamed(request, handlers);
    // Reached only after a complete transfer, since a broken one has thrown above; a line cut off
    // half-way is therefore not passed on as a whole one.
    if (result.status == 200) lines.finish(on_line);
    return result;
}

// Cuts at the first "?" or "#", so query values stay out of error messages: "/v1/models?key=abc"
// becomes "/v1/models".
std::string redact_url(const std::string& url) {
    const auto cut = url.find_first_of("?#");
    return cut == std::string::npos ? url : url.substr(0, cut);
}

// Percent-encodes all but letters, digits and "-", ".", "_", "~", the slash included: "a b/c"
// becomes "a%20b%2Fc". It suits a single path segment or query value, not a whole URL.
std::string url_escape(std::string_view text) {
    char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = escaped != nullptr ? escaped : "";
    curl_free(escaped);
    return out;
}

std::optional<UrlParts> parse_url(const std::string& url) {
    // libcurl reads up to the first NUL: a string holding one is not the URL it would contact.
    if (url.find('\0') != std::string::npos) return std::nullopt;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
    // Without flags curl guesses no scheme and accepts only those it supports, so a bare host name
    // gives no result.
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        // An absent part is reported as an error code, which becomes an empty optional here; a
        // returned string is curl's allocation and is freed after copying.
        if (curl_url_get(parsed.get(), which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
        std::string text(value);
        curl_free(value);
        return text;
    };
    UrlParts parts;
    const auto scheme = part(CURLUPART_SCHEME);
    const auto host = part(CURLUPART_HOST);
    if (!scheme || !host) return std::nullopt;
    parts.scheme = lower(*scheme);
    parts.host = *host;
    // Only the presence of a user name or password is passed on, not its text.
    parts.has_user_info = part(CURLUPART_USER).has_value() || part(CURLUPART_PASSWORD).has_value();
    return parts;
}

}  // namespace kesmira::net
