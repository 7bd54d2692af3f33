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

// Why `file` cannot be a module this process could load, or nothing when it can: it must be a
// regular file we may read (a FIFO or device is refused without blocking on it) holding an ELF
// shared object for this processor whose headers and loadable segments all lie within the file.
// A truncated module would otherwise be mapped past its end and kill the process with SIGBUS.
std::optional<std::string> module_file_problem(const std::filesystem::path& file);

// Loads `file`, calls its exported `int name(void)` and unloads it again (the call's memory goes
// back). Nothing when it cannot be loaded or has no such function; `why` then says why. Only for
// a file that passed module_file_problem.
std::optional<int> call_module_function_once(const std::filesystem::path& file, const char* name,
                                             std::string* why = nullptr);

// The file of the loaded library (or program) that holds `address`; nothing when none does.
std::optional<std::filesystem::path> library_file_of(const void* address);

}  // namespace kesmira::platform
