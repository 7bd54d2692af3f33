#pragma once
// A file mapped read-only into memory: large model files are read in place, never copied whole.
// The bytes stay valid while the object lives; the file must not be truncated meanwhile (the
// importers only map files of their own cache). Movable, not copyable; const use is thread-safe.
#include <cstddef>
#include <filesystem>
#include <span>

namespace kesmira::platform {

class MappedFile {
public:
    // Throws std::system_error when the file cannot be opened or mapped. An empty file maps to
    // an empty span.
    explicit MappedFile(const std::filesystem::path& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::byte> bytes() const { return {data_, size_}; }
    // Tells the system a part already read is not needed again: its pages leave this process's
    // memory (they are read back from the file if touched). `part` must lie inside bytes().
    void done_with(std::span<const std::byte> part) const noexcept;
    std::size_t size() const { return size_; }

private:
    void release() noexcept;
    const std::byte* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace kesmira::platform
