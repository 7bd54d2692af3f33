#pragma once
// SHA-256 of data given in pieces. One object per digest; not thread-safe.
#include <memory>
#include <string>
#include <string_view>

namespace kesmira {

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // Lower-case hex of the digest; call once, after the last update.
    std::string hex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

// True for 64 lower-case hex digits.
bool is_sha256_hex(const std::string& text);

}  // namespace kesmira
