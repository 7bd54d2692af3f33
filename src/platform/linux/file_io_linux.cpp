#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace kesmira::platform {
namespace {

[[noreturn]] void throw_errno(const std::string& what, int error) {
    throw std::system_error(error, std::generic_category(), what);
}

// The process's umask, read without changing it (umask() sets it, which races other threads).
mode_t current_umask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
    }
    return 022;
}

// File names are at most this many bytes (NAME_MAX on the file systems we write to).
constexpr size_t MAX_NAME_BYTES = 255;

// The longest start of `name` of at most `max_bytes` bytes that ends between UTF-8 characters.
std::string cut_name(const std::string& name, size_t max_bytes) {
    if (name.size() <= max_bytes) return name;
    size_t end = max_bytes;
    while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
    return name.substr(0, end);
}

// The mkostemp pattern of a temporary file for `name`: hidden, and as much of the name as fits
// beside the suffix.
std::string temporary_name(const std::string& name) {
    constexpr std::string_view suffix = ".tmp-XXXXXX";
    std::string temp = ".";
    temp += cut_name(name, MAX_NAME_BYTES - 1 - suffix.size());
    temp += suffix;
    return temp;
}

}  // namespace

namespace {

bool same_file(int fd, const std::filesystem::path& path);

// A temporary file being written: its name and its descriptor, which holds a FileInUseMark-style
// lock on it until closed, so a clean-up of leftovers in another process leaves it alone.
struct Temporary {
    std::string path;
    int fd = -1;
};

// A flushed temporary file in `folder` holding what `fill` writes to its descriptor; still open.
Temporary make_temporary(const std::filesystem::path& folder, const std::string& name,
                         const std::function<void(int fd, const std::string& temp)>& fill) {
    std::filesystem::create_directories(folder);
    int fd = -1;
    std::string temp;
    for (int attempt = 0; fd < 0; ++attempt) {
        std::string pattern = (folder / temporary_name(name)).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        fd = ::mkostemp(buffer.data(), O_CLOEXEC);
        if (fd < 0) throw_errno("cannot create a temporary file in " + folder.string(), errno);
        temp = buffer.data();
        // Marked at once; a clean-up that came between creation and mark took the name away.
        if (::flock(fd, LOCK_SH) != 0 || !same_file(fd, temp)) {
            ::close(fd);
            fd = -1;
            if (attempt > 10) throw_errno("cannot hold a temporary file in " + folder.string(), EAGAIN);
        }
    }
    try {
        ::fchmod(fd, 0666 & ~current_umask());
        fill(fd, temp);
        if (::fsync(fd) != 0) throw_errno("cannot flush " + temp, errno);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    return {temp, fd};
}

void write_all(int fd, std::string_view data, const std::string& where) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("cannot write " + where, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// Links the temporary file to the first free numbered name (link() fails rather than replace),
// then lets go of the temporary.
std::filesystem::path link_to_free_name(const Temporary& temporary, const std::filesystem::path& folder,
                                        const std::string& name) {
    const std::string& temp = temporary.path;
    auto give_up = [&](int error, const std::string& what) {
        ::unlink(temp.c_str());
        ::close(temporary.fd);
        throw_errno(what, error);
    };
    for (int n = 1; n < 10000; ++n) {
        const auto target = folder / numbered_name(name, n);
        if (::link(temp.c_str(), target.c_str()) == 0) {
            ::unlink(temp.c_str());
            ::close(temporary.fd);  // flushed already: the data is on disk
            if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
                ::fsync(dir);
                ::close(dir);
            }
            return target;
        }
        if (errno != EEXIST) give_up(errno, "cannot create " + target.string());
    }
    give_up(EEXIST, "no free name for " + (folder / name).string());
    return {};
}

}  // namespace

std::string numbered_name(const std::string& name, int n) {
    if (n <= 1) return name;
    const std::filesystem::path path(name);
    const std::string number = " (" + std::to_string(n) + ")";
    const std::string extension = path.extension().string();
    // The number must fit: the stem gives way, cut between characters.
    const size_t room = MAX_NAME_BYTES > number.size() + extension.size() ? MAX_NAME_BYTES - number.size() - extension.size() : 0;
    return cut_name(path.stem().string(), room) + number + extension;
}

std::filesystem::path write_new_file(const std::filesystem::path& folder, const std::string& name,
                                     std::string_view data) {
    const auto temp = make_temporary(folder, name, [&](int fd, const std::string& where) { write_all(fd, data, where); });
    return link_to_free_name(temp, folder, name);
}

std::filesystem::path copy_to_new_file(const std::filesystem::path& source, const std::filesystem::path& folder,
                                       const std::string& name) {
    struct stat info{};
    const auto temp = make_temporary(folder, name, [&](int fd, const std::string& where) {
        int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw_errno("cannot open " + source.string(), errno);
        std::vector<char> buffer(1 << 20);
        try {
            if (::fstat(in, &info) != 0) throw_errno("cannot read " + source.string(), errno);
            for (;;) {
                ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) throw_errno("cannot read " + source.string(), errno);
                if (n == 0) break;
                write_all(fd, std::string_view(buffer.data(), static_cast<size_t>(n)), where);
            }
            const timespec times[2] = {info.st_atim, info.st_mtim};
            ::futimens(fd, times);
        } catch (...) {
            ::close(in);
            throw;
        }
        ::close(in);
    });
    return link_to_free_name(temp, folder, name);
}

