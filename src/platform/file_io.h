#pragma once
// Whole-file writes that never leave a half-written file behind. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kesmira::platform {

// Writes `data` to a temporary file beside `path`, flushes it to disk and renames it over `path`.
// Creates missing parent folders. Throws std::system_error on failure; `path` is then unchanged.
void write_file_atomically(const std::filesystem::path& path, std::string_view data);

// The file name `name` would get as the n-th candidate of a free name: n = 1 is `name` itself,
// then "stem (2).ext", "stem (3).ext" ….
std::string numbered_name(const std::string& name, int n);

// Writes `data` as a new file in `folder` under `name`, or under the first free numbered name when
// that is taken, and returns the path written. Never replaces a file; complete or absent (written
// to a temporary file, flushed, then linked into place). Creates `folder`. Throws std::system_error.
std::filesystem::path write_new_file(const std::filesystem::path& folder, const std::string& name,
                                     std::string_view data);

// Copies `source` into `folder` the same way, keeping its modification and access times.
std::filesystem::path copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       const std::string& name);

// Marks a file as in use by this process for as long as the object lives (an advisory lock other
// processes can see). Movable, not copyable.
class FileInUseMark {
public:
    // Nothing when the file cannot be opened.
    static std::optional<FileInUseMark> acquire(const std::filesystem::path& path);
    // Creates the file and marks it, as one step other processes cannot come between: nothing
    // when the file exists already (or a clean-up removed it before the mark held). Throws
    // std::system_error when it cannot be created.
    static std::optional<FileInUseMark> create_new(const std::filesystem::path& path);
    FileInUseMark(FileInUseMark&& other) noexcept;
    FileInUseMark& operator=(FileInUseMark&& other) noexcept;
    FileInUseMark(const FileInUseMark&) = delete;
    FileInUseMark& operator=(const FileInUseMark&) = delete;
    ~FileInUseMark();

private:
    explicit FileInUseMark(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Creates an empty file, never over an existing one: false when the name is taken. Throws
// std::system_error when it cannot be created for another reason.
bool create_new_file(const std::filesystem::path& path);

// Deletes the file unless some process, this one included, holds a FileInUseMark on it. True
// when it was deleted.
bool remove_if_unused(const std::filesystem::path& path);

// Whether some process, this one included, holds a FileInUseMark on the file.
bool file_in_use(const std::filesystem::path& path);

// Whether `dir` is a folder (not a symbolic link) that this user owns and nobody else may use:
// no rights for its group or others.
bool is_private_dir(const std::filesystem::path& dir);

// Makes `dir` a folder private to this user: created with mode 0700 when it is missing (its
// parents as well), the group's and others' rights taken away when it is this user's own.
// Nothing when it is private then; else why not (another user's folder, not a folder, a
// symbolic link, no rights), for the log.
std::optional<std::string> make_private_dir(const std::filesystem::path& dir);

}  // namespace kesmira::platform
