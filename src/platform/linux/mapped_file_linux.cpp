/*
 * Presents a regular file's bytes as read-only memory through mmap, so pages are read in when
 * touched rather than copied up front. The constructor maps the whole file or throws. An instance
 * alone owns its mapping, which a move hands over and release() undoes. done_with() lets a reader
 * shed pages it has passed while the mapping itself stays in place.
 */
#include "platform/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

namespace kesmira::platform {

MappedFile::MappedFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        const int error = errno != 0 ? errno : EINVAL;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), path.string() + " is not a readable file");
    }
    size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file is left unmapped and is still a valid object
    // of size 0.
    if (size_ > 0) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot map " + path.string());
        }
        // Read front to back once, mostly.
        ::madvise(mapped, size_, MADV_SEQUENTIAL);
        data_ = static_cast<const std::byte*>(mapped);
    }
    ::close(fd);  // the mapping keeps the file
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    if (this != &other) {
        // The old mapping goes first: overwriting data_ and size_ would lose the only record of
        // what to unmap.
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

MappedFile::~MappedFile() { release(); }

void MappedFile::done_with(std::span<const std::byte> part) const noexcept {
    if (data_ == nullptr || part.empty()) return;
    // Whole pages inside the part only: its neighbours may still be wanted.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    // The start rounds up and the end down: with 4096-byte pages, addresses 5000 to 13000 give
    // 8192 to 12288, a single page. A dropped page is read from the file again if touched later.
    const auto begin = (reinterpret_cast<std::uintptr_t>(part.data()) + page - 1) / page * page;
    const auto end = reinterpret_cast<std::uintptr_t>(part.data() + part.size()) / page * page;
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

void MappedFile::release() noexcept {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace kesmira::platform
