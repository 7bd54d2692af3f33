/*
 * Loads shared libraries, looks up their symbols, and judges a library file by its ELF headers
 * before any of its code runs. module_file_problem() only reads the file, whereas
 * SharedLibrary::open() and call_module_function_once() hand it to dlopen, which runs its
 * initialisers. The first keeps the handle in an object for later symbol() calls; the second
 * unloads before it returns. Failures are reported as text or an empty result rather than thrown.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace kesmira::platform {
namespace {

#if defined(__x86_64__)
constexpr unsigned NATIVE_MACHINE = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned NATIVE_MACHINE = EM_AARCH64;
#else
#error "module_file_problem: unknown processor"
#endif

// Closes the descriptor on leaving scope, which lets module_file_problem() return from any of its
// checks without cleaning up.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// pread may deliver less than asked, so it is repeated until the buffer is full. An end of file
// before that counts as failure, and the descriptor's own position is not moved.
bool read_at(int fd, void* buffer, size_t size, off_t offset) {
    auto* out = static_cast<char*>(buffer);
    while (size > 0) {
        const ssize_t n = ::pread(fd, out, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        out += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

// offset + count * size within `file_size`, without overflow.
bool within(std::uint64_t offset, std::uint64_t count, std::uint64_t size, std::uint64_t file_size) {
    // Dividing first keeps count * size from wrapping. In a file of 1000 bytes, 18 entries of 56
    // fail here as 1000 / 56 is 17; 13 entries take 728 bytes, which fit at offset 64 (936 left)
    // but not at 300 (700 left).
    if (size != 0 && count > file_size / size) return false;
    const std::uint64_t length = count * size;
    return offset <= file_size && length <= file_size - offset;
}

}  // namespace

std::unique_ptr<SharedLibrary> SharedLibrary::open(const std::filesystem::path& file, std::string* why) {
    // Its own symbols stay private: two libraries may bring different versions of a dependency.
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    // RTLD_NOW resolves functions during the load, so a missing one shows up here and not at some
    // later call.
    if (handle == nullptr) {
        if (why != nullptr) {
            const char* text = ::dlerror();
            *why = text != nullptr ? text : "unknown error";
        }
        return nullptr;
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle, file));
}

// Null if the name is not found. The pointer is good only while the library stays loaded.
void* SharedLibrary::symbol(const char* name) const { return ::dlsym(handle_, name); }

// Returns nullopt if nothing was found wrong, otherwise a phrase to put after the file's name.
// Cheap identity checks come first, so the tables are only interpreted once the header is known to
// be 64-bit, little-endian and for this processor.
std::optional<std::string> module_file_problem(const std::filesystem::path& file) {
    // Non-blocking, so that a FIFO put in a module's place cannot stall us until a writer comes.
    Fd fd{::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (fd.fd < 0) return std::string("cannot be opened: ") + std::strerror(errno);
    struct stat st {};
    if (::fstat(fd.fd, &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    Elf64_Ehdr header{};
    if (size < sizeof header || !read_at(fd.fd, &header, sizeof header, 0)) {
        return "too short for a shared library (" + std::to_string(size) + " bytes)";
    }
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return std::string("not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
        return std::string("an ELF file for another word size or byte order");
    }
    if (header.e_machine != NATIVE_MACHINE) return "an ELF file for another processor (machine " +
                                                    std::to_string(header.e_machine) + ")";
    if (header.e_type != ET_DYN) return std::string("not a shared library");
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0 ||
        !within(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr), size)) {
        return "damaged: its program headers lie outside the file (" + std::to_string(size) + " bytes)";
    }
    // A library may have no section headers at all. Where present they usually sit at the end of
    // the file, so this catches a copy that was cut short.
    if (header.e_shnum != 0 && (header.e_shentsize != sizeof(Elf64_Shdr) ||
                                !within(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr), size))) {
        return "truncated or damaged: its section headers lie outside the file (" + std::to_string(size) + " bytes)";
    }
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    if (!read_at(fd.fd, segments.data(), segments.size() * sizeof(Elf64_Phdr), static_cast<off_t>(header.e_phoff))) {
        return std::string("its program headers cannot be read");
    }
    for (const auto& segment : segments) {
        // Only what the loader maps or needs for linking has to be complete; other segment types
        // are not checked.
        if (segment.p_type != PT_LOAD && segment.p_type != PT_DYNAMIC) continue;
        if (!within(segment.p_offset, 1, segment.p_filesz, size)) {
            return "truncated: a loadable segment ends at byte " + std::to_string(segment.p_offset + segment.p_filesz) +
                   ", past the file's " + std::to_string(size);
        }
    }
    return std::nullopt;
}

std::optional<int> call_module_function_once(const std::filesystem::path& file, const char* name, std::string* why) {
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        if (why != nullptr) {
            const char* text = ::dlerror();
            *why = text != nullptr ? text : "unknown error";
        }
        return std::nullopt;
    }
    // The int is copied out before dlclose, after which the function's code may be gone. The
    // signature cannot be checked: the named function must really take no arguments and return
    // int.
    std::optional<int> result;
    if (auto* function = reinterpret_cast<int (*)()>(::dlsym(handle, name))) {
        result = function();
    } else if (why != nullptr) {
        *why = std::string("has no function ") + name;
    }
    ::dlclose(handle);
    return result;
}

// Gives the name the loader has for the object containing the address, which may be a relative
// path.
std::optional<std::filesystem::path> library_file_of(const void* address) {
    Dl_info info{};
    if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
        return std::nullopt;
    }
    return std::filesystem::path(info.dli_fname);
}

}  // namespace kesmira::platform
