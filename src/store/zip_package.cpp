// The libarchive side of the document readers: a zip package read entry by entry, in memory.
#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include "core/text.h"
#include "store/office_reading.h"

namespace fs = std::filesystem;

namespace kesmira::store::office {
namespace {

std::string archive_error(archive* a) {
    // libarchive returns null when it has no message, and a std::string must not be built from
    // null.
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

// Absolute names, drive letters and any ".." step would point outside the package if it were
// ever unpacked; a producer that writes them is not to be trusted with the rest either.
bool is_safe_name(std::string_view name) {
    // An entry whose name cannot be read arrives here as an empty string and is refused too.
    if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    size_t at = 0;
    // The bound is inclusive so that the step after the last separator is also looked at. For
    // "a/.." the steps are "a" and "..", and the second refuses the name; "a..b" is one step and
    // passes.
    while (at <= name.size()) {
        size_t end = name.find_first_of("/\\", at);
        if (end == std::string_view::npos) end = name.size();
        if (name.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

// Shifting by 20 divides by 1,048,576 and rounds down, so 1,572,864 bytes read "1 MB".
std::string megabytes(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MB"; }

}  // namespace

// An archive is read forwards only, so each pass over the package opens its own Reader. The handle
// is the owner of the archive and frees it even when the constructor throws after a failed open.
struct ZipPackage::Reader {
    explicit Reader(const fs::path& path) : handle(archive_read_new(), &archive_read_free) {
        if (!handle) throw std::bad_alloc();
        // Only the seekable reader: it trusts the central directory, so a package cut short is
        // refused as a whole instead of being read up to the cut.
        archive_read_support_format_zip_seekable(handle.get());
        if (archive_read_open_filename(handle.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
            throw DocumentRejected(DocumentProblem::Damaged, "not a readable zip package: " + archive_error(handle.get()));
        }
    }
    // The next entry's name (UTF-8 where the package says so), or nothing at the end.
    std::optional<std::string> next(archive_entry*& entry) {
        const int status = archive_read_next_header(handle.get(), &entry);
        if (status == ARCHIVE_EOF) return std::nullopt;
        // A warning still leaves a usable entry; any other status ends the reading.
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
            throw DocumentRejected(DocumentProblem::Damaged, "cannot read the zip directory: " + archive_error(handle.get()));
        }
        // The UTF-8 form can be null when the name does not convert; then the raw bytes are used,
        // which is why error messages pass names through drop_invalid_utf8. The entry belongs to
        // the archive and is overwritten by the next header.
        const char* name = archive_entry_pathname_utf8(entry);
        if (name == nullptr) name = archive_entry_pathname(entry);
        return std::string(name != nullptr ? name : "");
    }
    std::unique_ptr<archive, decltype(&archive_read_free)> handle;
};

// Goes through the names once without unpacking any contents. A single bad entry refuses the whole
// package, even if nobody would have asked for that part.
ZipPackage::ZipPackage(const fs::path& path, const DocumentLimits& limits, const Deadline& deadline)
    : path_(path), limits_(limits), deadline_(deadline) {
    Reader reader(path_);
    archive_entry* entry = nullptr;
    std::uint64_t count = 0;
    while (auto name = reader.next(entry)) {
        deadline_.check();
        // Counted before the name goes into the set, so repeated names count as well. With a limit
        // of 3, the fourth entry throws.
        if (++count > limits_.max_entries) {
            throw DocumentRejected(DocumentProblem::TooLarge, "more than " + std::to_string(limits_.max_entries) + " entries");
        }
        if (!is_safe_name(*name)) {
            throw DocumentRejected(DocumentProblem::UnsafeEntry, "entry \"" + drop_invalid_utf8(*name) + "\"");
        }
        if (archive_entry_is_encrypted(entry)) {
            throw DocumentRejected(DocumentProblem::Encrypted, "entry \"" + drop_invalid_utf8(*name) + "\" is encrypted");
        }
        // Names are kept in lower case, so "Word/Document.xml" is found as "word/document.xml".
        names_.insert(to_lower_ascii(*name));
    }
}

// Names in `wanted` must be in lower case, as they are compared with lowered entry names. Parts
// arrive in package order, not in the order of the set. A part that is absent raises no error;
// `done` is simply not called for it.
void ZipPackage::read_parts(const std::set<std::string>& wanted,
                            const std::function<void(const std::string&, std::string_view)>& piece,
                            const std::function<void(const std::string&)>& done) {
    if (wanted.empty()) return;
    Reader reader(path_);
    archive_entry* entry = nullptr;
    size_t found = 0;
    char buffer[64 * 1024];
    while (found < wanted.size()) {
        auto name = reader.next(entry);
        if (!name) break;
        const std::string part = to_lower_ascii(*name);
        // The next header call moves past the data of an entry that was skipped.
        if (wanted.count(part) == 0) continue;
        ++found;
        // What the directory says a part unpacks to is not trusted: the bytes are counted.
        std::uint64_t part_bytes = 0;
        for (;;) {
            deadline_.check();
            const la_ssize_t got = archive_read_data(reader.handle.get(), buffer, sizeof buffer);
            if (got == 0) break;
            if (got < 0) {
                throw DocumentRejected(DocumentProblem::Damaged, part + ": " + archive_error(reader.handle.get()));
            }
            part_bytes += static_cast<std::uint64_t>(got);
            // This total is a member and grows over all calls: reading a 10 MB part twice adds 20
            // MB. The count per part starts again at zero.
            unpacked_ += static_cast<std::uint64_t>(got);
            // Both limits are checked before the piece is handed on, so bytes over a limit do not
            // reach the caller. Exactly the limit is still accepted.
            if (part_bytes > limits_.max_part_bytes) {
                throw DocumentRejected(DocumentProblem::TooLarge, part + " unpacks to more than " + megabytes(limits_.max_part_bytes));
            }
            if (unpacked_ > limits_.max_package_bytes) {
                throw DocumentRejected(DocumentProblem::TooLarge, "the package unpacks to more than " + megabytes(limits_.max_package_bytes));
            }
            // The view points into `buffer`, which the next read overwrites; a receiver must copy
            // what it keeps.
            piece(part, std::string_view(buffer, static_cast<size_t>(got)));
        }
        if (done) done(part);
    }
}

// An absent part and an empty one both give an empty string.
std::string ZipPackage::read_part(const std::string& name) {
    std::string bytes;
    read_parts({name}, [&](const std::string&, std::string_view piece) { bytes.append(piece); });
    return bytes;
}

// False means the part is absent; damage, a DTD or a passed limit throws instead. When the handler
// is done early, the rest of the part is still unpacked and counted, but feed ignores it.
bool ZipPackage::parse_part(const std::string& name, XmlHandler& handler) {
    if (!has(name)) return false;
    XmlStream stream(handler, name);
    read_parts({name}, [&](const std::string&, std::string_view piece) { stream.feed(piece); });
    // The empty last chunk tells expat that the input is over, so a part that breaks off inside an
    // element is reported as damaged.
    stream.feed({}, true);
    return true;
}

// A target is relative to the folder of the part that names it, or to the package root if it
// starts with a slash. From "ppt/slides/slide1.xml", "../media/A.png" joins to
// "ppt/slides/../media/A.png"; ".." removes "slides" and the result is "ppt/media/a.png".
std::string resolve_part_target(const std::string& source_part, const std::string& target) {
    std::string joined;
    if (target.starts_with("/")) {
        joined = target.substr(1);
    } else {
        const auto slash = source_part.rfind('/');
        joined = (slash == std::string::npos ? std::string() : source_part.substr(0, slash + 1)) + target;
    }
    std::vector<std::string> steps;
    size_t at = 0;
    while (at <= joined.size()) {
        size_t end = joined.find('/', at);
        if (end == std::string::npos) end = joined.size();
        const std::string step = joined.substr(at, end - at);
        if (step == "..") {
            // A target that climbs above the root gives an empty name, which matches no entry,
            // since the constructor refuses empty names.
            if (steps.empty()) return "";
            steps.pop_back();
        } else if (!step.empty() && step != ".") {
            steps.push_back(step);
        }
        at = end + 1;
    }
    std::string out;
    for (const auto& step : steps) out += (out.empty() ? "" : "/") + step;
    // Lowered to match the names the package keeps.
    return to_lower_ascii(out);
}

}  // namespace kesmira::store::office
