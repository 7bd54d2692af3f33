// Office documents in the knowledge folder: any bytes as a PDF, or as the main XML part of an
// otherwise well-formed DOCX, XLSX or PPTX package (the parts our handlers walk). Only a
// DocumentRejected may come out; what is read is valid UTF-8 and stays within the text cap.
#include "fuzz_support.h"
#include "store/office_documents.h"
#include "support/office_fixtures.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kesmira;
    if (size == 0) return 0;
    const int kind = data[0] % 4;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto dir = fuzz::fresh_dir("office");
    static const char* const extensions[] = {".pdf", ".docx", ".xlsx", ".pptx"};
    const auto path = dir / (std::string("doc") + extensions[kind]);
    test::ZipEntries entries;
    if (kind == 1) entries = test::docx_entries({.body = ""});
    if (kind == 2) entries = test::xlsx_entries({{"s", ""}}, {"<t>a</t>"});
    if (kind == 3) entries = test::pptx_entries({{"", std::string()}});
    static const char* const main_parts[] = {"", "word/document.xml", "xl/worksheets/sheet1.xml", "ppt/slides/slide1.xml"};
    if (kind == 0) {
        fuzz::write_file(path, body);
    } else {
        for (auto& [name, content] : entries) {
            if (name == main_parts[kind] || (kind == 3 && name == "ppt/notesSlides/notesSlide1.xml")) content = body;
        }
        test::write_zip(path, entries);
    }
    const store::DocumentLimits limits{.max_part_bytes = 1 << 20, .max_package_bytes = 4 << 20, .max_text_bytes = 4096,
                                       .max_time = std::chrono::milliseconds(2000)};
    try {
        const auto doc = store::extract_office_document(path, extensions[kind], limits);
        size_t total = 0;
        for (const auto& part : doc.parts) {
            FUZZ_CHECK(fuzz::valid_utf8(part.text));
            FUZZ_CHECK(fuzz::valid_utf8(part.location));
            total += part.text.size();
        }
        FUZZ_CHECK(total <= limits.max_text_bytes);
    } catch (const store::DocumentRejected&) {
    }
    return 0;
}
