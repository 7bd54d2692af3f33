#pragma once
// Mirrors the documents of the user's knowledge folder (Markdown, text, CSV, PDF, Word, Excel,
// PowerPoint) into the store as "document" records: new files are added, changed ones re-read in place (same id), and records
// of files under the scanned folder that are gone are removed; records of other folders stay.
// Nothing outside the folder is read: links to files elsewhere are skipped, and office files are
// read under the caps of DocumentLimits. Writes go to the store in batches, each one
// transaction. Runs on the caller's thread; no lock of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "store/office_documents.h"

namespace kesmira::store {

class MeetingRepository;

inline const std::vector<std::string>& SUPPORTED_EXTENSIONS() {
    static const std::vector<std::string> extensions = {".md", ".csv", ".txt", ".pdf", ".docx", ".xlsx", ".pptx"};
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

// A file left as it was (without a record, or with the one it had), and why.
struct KnowledgeFailure {
    std::string path;
    DocumentProblem problem = DocumentProblem::Unreadable;
    std::string detail;  // English, for the log and the command line
    bool operator==(const KnowledgeFailure&) const = default;
};

struct KnowledgeScanReport {
    int processed = 0;                              // files added or re-read (or tried)
    std::vector<std::string> truncated;             // files indexed only up to MAX_INDEXED_DOCUMENT_BYTES
    std::vector<KnowledgeFailure> failed;           // files left as they were
};

// Called on the scanning thread after each file that needed reading: (done, total).
using KnowledgeScanProgress = std::function<void(std::size_t done, std::size_t total)>;

class KnowledgeScanner {
public:
    explicit KnowledgeScanner(MeetingRepository& meetings, DocumentLimits limits = {});
    // Returns the number of files added or re-read.
    int scan_directory(const std::string& target_dir);
    KnowledgeScanReport scan(const std::string& target_dir, const KnowledgeScanProgress& progress = {});

private:
    MeetingRepository& meetings_;
    DocumentLimits limits_;
};

}  // namespace kesmira::store
