// Knowledge files: any bytes as a Markdown, text or CSV document (encoding detection and decoding,
// line ends, the "---" header block, CSV rows). The document's texts are valid UTF-8.
#include "core/text.h"
#include "fuzz_support.h"
#include "store/knowledge_scanner.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte chooses the kind of file, the rest is its content.
    static const char* const extensions[] = {".md", ".csv", ".txt"};
    const std::string extension = extensions[size > 0 ? data[0] % 3 : 0];
    const std::string bytes = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();
    const auto document = kesmira::store::parse_knowledge_document("note" + extension, extension, bytes);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.title));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.project_name));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.category));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.text));
    const std::string decoded = kesmira::decode_document_text(bytes);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(decoded));
    return 0;
}
