/*
 * Loads shared libraries through the dlfcn calls and maps an address back to the file that holds
 * it; a failure comes back as an empty result.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace kesmira::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::filesystem::path& file, std::string* why) {
    // Its own symbols stay private: two libraries may bring different versions of a dependency.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (why != nullptr) {
            // dlerror() clears its message as it hands it out, so it is read once and kept; it may
            // be null, which a string must not be assigned from.
            const char* text = ::dlerror();
            *why = text != nullptr ? text : "unknown error";
        }
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, file));
}

void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

std::optional<std::filesystem::path> library_file_of(const void* address) {
    Dl_info info{};
    // dladdr returns 0 on failure, unlike the many calls where 0 means success.
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(info.dli_fname);
}

}  // namespace kesmira::platform
