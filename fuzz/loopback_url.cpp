// The loopback rule for the local model server's URL: whatever is accepted names this machine. An
// accepted URL is read again by an independent strict reader (RFC 3986: scheme "://" authority);
// its host must name this machine, with no user information, as libcurl's own reading says.
#include <arpa/inet.h>

#include <optional>

#include "core/http_client.h"
#include "core/text.h"
#include "fuzz_support.h"
#include "llm/ollama_local_client.h"

namespace {

struct Authority {
    std::string scheme;
    std::string host;
    bool user_info = false;
};

// scheme ":" "//" authority [ path-abempty ] [ "?" query ] [ "#" fragment ], nothing else.
std::optional<Authority> strict_read(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    Authority out;
    out.scheme = kesmira::to_lower_ascii(url.substr(0, colon));
    if (out.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") != std::string::npos) return std::nullopt;
    if (url.compare(colon + 1, 2, "//") != 0) return std::nullopt;
    const size_t begin = colon + 3;
    const size_t end = url.find_first_of("/?#", begin);
    std::string authority = url.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    if (const auto at = authority.rfind('@'); at != std::string::npos) {
        out.user_info = true;
        authority.erase(0, at + 1);
    }
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        out.host = authority.substr(1, close - 1);
        authority.erase(0, close + 1);
        if (!authority.empty() && authority.front() != ':') return std::nullopt;
    } else {
        const auto port = authority.find(':');
        out.host = authority.substr(0, port);
        authority.erase(0, port == std::string::npos ? authority.size() : port);
    }
    if (!authority.empty() && authority.substr(1).find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out.host = kesmira::to_lower_ascii(out.host);
    if (out.host.empty()) return std::nullopt;  // "http:///host": libcurl skips the extra slash
    return out;
}

// This machine by name, or an IPv4 address of 127/8 in any form the C library reads (127.1,
// 127.0.01 …: libcurl writes such forms out as dotted decimals).
bool names_this_machine(const std::string& host) {
    if (host == "localhost") return true;
    in_addr address{};
    return inet_aton(host.c_str(), &address) != 0 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    if (!kesmira::llm::is_loopback_url(url)) return 0;
    const auto parts = kesmira::net::parse_url(url);
    FUZZ_CHECK(parts.has_value());
    FUZZ_CHECK(parts->scheme == "http" || parts->scheme == "https");
    FUZZ_CHECK(!parts->has_user_info);
    const auto read = strict_read(url);
    if (!read) {
        // libcurl reads more than RFC 3986 allows (no "//", three slashes, backslashes …): only what it
        // really contacts counts, and that is the host it reports.
        FUZZ_CHECK(names_this_machine(kesmira::to_lower_ascii(parts->host)));
        return 0;
    }
    FUZZ_CHECK(read->scheme == "http" || read->scheme == "https");
    FUZZ_CHECK(!read->user_info);
    FUZZ_CHECK(names_this_machine(read->host));
    return 0;
}
