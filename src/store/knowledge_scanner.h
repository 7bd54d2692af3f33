#pragma once
// Mirrors the Markdown, text and CSV files of the user's knowledge folder into the store as
// "document" records: new files are added, changed ones re-read, vanished ones removed.
// Works only through the history manager. Runs on the caller's thread; no lock of its own.
#include <filesystem>
#include <string>
#include <vector>

namespace kesmira::store {

class MeetingRepository;

inline const std::vector<std::string>& SUPPORTED_EXTENSIONS() {
    static const std::vector<std::string> extensions = {".md", ".csv", ".txt"};
    return extensions;
}

struct ParsedDocument {
    std::string title;
    std::string project_name;
    std::string category;
    std::string text;
};

// How a file's bytes become a document (exposed for tests): invalid UTF-8 dropped, line ends
// normalised, CSV rows joined, a "---" header block read.
ParsedDocument parse_knowledge_document(const std::string& file_name, const std::string& extension,
                                        const std::string& bytes);

class KnowledgeScanner {
public:
    explicit KnowledgeScanner(MeetingRepository& meetings);
    // Returns the number of files added or re-read.
    int scan_directory(const std::string& target_dir);

private:
    void process_file(const std::filesystem::path& abs_path, const std::string& extension, double mtime);
    MeetingRepository& meetings_;
};

}  // namespace kesmira::store
