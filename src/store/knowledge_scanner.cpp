/*
 * Walks a folder tree, compares the files it finds with the stored document records by path and
 * modification time, and brings the store into line. The walk finishes first and yields a
 * candidate list; new or newer files then become text, through the office extractor or through
 * `parse_knowledge_document`, and wait in a batch until it is flushed to the repository. Removal
 * comes last, because it needs the complete set of paths found and the list of folders that could
 * not be read. A failure on one file is caught, so that the scan goes on with the next.
 */
#include "store/knowledge_scanner.h"

#include <csv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <fstream>
#include <optional>
#include <map>
#include <set>
#include <sstream>

#include "core/logging.h"
#include "core/text.h"
#include "store/document_parts.h"
#include "store/meeting_repository.h"

namespace fs = std::filesystem;

namespace kesmira::store {
namespace {

// Filled by the C callbacks of the parser, which reach it through their `void*` argument: fields
// gather in `current` until the row ends and moves them into `rows`.
struct CsvRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> current;
};

// Rows joined by "\n", fields by ", "; quoted fields may hold commas, quotes and line breaks.
std::string csv_to_text(const std::string& text) {
    // CSV_REPALL_NL reports blank lines as rows too, so they survive as empty lines: "a,b\n\nc"
    // gives the rows [a, b], [] and [c], and comes out as "a, b\n\nc".
    csv_parser parser;
    if (csv_init(&parser, CSV_REPALL_NL) != 0) throw std::runtime_error("cannot start the CSV parser");
    // Keep blanks around unquoted fields: they are part of the data.
    csv_set_space_func(&parser, [](unsigned char) { return 0; });
    CsvRows rows;
    // Without captures, so that the lambda converts to the plain function pointer libcsv expects.
    auto on_field = [](void* field, size_t length, void* user) {
        static_cast<CsvRows*>(user)->current.emplace_back(static_cast<const char*>(field), length);
    };
    auto on_row = [](int, void* user) {
        auto* r = static_cast<CsvRows*>(user);
        r->rows.push_back(std::move(r->current));
        // A moved-from vector has an unspecified content; clearing makes sure the next row starts
        // empty.
        r->current.clear();
    };
    // libcsv returns how many bytes it consumed; a smaller number than it was given means that it
    // stopped on an error.
    const size_t parsed = csv_parse(&parser, text.data(), text.size(), on_field, on_row, &rows);
    const bool failed = parsed != text.size();
    // Hands over the last row when the text does not end in a line break; without this call that
    // row would be lost.
    csv_fini(&parser, on_field, on_row, &rows);
    const std::string error = failed ? csv_strerror(csv_error(&parser)) : "";
    // The parser is a C struct without a destructor, so it is freed before the throw below.
    csv_free(&parser);
    if (failed) throw std::runtime_error("invalid CSV: " + error);

    std::string out;
    for (size_t r = 0; r < rows.rows.size(); ++r) {
        if (r > 0) out += "\n";
        for (size_t f = 0; f < rows.rows[r].size(); ++f) {
            if (f > 0) out += ", ";
            out += rows.rows[r][f];
        }
    }
    return out;
}

// Removes whatever run of single and double quotes stands at either end, paired or not, and keeps
// those inside: '"a"b' becomes a"b. A value made of quotes alone becomes empty.
std::string strip_quotes(std::string_view value) {
    const auto first = value.find_first_not_of("\"'");
    if (first == std::string_view::npos) return "";
    const auto last = value.find_last_not_of("\"'");
    return std::string(value.substr(first, last - first + 1));
}

std::map<std::string, std::string> parse_header(const std::string& block) {
    std::map<std::string, std::string> entries;
    std::istringstream lines(block);
    for (std::string line; std::getline(lines, line);) {
        // The split is at the first colon, so "title: Plan: part 2" keeps "Plan: part 2" as its
        // value. Lines without a colon are passed over.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto key = fold_case(strip(std::string_view(line).substr(0, colon)));
        const auto value = strip(std::string_view(line).substr(colon + 1));
        // Our own exports write YAML double-quoted values; anything else loses its quotes.
        auto quoted = yaml_double_quoted_value(value);
        // Keys were case-folded above, so "Title" is found as "title". If a key occurs twice, the
        // later line wins.
        entries[key] = quoted ? std::string(strip(*quoted)) : strip_quotes(value);
    }
    return entries;
}

// Seconds since the Unix epoch, with fractions. `file_clock` has an epoch of its own that depends
// on the platform, so the time is converted before it is stored and compared with later scans.
// Throws when the file cannot be queried; `scan` catches that for the file concerned.
double mtime_seconds(const fs::path& path) {
    const auto written = fs::last_write_time(path);
    const auto system = std::chrono::file_clock::to_sys(written);
    return std::chrono::duration<double>(system.time_since_epoch()).count();
}

}  // namespace