void write_file_atomically(const std::filesystem::path& path, std::string_view data) {
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::filesystem::create_directories(folder);

    std::string pattern = (folder / temporary_name(path.filename().string())).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) throw_errno("cannot create a temporary file in " + folder.string(), errno);
    const std::string temp_path(name.data());

    auto fail = [&](const std::string& what) {
        int error = errno;
        ::close(fd);
        ::unlink(temp_path.c_str());
        throw_errno(what + " " + temp_path, error);
    };

    // mkostemp creates 0600: keep the permissions of the file being replaced, or give a new file
    // what a plain write would (0666 less the umask).
    struct stat existing{};
    ::fchmod(fd, ::stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0666 & ~current_umask());

    const char* cursor = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, cursor, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("cannot write");
        }
        cursor += n;
        left -= static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot flush");
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp_path.c_str());
        throw_errno("cannot close " + temp_path, error);
    }
    if (::rename(temp_path.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp_path.c_str());
        throw_errno("cannot replace " + path.string(), error);
    }
    // Make the rename itself durable.
    int dir_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

std::optional<FileInUseMark> FileInUseMark::acquire(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    if (::flock(fd, LOCK_SH) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return FileInUseMark(fd);
}

namespace {

bool same_file(int fd, const std::filesystem::path& path) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

std::optional<FileInUseMark> FileInUseMark::create_new(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return std::nullopt;
        throw_errno("cannot create " + path.string(), errno);
    }
    if (::flock(fd, LOCK_SH) != 0) {
        const int error = errno;
        ::close(fd);
        throw_errno("cannot mark " + path.string(), error);
    }
    // A clean-up elsewhere may have found it unmarked and removed it before the lock held.
    if (!same_file(fd, path)) {
        ::close(fd);
        return std::nullopt;
    }
    return FileInUseMark(fd);
}

bool create_new_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return false;
        throw_errno("cannot create " + path.string(), errno);
    }
    ::close(fd);
    return true;
}

FileInUseMark::FileInUseMark(FileInUseMark&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileInUseMark& FileInUseMark::operator=(FileInUseMark&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileInUseMark::~FileInUseMark() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

bool remove_if_unused(const std::filesystem::path& path) {
    // flock locks belong to open file descriptions, so a mark held by this very process on
    // another descriptor blocks the exclusive lock as well.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool removed = false;
    // Only the file that was found unmarked: not one created under the name since.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && same_file(fd, path)) removed = ::unlink(path.c_str()) == 0;
    ::close(fd);
    return removed;
}

bool file_in_use(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool in_use = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return in_use;
}

bool is_private_dir(const std::filesystem::path& dir) {
    struct stat info {};
    return ::lstat(dir.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
           (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::string> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + dir.string() + ": " + std::generic_category().message(errno);
    }
    // Opened without following a link, so the folder checked is the folder changed.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return dir.string() + (error == ELOOP || error == ENOTDIR ? " is not a folder"
                                                                   : ": " + std::generic_category().message(error));
    }
    struct stat info {};
    std::optional<std::string> problem;
    if (::fstat(fd, &info) != 0) {
        problem = dir.string() + ": " + std::generic_category().message(errno);
    } else if (info.st_uid != ::getuid()) {
        problem = dir.string() + " belongs to another user (uid " + std::to_string(info.st_uid) + ")";
    } else if ((info.st_mode & 07777) != S_IRWXU && ::fchmod(fd, S_IRWXU) != 0) {
        problem = "cannot make " + dir.string() + " private: " + std::generic_category().message(errno);
    }
    ::close(fd);
    return problem;
}

}  // namespace kesmira::platform
