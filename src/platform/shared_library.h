#pragma once
// A shared library loaded while the program runs. Loaded libraries stay until the process ends:
// objects they made may still be in use on other threads. Thread-safe.
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace kesmira::platform {

class SharedLibrary {
public:
    // Nothing when the file cannot be loaded; `why` then says why.
    static std::unique_ptr<SharedLibrary> open(const std::filesystem::path& file, std::string* why = nullptr);
    // The address of an exported symbol, nullptr when the library has none of that name.
    void* symbol(const char* name) const;
    // Points `function` at the exported function `name`; throws std::runtime_error naming the
    // file when the library has none.
    template <typename F>
    void bind(const char* name, F& function) const {
        void* address = symbol(name);
        if (address == nullptr) throw std::runtime_error(file_.string() + " lacks " + name);
        function = reinterpret_cast<F>(address);
    }

private:
    SharedLibrary(void* handle, std::filesystem::path file) : handle_(handle), file_(std::move(file)) {}
    void* handle_;
    std::filesystem::path file_;
};

// The file of the loaded library (or program) that holds `address`; nothing when none does.
std::optional<std::filesystem::path> library_file_of(const void* address);

}  // namespace kesmira::platform
