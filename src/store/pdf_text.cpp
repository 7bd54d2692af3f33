// The poppler side of the document readers: a PDF's text layer, page by page.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "core/logging.h"
#include "core/text.h"
#include "store/office_reading.h"

namespace fs = std::filesystem;

namespace kesmira::store::office {
namespace {

// poppler reports through one process-wide function; its lines go to our log.
void route_poppler_messages() {
    static std::once_flag once;
    std::call_once(once, [] {
        poppler::set_debug_error_function([](const std::string& message, void*) { KLOG_DEBUG("poppler: {}", message); },
                                          nullptr);
    });
}

bool starts_like_pdf(const fs::path& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw DocumentRejected(DocumentProblem::Unreadable, "cannot open the file");
    char head[1024];
    const size_t got = std::fread(head, 1, sizeof head, file.get());
    // Readers accept a little junk before the header; so does this check.
    return std::string_view(head, got).find("%PDF-") != std::string_view::npos;
}

// A page's text as poppler gives it, less what is not text: control characters, and the
// private-use and replacement characters that fonts without a character map turn into.
// `unreadable` counts what was dropped for the second reason.
std::string readable_text(std::string_view utf8, size_t& readable, size_t& unreadable) {
    std::string out;
    for (const char32_t c : utf8_to_code_points(utf8)) {
        const bool control = (c < 0x20 && c != U'\n' && c != U'\t') || (c >= 0x7F && c < 0xA0);
        const bool no_map = c == 0xFFFD || (c >= 0xE000 && c <= 0xF8FF);
        if (no_map) ++unreadable;
        if (control || no_map) {
            if (c == U'\f' || c == U'\r') out += '\n';
            continue;
        }
        if (c != U' ' && c != U'\n' && c != U'\t' && c != U'\u3000') ++readable;
        out += utf8_encode(c);
    }
    return out;
}

}  // namespace

ExtractedDocument read_pdf(const fs::path& path, const DocumentLimits& limits, const Deadline& deadline) {
    route_poppler_messages();
    if (!starts_like_pdf(path)) throw DocumentRejected(DocumentProblem::NotThisFormat, "no PDF header");
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path.string()));
    if (!doc) throw DocumentRejected(DocumentProblem::Damaged, "poppler cannot open it");
    if (doc->is_locked()) throw DocumentRejected(DocumentProblem::Encrypted, "it needs a password to open");
    ExtractedDocument out;
    TextBudget budget(limits.max_text_bytes);
    const int pages = doc->pages();
    size_t unreadable_pages = 0;
    for (int i = 0; i < pages && !budget.spent(); ++i) {
        deadline.check();
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const auto bytes = page->text().to_utf8();
        size_t readable = 0, unreadable = 0;
        const std::string text = readable_text(std::string_view(bytes.data(), bytes.size()), readable, unreadable);
        // A page whose characters mostly have no meaning is garbage, not text.
        if (unreadable > readable) {
            ++unreadable_pages;
            continue;
        }
        if (readable == 0) continue;
        DocumentPart part{std::to_string(i + 1) + "ページ", {}};
        budget.append(part.text, text);
        out.parts.push_back(std::move(part));
    }
    out.truncated = budget.spent();
    if (out.parts.empty()) {
        throw DocumentRejected(DocumentProblem::NoText,
                               std::to_string(pages) + (pages == 1 ? " page" : " pages") +
                                   (unreadable_pages > 0 ? ", text in fonts without a character map" : ", no text layer"));
    }
    return out;
}

}  // namespace kesmira::store::office
