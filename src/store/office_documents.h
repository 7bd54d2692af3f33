#pragma once
// Text out of the documents offices keep: PDF (poppler), and Word, Excel and PowerPoint files of
// the Office Open XML kind (a zip package of XML parts, read with libarchive and expat). Every
// file is untrusted: nothing outside it is read, XML entities are never resolved (a part that
// declares a DTD is refused), what is unpacked is capped, and the time a file may take is
// bounded (checked between pages and between pieces of XML, so one PDF page is read whole).
// Blocking, on the caller's thread; the readers keep no state of their own between calls.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/document_parts.h"

namespace kesmira::store {

// Why a document was not indexed. Rendered once per audience: `document_problem_text` (English,
// log and command line) and the window's Japanese table.
enum class DocumentProblem {
    Unreadable,       // the file could not be opened or read
    LinkOutside,      // a link to a file outside the knowledge folder
    NotThisFormat,    // its content is not of the kind its name says (renamed, or an older format)
    Damaged,          // truncated or corrupt
    Encrypted,        // password-protected
    TooLarge,         // unpacks to more than the cap (a zip bomb, or just too big)
    UnsafeEntry,      // a package entry named outside the package ("../", an absolute path)
    EntityDeclared,   // an XML part declares a DTD (entities are never resolved)
    NoText,           // nothing to index; for a PDF, no text layer
    TimedOut,         // took longer than the time a file may take
    NotStored,        // read, but the store refused it
};

// "is password-protected", "has no text layer (a scanned image?)", …; `extension` (".pdf") picks
// the wording where formats differ.
std::string document_problem_text(DocumentProblem problem, const std::string& extension);

class DocumentRejected : public std::runtime_error {
public:
    DocumentRejected(DocumentProblem problem, const std::string& detail);
    DocumentProblem problem() const { return problem_; }
    const std::string& detail() const { return detail_; }

private:
    DocumentProblem problem_;
    std::string detail_;
};

struct DocumentLimits {
    std::uint64_t max_part_bytes = 64u << 20;      // one XML part, unpacked
    std::uint64_t max_package_bytes = 256u << 20;  // everything unpacked from one package
    std::uint64_t max_entries = 20000;             // entries in one package
    std::uint64_t max_text_bytes = 8u << 20;       // text kept of one document
    std::chrono::milliseconds max_time{60000};     // per file
};

struct ExtractedDocument {
    std::vector<DocumentPart> parts;  // in reading order
    bool truncated = false;           // text beyond max_text_bytes was left out
};

// The extensions read here, lower case.
bool is_office_extension(const std::string& extension);

// Reads the file as the kind its extension (".pdf", ".docx", ".xlsx", ".pptx") names. Throws
// DocumentRejected; a document with no text at all is rejected as NoText.
ExtractedDocument extract_office_document(const std::filesystem::path& path, const std::string& extension,
                                          const DocumentLimits& limits = {});

}  // namespace kesmira::store
