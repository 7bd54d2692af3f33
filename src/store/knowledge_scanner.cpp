#include "store/knowledge_scanner.h"

#include <csv.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/logging.h"
#include "core/text.h"
#include "store/meeting_repository.h"

namespace fs = std::filesystem;

namespace kesmira::store {
namespace {

struct CsvRows {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> current;
};

// Rows joined by "\n", fields by ", "; quoted fields may hold commas, quotes and line breaks.
std::string csv_to_text(const std::string& text) {
    csv_parser parser;
    if (csv_init(&parser, CSV_REPALL_NL) != 0) throw std::runtime_error("cannot start the CSV parser");
    // Keep blanks around unquoted fields: they are part of the data.
    csv_set_space_func(&parser, [](unsigned char) { return 0; });
    CsvRows rows;
    auto on_field = [](void* field, size_t length, void* user) {
        static_cast<CsvRows*>(user)->current.emplace_back(static_cast<const char*>(field), length);
    };
    auto on_row = [](int, void* user) {
        auto* r = static_cast<CsvRows*>(user);
        r->rows.push_back(std::move(r->current));
        r->current.clear();
    };
    const size_t parsed = csv_parse(&parser, text.data(), text.size(), on_field, on_row, &rows);
    const bool failed = parsed != text.size();
    csv_fini(&parser, on_field, on_row, &rows);
    const std::string error = failed ? csv_strerror(csv_error(&parser)) : "";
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
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        const auto key = fold_case(strip(std::string_view(line).substr(0, colon)));
        entries[key] = strip_quotes(strip(std::string_view(line).substr(colon + 1)));
    }
    return entries;
}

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
    doc.title = file_name;
    doc.project_name = "Knowledge Library";
    if (extension == ".csv") {
        doc.category = "CSV";
        doc.text = csv_to_text(text);
        return doc;
    }
    doc.category = to_upper_ascii(extension.size() > 1 ? extension.substr(1) : extension);
    doc.text = text;
    if (text.starts_with("---")) {
        const auto second = text.find("---", 3);
        if (second != std::string::npos) {
            const auto header = parse_header(text.substr(3, second - 3));
            doc.text = std::string(strip(std::string_view(text).substr(second + 3)));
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

KnowledgeScanner::KnowledgeScanner(MeetingRepository& meetings) : meetings_(meetings) {}

int KnowledgeScanner::scan_directory(const std::string& target_dir) {
    std::error_code ec;
    if (target_dir.empty() || !fs::is_directory(target_dir, ec)) {
        KLOG_WARNING("KnowledgeScanner: Skip scan. Directory does not exist: {}", target_dir);
        return 0;
    }
    KLOG_INFO("KnowledgeScanner: Starting incremental scan of {}", target_dir);

    const auto indexed = meetings_.list_document_index();
    std::map<std::string, const DocumentIndexEntry*> by_path;
    for (const auto& entry : indexed) by_path[entry.file_path] = &entry;

    std::set<std::string> found_on_disk;
    // Folders whose listing failed: the records of files under them are kept, since their files
    // may well still be there.
    std::vector<fs::path> unread_dirs;
    int indexed_count = 0;
    auto visit_file = [&](const fs::path& path) {
        const std::string extension = to_lower_ascii(path.extension().string());
        const auto& supported = SUPPORTED_EXTENSIONS();
        if (std::find(supported.begin(), supported.end(), extension) == supported.end()) return;
        const fs::path abs_path = fs::absolute(path).lexically_normal();
        found_on_disk.insert(abs_path.string());
        try {
            const double mtime = mtime_seconds(abs_path);
            auto known = by_path.find(abs_path.string());
            if (known == by_path.end()) {
                process_file(abs_path, extension, mtime);
                ++indexed_count;
            } else if (!known->second->file_mtime || *known->second->file_mtime < mtime) {
                KLOG_INFO("KnowledgeScanner: Update detected for {}", abs_path.string());
                meetings_.remove(known->second->id);
                process_file(abs_path, extension, mtime);
                ++indexed_count;
            }
        } catch (const std::exception& e) {
            KLOG_ERROR("Failed to process file {}: {}", abs_path.string(), e.what());
        }
    };

    // Depth first, one folder at a time, so that a folder that cannot be listed is skipped
    // without ending the walk. Links to folders are not followed (no loops).
    std::vector<fs::path> pending{fs::absolute(fs::path(target_dir)).lexically_normal()};
    while (!pending.empty()) {
        const fs::path folder = std::move(pending.back());
        pending.pop_back();
        std::error_code list_ec;
        fs::directory_iterator it(folder, list_ec);
        for (; !list_ec && it != fs::directory_iterator(); it.increment(list_ec)) {
            std::error_code type_ec;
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
                visit_file(it->path());
            }
        }
        if (list_ec) {
            KLOG_WARNING("KnowledgeScanner: Cannot read folder {}: {}. Its documents are kept as they are.",
                         folder.string(), list_ec.message());
            unread_dirs.push_back(folder);
        }
    }

    auto under_unread_dir = [&](const std::string& path) {
        const fs::path file(path);
        for (const auto& dir : unread_dirs) {
            const auto relative = file.lexically_relative(dir);
            if (!relative.empty() && *relative.begin() != "..") return true;
        }
        return false;
    };
    for (const auto& [path, entry] : by_path) {
        if (found_on_disk.count(path) != 0 || under_unread_dir(path)) continue;
        KLOG_INFO("KnowledgeScanner: Removing deleted file from DB: {}", path);
        try {
            meetings_.remove(entry->id);
        } catch (const std::exception& e) {
            KLOG_WARNING("Failed to delete ghost record {}: {}", path, e.what());
        }
    }
    KLOG_INFO("KnowledgeScanner: Scan complete. {} files processed.", indexed_count);
    return indexed_count;
}

void KnowledgeScanner::process_file(const fs::path& abs_path, const std::string& extension, double mtime) {
    try {
        std::ifstream in(abs_path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open the file");
        std::stringstream content;
        content << in.rdbuf();
        if (in.bad()) throw std::runtime_error("cannot read the file");
        const auto doc = parse_knowledge_document(abs_path.filename().string(), extension, content.str());
        NewMeeting args;
        args.title = doc.title;
        args.transcript = doc.text;
        args.project_name = doc.project_name;
        args.category = doc.category;
        args.source_type = "document";
        args.file_path = abs_path.string();
        args.file_mtime = mtime;
        meetings_.add(args);
        KLOG_INFO("KnowledgeScanner: Indexed {} (Project: {})", doc.title, doc.project_name);
    } catch (const std::exception& e) {
        KLOG_ERROR("Error reading file {}: {}", abs_path.string(), e.what());
    }
}

}  // namespace kesmira::store