ParsedDocument parse_knowledge_document(const std::string& file_name, const std::string& extension,
                                        const std::string& bytes) {
    const std::string text = normalize_line_ends(decode_document_text(bytes));
    ParsedDocument doc;
    // Defaults, which a header block may override further down.
    doc.title = file_name;
    doc.project_name = KNOWLEDGE_LIBRARY_PROJECT;
    // CSV returns before the header step: a table that happens to start with "---" is kept as
    // data.
    if (extension == ".csv") {
        doc.category = "CSV";
        doc.text = csv_to_text(text);
        return doc;
    }
    // ".md" gives "MD".
    doc.category = to_upper_ascii(extension.size() > 1 ? extension.substr(1) : extension);
    doc.text = text;
    if (text.starts_with("---")) {
        // Without a closing "---" the opening one is ordinary text, and the document stays whole.
        // With "---\ntitle: Plan\n---\nBody" the block is "\ntitle: Plan\n", the text becomes
        // "Body" and the title "Plan".
        const auto second = text.find("---", 3);
        if (second != std::string::npos) {
            const auto header = parse_header(text.substr(3, second - 3));
            doc.text = std::string(strip(std::string_view(text).substr(second + 3)));
            // An absent or empty entry leaves the default in place, so "title:" with nothing after
            // it still shows the file name.
            auto use = [&](const char* key, std::string& target) {
                if (auto found = header.find(key); found != header.end() && !found->second.empty()) target = found->second;
            };
            use("title", doc.title);
            use("project", doc.project_name);
            use("category", doc.category);
        }
    }
    return doc;
}

KnowledgeScanner::KnowledgeScanner(MeetingRepository& meetings, DocumentLimits limits)
    : meetings_(meetings), limits_(limits) {
    // Office documents are extracted under `limits_`, so the caller's text limit is lowered to the
    // cap that plain files have; a smaller limit stays as it is.
    limits_.max_text_bytes = std::min<std::uint64_t>(limits_.max_text_bytes, MAX_INDEXED_DOCUMENT_BYTES);
}

