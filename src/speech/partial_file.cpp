/*
 * Opens the file only at the first write, so a download that is dropped before any data arrives
 * leaves nothing on disk; done_ turns the destructor's discard into a no-op after a commit.
 */
#include "speech/partial_file.h"

#include <stdexcept>

#include "core/text.h"

namespace kesmira::speech {

PartialFile::PartialFile(const std::filesystem::path& folder, const std::string& name, const std::string& suffix)
    : path_(folder / (name + "." + random_hex(8) + suffix)) {}

PartialFile::~PartialFile() { discard(); }

bool PartialFile::write(std::string_view chunk) {
    if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::trunc);
    out_.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    return static_cast<bool>(out_);
}

void PartialFile::commit(const std::filesystem::path& destination) {
    if (!out_.is_open()) out_.open(path_, std::ios::binary | std::ios::trunc);  // an empty download
    // Buffered bytes may fail only when flushed by close, so the stream is checked afterwards. If
    // this or the rename throws, done_ is still false and the destructor removes the file.
    out_.close();
    if (!out_) throw std::runtime_error("cannot write " + path_.string());
    std::filesystem::rename(path_, destination);
    done_ = true;
}

void PartialFile::discard() {
    if (done_) return;
    done_ = true;
    out_.close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

}  // namespace kesmira::speech
