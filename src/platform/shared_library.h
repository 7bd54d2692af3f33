#pragma once
// A shared library loaded while the program runs. Loaded libraries stay until the process ends:
// objects they made may still be in use on other threads. Thread-safe.
#include <filesystem>
#include <memory>
#include <string>

namespace kesmira::platform {

class SharedLibrary {
public:
    // Nothing when the file cannot be loaded; `why` then says why.
    static std::unique_ptr<SharedLibrary> open(const std::filesystem::path& file, std::string* why = nullptr);
    // The address of an exported symbol, nullptr when the library has none of that name.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace kesmira::platform