namespace {

// Compares path components without touching the disk, so both paths must be in the same form
// (absolute and normalised, or both resolved). For the folder /a/b, /a/b/c gives "c" and counts;
// /a/bc gives "../bc" and does not, although the strings share a prefix. The folder itself gives
// "." and does not count.
bool is_under(const fs::path& file, const fs::path& folder) {
    const auto relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// A cut that ends inside a UTF-8 character loses that character's first bytes too: left there
// they would make the text look like another encoding.
void cut_at_character_boundary(std::string& bytes) {
    // A UTF-16 byte order mark: code units are two bytes wide, so an odd last byte is half a unit.
    if (bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF")) {
        if (bytes.size() % 2 != 0) bytes.pop_back();
        return;
    }
    // Looks back for the last byte that is not a continuation byte (10xxxxxx). A UTF-8 character
    // has at most four bytes, so looking further back is pointless.
    size_t lead = bytes.size();
    for (size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((c & 0xC0) != 0x80) {
            lead = bytes.size() - back;
            break;
        }
    }
    // Four continuation bytes in a row, or no bytes at all: not the end of a UTF-8 character, so
    // nothing is cut.
    if (lead == bytes.size()) return;
    const auto c = static_cast<unsigned char>(bytes[lead]);
    // The lead byte tells the length of its character; a byte that is no valid lead counts as one
    // and is left alone. Text ending in E4 BA has a lead that promises three bytes with two
    // present, so both go; E4 BA 88 is complete and stays.
    const size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (bytes.size() - lead < length) bytes.resize(lead);
}

// At most MAX_INDEXED_DOCUMENT_BYTES of the file; `truncated` tells whether more was there. A
// read error is an error, not the end of the text (C streams keep the two apart).
std::string read_capped(const fs::path& path, bool& truncated) {
    // The deleter closes the file on every way out, including the throws below.
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error(std::string("cannot open the file: ") + std::strerror(errno));
    std::string bytes;
    std::error_code ec;
    // The size is just a hint for the allocation: if it cannot be had, or the file grows
    // meanwhile, the loop below still decides how much is read.
    const auto size = fs::file_size(path, ec);
    if (!ec) bytes.reserve(static_cast<size_t>(std::min<std::uintmax_t>(size, MAX_INDEXED_DOCUMENT_BYTES)));
    char buffer[65536];
    while (bytes.size() < MAX_INDEXED_DOCUMENT_BYTES) {
        const auto want = std::min<std::uintmax_t>(sizeof buffer, MAX_INDEXED_DOCUMENT_BYTES - bytes.size());
        const size_t got = std::fread(buffer, 1, static_cast<size_t>(want), file.get());
        bytes.append(buffer, got);
        // A short read is the end of the file or an error; `ferror` after the loop tells which.
        if (got < want) break;
    }
    if (std::ferror(file.get())) throw std::runtime_error(std::string("cannot read the file: ") + std::strerror(errno));
    // Reads one byte past the cap, so that a file of exactly the cap's size is not reported as
    // truncated.
    truncated = bytes.size() >= MAX_INDEXED_DOCUMENT_BYTES && std::fgetc(file.get()) != EOF;
    if (truncated) cut_at_character_boundary(bytes);
    return bytes;
}

// A supported file met by the walk, with its extension in lower case. `link` says that the
// directory entry itself is a symbolic link, whose target is checked before reading.
struct Candidate {
    fs::path path;
    std::string extension;
    bool link = false;
};

// A link is followed only to a file inside the folder.
void check_link_target(const fs::path& link, const fs::path& real_root) {
    std::error_code ec;
    // Resolves the links in the path. The root it is compared with must be resolved as well, or a
    // knowledge folder that is itself reached through a link would make its own files look
    // outside.
    const auto target = fs::weakly_canonical(link, ec);
    if (ec || !is_under(target, real_root)) {
        throw DocumentRejected(DocumentProblem::LinkOutside, ec ? ec.message() : "");
    }
}

}  // namespace

int KnowledgeScanner::scan_directory(const std::string& target_dir) { return scan(target_dir).processed; }

KnowledgeScanReport KnowledgeScanner::scan(const std::string& target_dir, const KnowledgeScanProgress& progress) {
    KnowledgeScanReport report;
    std::error_code ec;
    // Returning here also skips the removal step: a folder that is missing, such as an unmounted
    // drive, does not cost its documents their records.
    if (target_dir.empty() || !fs::is_directory(target_dir, ec)) {
        KLOG_WARNING("KnowledgeScanner: Skip scan. Directory does not exist: {}", target_dir);
        return report;
    }
    KLOG_INFO("KnowledgeScanner: Starting incremental scan of {}", target_dir);
    // Stored paths have this same form, absolute and normalised with links left unresolved; the
    // lookups and `is_under` tests below depend on it. The resolved `real_root` serves the link
    // check alone.
    const fs::path root = fs::absolute(fs::path(target_dir)).lexically_normal();
    const fs::path real_root = fs::weakly_canonical(root, ec);

    const auto indexed = meetings_.list_document_index();
    // Points into `indexed`, which must stay alive and unchanged until the removal step is over.
    std::map<std::string, const DocumentIndexEntry*> by_path;
    for (const auto& entry : indexed) by_path[entry.file_path] = &entry;

    // Folders whose listing failed: the records of files under them are kept, since their files
    // may well still be there.
    std::vector<fs::path> unread_dirs;
    std::vector<Candidate> candidates;
    const auto& supported = SUPPORTED_EXTENSIONS();
    // Depth first, one folder at a time, so that a folder that cannot be listed is skipped
    // without ending the walk. Links to folders are not followed (no loops).
    std::vector<fs::path> pending{root};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code list_ec;
        fs::directory_iterator it(folder, list_ec);
        // The error-code form of `increment` ends the loop on a failure instead of throwing;
        // entries met before it remain candidates.
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code type_ec;
            // Does not follow links, so a link to a folder is no directory here and is not
            // entered. `is_regular_file` below does follow them, which is how a link to a file
            // gets in.
            const auto status = it->symlink_status(type_ec);
            if (type_ec) {
                // Unknown type: whatever records it or anything below it has stay.
                KLOG_WARNING("KnowledgeScanner: Cannot read {}: {}. Its documents are kept as they are.",
                             it->path().string(), type_ec.message());
                unread_dirs.push_back(fs::absolute(it->path()).lexically_normal());
                continue;
            }
            if (fs::is_directory(status)) {
                pending.push_back(it->path());
            } else if (std::error_code file_ec; it->is_regular_file(file_ec)) {
                std::string extension = to_lower_ascii(it->path().extension().string());
                if (std::find(supported.begin(), supported.end(), extension) == supported.end()) continue;
                candidates.push_back({fs::absolute(it->path()).lexically_normal(), std::move(extension), fs::is_symlink(status)});
            }
        }
        if (list_ec) {
            KLOG_WARNING("KnowledgeScanner: Cannot read folder {}: {}. Its documents are kept as they are.",
                         folder.string(), list_ec.message());
            unread_dirs.push_back(folder);
        }
    }

    // Writes are gathered and stored in batches of one transaction each: one commit per file is
    // what makes a first scan of thousands of files slow.
    constexpr size_t BATCH_FILES = 500;
    // Counts the text waiting in memory. The test comes after a document is added, so a batch may
    // exceed this by part of its last document.
    constexpr size_t BATCH_BYTES = 16u * 1024u * 1024u;
    std::vector<DocumentWrite> batch;
    size_t batch_bytes = 0;
    auto indexed_log = [](const DocumentWrite& write) {
        KLOG_INFO("KnowledgeScanner: Indexed {} (Project: {})", write.document.title, write.document.project_name);
    };
    // The retry relies on `write_documents` being one transaction: a refused batch has been rolled
    // back whole, so storing its documents again one by one creates no duplicates.
    auto flush = [&] {
        if (batch.empty()) return;
        try {
            meetings_.write_documents(batch);
            for (const auto& write : batch) indexed_log(write);
        } catch (const std::exception& batch_error) {
            // One refused write must not cost the others: they go one by one.
            KLOG_WARNING("KnowledgeScanner: A batch of {} documents was refused ({}); storing them one by one.",
                         batch.size(), batch_error.what());
            for (const auto& write : batch) {
                try {
                    meetings_.write_documents({write});
                    indexed_log(write);
                } catch (const std::exception& e) {
                    // Set for each write that enters the batch, so the dereference holds.
                    const auto& path = *write.document.file_path;
                    KLOG_ERROR("Error reading file {}: {}{}", path, e.what(),
                               write.replace_id ? ". Its previous record is kept." : "");
                    report.failed.push_back({path, DocumentProblem::NotStored, e.what()});
                }
            }
        }
        // Refused writes are dropped too. Their stored modification time has not moved, or they
        // have no record, so the next scan tries them again.
        batch.clear();
        batch_bytes = 0;
    };

    std::set<std::string> found_on_disk;
    size_t done = 0;
    for (const auto& candidate : candidates) {
        const std::string abs_path = candidate.path.string();
        // Noted before anything can fail: a file that exists but cannot be read must not look
        // deleted to the removal step.
        found_on_disk.insert(abs_path);
        try {
            // Taken before the content is read. If the file changes during the read, its newer
            // time exceeds the stored one and the next scan reads it again; taken afterwards, the
            // new time could be stored with the old text.
            const double mtime = mtime_seconds(candidate.path);
            const auto known = by_path.find(abs_path);
            std::optional<std::int64_t> replace_id;
            if (known != by_path.end()) {
                // A record without a time is read again. With 100.0 stored, a file at 100.0 is
                // skipped and one at 100.5 is read.
                if (known->second->file_mtime && *known->second->file_mtime >= mtime) {
                    // `continue` bypasses the call at the end of the loop, so an unchanged file is
                    // counted here.
                    if (progress) progress(++done, candidates.size());
                    continue;
                }
                KLOG_INFO("KnowledgeScanner: Update detected for {}", abs_path);
                replace_id = known->second->id;
            }
            // Counts attempts: files that are then rejected, unreadable or refused by the store
            // are included.
            ++report.processed;
            // The old record stays until the new text is stored: a file that cannot be read now
            // keeps what was indexed of it.
            try {
                // Must come before either reader opens the path, since opening it would follow the
                // link.
                if (candidate.link) check_link_target(candidate.path, real_root);
                bool truncated = false;
                ParsedDocument doc;
                if (is_office_extension(candidate.extension)) {
                    auto extracted = extract_office_document(candidate.path, candidate.extension, limits_);
                    truncated = extracted.truncated;
                    doc.title = candidate.path.filename().string();
                    doc.project_name = KNOWLEDGE_LIBRARY_PROJECT;
                    doc.category = to_upper_ascii(candidate.extension.substr(1));
                    doc.text = compose_document_text(extracted.parts);
                } else {
                    const std::string bytes = read_capped(candidate.path, truncated);
                    doc = parse_knowledge_document(candidate.path.filename().string(), candidate.extension, bytes);
                }
                if (truncated) {
                    KLOG_WARNING("KnowledgeScanner: {} is larger than {} MB; only its beginning is indexed.", abs_path,
                                 MAX_INDEXED_DOCUMENT_BYTES / (1024 * 1024));
                    report.truncated.push_back(abs_path);
                }
                DocumentWrite write;
                // Empty means a new record; otherwise the existing row is updated and keeps its
                // id.
                write.replace_id = replace_id;
                write.document.title = doc.title;
                write.document.transcript = doc.text;
                write.document.project_name = doc.project_name;
                write.document.category = doc.category;
                write.document.source_type = "document";
                write.document.file_path = abs_path;
                write.document.file_mtime = mtime;
                batch_bytes += doc.text.size();
                batch.push_back(std::move(write));
            } catch (const DocumentRejected& e) {
                // A rejection carries its own problem code into the report; other exceptions,
                // handled next, are reported as Unreadable.
                KLOG_WARNING("KnowledgeScanner: Skipped {}: {}{}{}", abs_path,
                             document_problem_text(e.problem(), candidate.extension),
                             e.detail().empty() ? "" : " (" + e.detail() + ")",
                             replace_id ? ". Its previous record is kept." : "");
                report.failed.push_back({abs_path, e.problem(), e.detail()});
            } catch (const std::exception& e) {
                KLOG_ERROR("Error reading file {}: {}{}", abs_path, e.what(),
                           replace_id ? ". Its previous record is kept." : "");
                report.failed.push_back({abs_path, DocumentProblem::Unreadable, e.what()});
            }
            // Outside the inner `try`, so that trouble while storing is not reported as this file
            // being unreadable.
            if (batch.size() >= BATCH_FILES || batch_bytes >= BATCH_BYTES) flush();
        } catch (const std::exception& e) {
            // Reached, for example, when a file vanishes between the walk and the time query. A
            // record it has stays for this scan, since its path is already in `found_on_disk`.
            KLOG_ERROR("Failed to process file {}: {}", abs_path, e.what());
        }
        if (progress) progress(++done, candidates.size());
    }
    // Stores the remainder that reached neither batch limit.
    flush();

    // Only records of files under the scanned folder can be known to be gone; the records of
    // every other folder are not this scan's to judge.
    auto under_unread_dir = [&](const fs::path& file) {
        return std::any_of(unread_dirs.begin(), unread_dirs.end(), [&](const fs::path& dir) { return is_under(file, dir); });
    };
    std::vector<std::pair<std::string, std::int64_t>> gone;
    for (const auto& [path, entry] : by_path) {
        const fs::path file(path);
        // A record goes when its file was not met, lies under the scanned root and is not below a
        // folder that could not be read. A record with an empty path is under no root and
        // therefore stays.
        if (found_on_disk.count(path) != 0 || !is_under(file, root) || under_unread_dir(file)) continue;
        KLOG_INFO("KnowledgeScanner: Removing deleted file from DB: {}", path);
        gone.emplace_back(path, entry->id);
    }
    if (!gone.empty()) {
        std::vector<std::int64_t> ids;
        for (const auto& [path, id] : gone) ids.push_back(id);
        try {
            // One transaction for all removals. If it fails, nothing has been removed, and the
            // records are tried one by one so that a single bad one does not hold back the rest.
            meetings_.write_documents({}, ids);
        } catch (const std::exception&) {
            for (const auto& [path, id] : gone) {
                try {
                    meetings_.remove(id);
                } catch (const std::exception& e) {
                    // Logged without ending the scan; the record is still in the store, so a later
                    // scan can try again.
                    KLOG_WARNING("Failed to delete ghost record {}: {}", path, e.what());
                }
            }
        }
    }
    KLOG_INFO("KnowledgeScanner: Scan complete. {} files processed.", report.processed);
    return report;
}

}  // namespace kesmira::store
