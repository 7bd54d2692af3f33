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
    FuzzedDataProvider input(data, size);
    static const char* const extensions[] = {".md", ".csv", ".txt"};
    const std::string extension = extensions[input.ConsumeIntegralInRange<int>(0, 2)];
    const std::string bytes = input.ConsumeRemainingBytesAsString();
    const auto document = kesmira::store::parse_knowledge_document("note" + extension, extension, bytes);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.title));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.project_name));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.category));
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(document.text));
    const std::string decoded = kesmira::decode_document_text(bytes);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(decoded));
    return 0;
}
