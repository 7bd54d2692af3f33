#pragma once
// The pieces the document readers share (internal to the store): a deadline, a budget for the
// text kept, a streaming XML reader that refuses DTDs, and a zip package reader with caps. Each
// object belongs to one reading of one file; none is thread-safe.
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "store/office_documents.h"

typedef struct XML_ParserStruct* XML_Parser;

namespace kesmira::store::office {

class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit);
    // Throws DocumentRejected(TimedOut) once the time is up.
    void check() const;

private:
    std::chrono::steady_clock::time_point end_;
    std::chrono::milliseconds limit_;
};

// How much text a document may still add; a cut falls between UTF-8 characters.
class TextBudget {
public:
    explicit TextBudget(std::uint64_t bytes) : left_(bytes) {}
    // Appends what fits; false once the budget is spent (the rest is left out).
    bool append(std::string& out, std::string_view text);
    bool spent() const { return spent_; }

private:
    std::uint64_t left_;
    bool spent_ = false;
};

// Receives one part's elements by their local names (namespace prefixes vary between producers).
class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // `attributes`: expat's name/value pairs; names carry their namespace as "uri\x01local".
    virtual void start(std::string_view name, const char** attributes) = 0;
    virtual void end(std::string_view name) = 0;
    virtual void text(std::string_view text) = 0;
    // Asked after every call: true ends the part quietly (the text budget is spent).
    virtual bool done() const { return false; }
};

// The value of an attribute without a namespace, or null.
const char* plain_attribute(const char** attributes, std::string_view name);
// The value of the package-relationship attribute `r:NAME` (any relationships namespace), or null.
const char* relationship_attribute(const char** attributes, std::string_view name);

// One XML part, fed in pieces. A DOCTYPE (and so any entity declaration) ends it with
// DocumentRejected(EntityDeclared); malformed XML with DocumentRejected(Damaged).
class XmlStream {
public:
    XmlStream(XmlHandler& handler, std::string part_name);
    ~XmlStream();
    XmlStream(const XmlStream&) = delete;
    XmlStream& operator=(const XmlStream&) = delete;
    void feed(std::string_view chunk, bool last = false);

private:
    static void on_start(void* self, const char* name, const char** attributes);
    static void on_end(void* self, const char* name);
    static void on_text(void* self, const char* text, int length);
    static void on_doctype(void* self, const char*, const char*, const char*, int);
    static void on_entity(void* self, const char*, int, const char*, int, const char*, const char*, const char*, const char*);
    void after_call();

    XmlHandler& handler_;
    std::string part_name_;
    XML_Parser parser_ = nullptr;
    bool declared_ = false;  // a DOCTYPE or an entity was seen
    bool stopped_ = false;   // the handler had enough
};

// A zip package read through libarchive's seekable zip reader (the central directory), never
// unpacked to disk. The constructor checks every entry: names that climb out of the package or
// are absolute, encrypted entries and too many entries reject the whole file.
class ZipPackage {
public:
    ZipPackage(const std::filesystem::path& path, const DocumentLimits& limits, const Deadline& deadline);
    // Part names are compared in lower case, without a leading slash.
    bool has(const std::string& name) const { return names_.count(name) != 0; }
    const std::set<std::string>& names() const { return names_; }
    // The parts named, in the package's order, in pieces; `done` after each whole part. Caps
    // each part and the package's total; throws DocumentRejected.
    void read_parts(const std::set<std::string>& wanted,
                    const std::function<void(const std::string& name, std::string_view piece)>& piece,
                    const std::function<void(const std::string& name)>& done = {});
    // One whole part (empty when there is none).
    std::string read_part(const std::string& name);
    // Streams one part into an XML handler; false when there is no such part.
    bool parse_part(const std::string& name, XmlHandler& handler);

private:
    struct Reader;
    std::filesystem::path path_;
    const DocumentLimits& limits_;
    const Deadline& deadline_;
    std::set<std::string> names_;
    std::uint64_t unpacked_ = 0;
};

// The lower-case part name a relationship's target points at, seen from `source_part`; empty
// when it leaves the package.
std::string resolve_part_target(const std::string& source_part, const std::string& target);

ExtractedDocument read_pdf(const std::filesystem::path& path, const DocumentLimits& limits, const Deadline& deadline);
ExtractedDocument read_docx(ZipPackage& package, const DocumentLimits& limits);
ExtractedDocument read_xlsx(ZipPackage& package, const DocumentLimits& limits);
ExtractedDocument read_pptx(ZipPackage& package, const DocumentLimits& limits);

}  // namespace kesmira::store::office
