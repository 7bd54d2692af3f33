#pragma once
// A download in progress: written to "<name>.<random><suffix>" beside its destination and renamed
// into place only when complete, so no half file ever stands under the real name. Discarded
// when destroyed without commit. One owner, one thread.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace kesmira::speech {

class PartialFile {
public:
    // The Hub's own cache calls such files ".incomplete"; elsewhere they are ".part".
    PartialFile(const std::filesystem::path& folder, const std::string& name, const std::string& suffix = ".part");
    ~PartialFile();
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    // False when the disk refused the bytes.
    bool write(std::string_view chunk);
    // Flushes and renames the file to `destination`; throws std::runtime_error when the file
    // could not be written, std::filesystem::filesystem_error when the rename fails.
    void commit(const std::filesystem::path& destination);
    void discard();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::ofstream out_;
    bool done_ = false;
};

}  // namespace kesmira::speech
