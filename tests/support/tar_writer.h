/*
 * Writes a compressed tar file from members held in memory. write_tar() chooses the filter and
 * format, opens the file, then writes each member's header before its data, in list order, and
 * closes the archive; libarchive needs the calls in this sequence. Setup, header and close errors
 * are thrown with libarchive's own message.
 */
#pragma once
// Tar archives of our own making for tests, compressed as the releases we download are (zstd),
// written with libarchive. Link the test with libarchive to use it.
#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kesmira::test {

// The default mode is the same for each kind, so a directory or program that must be entered or
// run needs its own, such as 0755.
struct TarMember {
    std::string name;
    std::string data;
    unsigned mode = 0644;
    enum class Kind { File, Directory, Symlink } kind = Kind::File;
    std::string link_target;  // for Symlink
};

enum class TarCompression { Zstd, Gzip };

inline void write_tar(const std::filesystem::path& file, const std::vector<TarMember>& members,
                      TarCompression compression = TarCompression::Zstd) {
    // The deleter frees the writer on the throwing paths as well.
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    const int filter = compression == TarCompression::Zstd ? archive_write_add_filter_zstd(writer.get())
                                                           : archive_write_add_filter_gzip(writer.get());
    // Restricted pax writes plain ustar headers and adds extended ones just where a member needs
    // them, such as for a very long name.
    if (filter != ARCHIVE_OK || archive_write_set_format_pax_restricted(writer.get()) != ARCHIVE_OK ||
        archive_write_open_filename(writer.get(), file.c_str()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("cannot write the test archive: ") + archive_error_string(writer.get()));
    }
    for (const auto& member : members) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), member.name.c_str());
        archive_entry_set_perm(entry.get(), member.mode);
        switch (member.kind) {
            case TarMember::Kind::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                // Tar stores the size in the header, ahead of the data, so it has to be known
                // before the header is written.
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(member.data.size()));
                break;
            case TarMember::Kind::Directory: archive_entry_set_filetype(entry.get(), AE_IFDIR); break;
            case TarMember::Kind::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), member.link_target.c_str());
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(std::string("cannot write the test archive: ") + archive_error_string(writer.get()));
        }
        if (!member.data.empty()) archive_write_data(writer.get(), member.data.data(), member.data.size());
    }
    // Closing writes the end of the archive and flushes the compressor, so a full disk may show up
    // only here. It is called explicitly because the deleter would discard the result.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        throw std::runtime_error(std::string("cannot write the test archive: ") + archive_error_string(writer.get()));
    }
}

}  // namespace kesmira::test
