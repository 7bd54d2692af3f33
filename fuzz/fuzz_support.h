#pragma once
// Shared pieces of the fuzz harnesses: a quiet logger, a scratch folder per process, the pieces a
// body is cut into, and the check that stops at a broken property.
#include <fuzzer/FuzzedDataProvider.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging.h"

// A property of the code under test does not hold: report it and stop with a crash that
// libFuzzer keeps as a reproducer.
#define FUZZ_CHECK(condition)                                                                            \
    do {                                                                                                 \
        if (!(condition)) {                                                                              \
            std::fprintf(stderr, "property broken: %s (%s:%d)\n", #condition, __FILE__, __LINE__);      \
            std::abort();                                                                                \
        }                                                                                                \
    } while (0)

namespace kesmira::fuzz {

// Log lines cost time and say nothing here.
inline void quiet_logs() {
    logger()->set_level(spdlog::level::off);
    spdlog::set_level(spdlog::level::off);
}

// A folder of this process only, under $TMPDIR (else /tmp), made on first use; removed at exit.
inline const std::filesystem::path& scratch_root() {
    static const std::filesystem::path root = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path base = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
        auto dir = base / ("kesmira-fuzz-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch_root(), ec);
        });
        return dir;
    }();
    return root;
}

// An empty folder under the scratch root (emptied again on every call).
inline std::filesystem::path fresh_dir(const std::string& name) {
    const auto dir = scratch_root() / name;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Splits the input into piece sizes and a body: the first byte says how many size bytes follow
// (0-15), each size byte is a piece length (0 counts as 1); the sizes repeat over the body.
struct Chunked {
    std::vector<size_t> sizes;
    std::string body;
    std::vector<std::string_view> pieces() const {
        std::vector<std::string_view> out;
        size_t at = 0, i = 0;
        while (at < body.size()) {
            const size_t size = sizes.empty() ? body.size() : std::max<size_t>(1, sizes[i++ % sizes.size()]);
            out.push_back(std::string_view(body).substr(at, size));
            at += size;
        }
        return out;
    }
};

inline Chunked chunked(const uint8_t* data, size_t size) {
    Chunked result;
    size_t at = 0;
    const size_t count = size > 0 ? data[at++] % 16 : 0;
    for (size_t i = 0; i < count && at < size; ++i) result.sizes.push_back(data[at++]);
    result.body.assign(reinterpret_cast<const char*>(data) + at, size - at);
    return result;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
inline bool valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        char32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            length = 2, cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) return false;
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (next & 0x3F);
        }
        if ((length == 3 && cp < 0x800) || (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace kesmira::fuzz
