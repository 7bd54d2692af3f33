#pragma once
// Mirrors the Markdown, text and CSV files of the user's knowledge folder into the store as
// "document" records: new files are added, changed ones re-read in place (same id), and records
// of files under the scanned folder that are gone are removed; records of other folders stay.
// Writes go to the store in batches, each one transaction. Runs on the caller's thread; no lock
// of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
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

// Only this much of a document is read and indexed: a huge file must not take the memory.
inline constexpr std::uintmax_t MAX_INDEXED_DOCUMENT_BYTES = 8u * 1024u * 1024u;

struct KnowledgeScanReport {
    int processed = 0;                              // files added or re-read (or tried)
    std::vector<std::string> truncated;             // files indexed only up to MAX_INDEXED_DOCUMENT_BYTES
    std::vector<std::string> failed;                // files left as they were (see the log)
};

// Called on the scanning thread after each file that needed reading: (done, total).
using KnowledgeScanProgress = std::function<void(std::size_t done, std::size_t total)>;

class KnowledgeScanner {
public:
    explicit KnowledgeScanner(MeetingRepository& meetings);
    // Returns the number of files added or re-read.
    int scan_directory(const std::string& target_dir);
    KnowledgeScanReport scan(const std::string& target_dir, const KnowledgeScanProgress& progress = {});

private:
    MeetingRepository& meetings_;
};

}  // namespace kesmira::store
