// The expat side of the document readers: a streaming parser that never resolves an entity.
#include <expat.h>

#include "store/office_reading.h"
#include "core/text.h"

namespace kesmira::store::office {
namespace {

// Expat joins a namespace URI and a local name with this character. U+0001 is not allowed in XML
// 1.0 text, so it cannot be part of either one.
constexpr char NAMESPACE_SEPARATOR = '\x01';

// A name such as "urn:x", the separator, then "p" gives "p"; a name outside any namespace has no
// separator and comes back whole. The result is a view into expat's string, so a handler must copy
// it to keep it past the callback.
std::string_view local_name(const char* name) {
    const std::string_view full(name);
    const auto at = full.rfind(NAMESPACE_SEPARATOR);
    return at == std::string_view::npos ? full : full.substr(at + 1);
}

}  // namespace

Deadline::Deadline(std::chrono::milliseconds limit) : end_(std::chrono::steady_clock::now() + limit), limit_(limit) {}

// Nothing interrupts slow work from outside: a loop has to call this between its steps. The
// message gives whole seconds, so a limit of 1500 ms reads "1 s".
void Deadline::check() const {
    if (std::chrono::steady_clock::now() > end_) {
        throw DocumentRejected(DocumentProblem::TimedOut, "stopped after " + std::to_string(limit_.count() / 1000) + " s");
    }
}

bool TextBudget::append(std::string& out, std::string_view text) {
    // Once a piece has been cut, even a short one that would fit is refused; otherwise the text
    // would go on after a gap.
    if (spent_) return false;
    // A piece that fits exactly leaves 0 bytes but does not mark the budget spent. With 10 bytes
    // left, a 10-byte piece returns true, and only a further non-empty piece counts as truncation.
    if (text.size() <= left_) {
        out.append(text);
        left_ -= text.size();
        return true;
    }
    out += utf8_prefix_bytes(text, static_cast<size_t>(left_));
    left_ = 0;
    spent_ = true;
    return false;
}

const char* plain_attribute(const char** attributes, std::string_view name) {
    // Expat passes name, value, name, value and a closing null, hence the step of two. The whole
    // name is compared, so an attribute with a namespace does not match here.
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        if (std::string_view(attributes[i]) == name) return attributes[i + 1];
    }
    return nullptr;
}

const char* relationship_attribute(const char** attributes, std::string_view name) {
    for (size_t i = 0; attributes[i] != nullptr; i += 2) {
        const std::string_view full(attributes[i]);
        const auto at = full.rfind(NAMESPACE_SEPARATOR);
        // The part after the separator must equal `name` and the part before it is the namespace,
        // so a plain "id" without a namespace is passed over.
        if (at == std::string_view::npos || full.substr(at + 1) != name) continue;
        // Transitional and strict packages name the relationships namespace differently.
        if (full.substr(0, at).ends_with("relationships")) return attributes[i + 1];
    }
    return nullptr;
}

XmlStream::XmlStream(XmlHandler& handler, std::string part_name) : handler_(handler), part_name_(std::move(part_name)) {
    parser_ = XML_ParserCreateNS(nullptr, NAMESPACE_SEPARATOR);
    if (parser_ == nullptr) throw std::bad_alloc();
    // Expat keeps this address and hands it to the static callbacks, so the object must stay in
    // place while the parser lives.
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlStream::on_start, &XmlStream::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlStream::on_text);
    // Office parts never carry a DTD: one that does is refused before anything in it is used,
    // so no entity (internal or external) is ever expanded and nothing outside is loaded.
    XML_SetStartDoctypeDeclHandler(parser_, &XmlStream::on_doctype);
    XML_SetEntityDeclHandler(parser_, &XmlStream::on_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() { XML_ParserFree(parser_); }

// Runs after each handler call. The flag is set before the parser stops, because XML_Parse then
// reports an error and feed needs the flag to tell a wanted stop from damage. Expat may still
// deliver a callback after a stop, such as the end of an empty element; the flag keeps the parser
// from being stopped twice.
void XmlStream::after_call() {
    if (!stopped_ && handler_.done()) {
        stopped_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }
}

void XmlStream::on_start(void* self, const char* name, const char** attributes) {
    auto* stream = static_cast<XmlStream*>(self);
    stream->handler_.start(local_name(name), attributes);
    stream->after_call();
}

void XmlStream::on_end(void* self, const char* name) {
    auto* stream = static_cast<XmlStream*>(self);
    stream->handler_.end(local_name(name));
    stream->after_call();
}

// The text has no terminating zero, and expat may split one run of characters over several calls,
// so a handler has to join the pieces itself.
void XmlStream::on_text(void* self, const char* text, int length) {
    auto* stream = static_cast<XmlStream*>(self);
    stream->handler_.text(std::string_view(text, static_cast<size_t>(length)));
    stream->after_call();
}

void XmlStream::on_doctype(void* self, const char*, const char*, const char*, int) {
    auto* stream = static_cast<XmlStream*>(self);
    stream->declared_ = true;
    XML_StopParser(stream->parser_, XML_FALSE);
}

void XmlStream::on_entity(void* self, const char*, int, const char*, int, const char*, const char*, const char*,
                          const char*) {
    auto* stream = static_cast<XmlStream*>(self);
    stream->declared_ = true;
    XML_StopParser(stream->parser_, XML_FALSE);
}

void XmlStream::feed(std::string_view chunk, bool last) {
    if (stopped_) return;
    if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) return;
    // Tested before the general error, since stopping at a DTD also makes XML_Parse fail. The
    // callbacks only set the flag; the exception is thrown here, once expat has returned.
    if (declared_) {
        throw DocumentRejected(DocumentProblem::EntityDeclared, part_name_ + " declares a DTD");
    }
    // The handler had what it needed, so this is success. Later chunks return at the top of feed,
    // and damage beyond this point is not reported.
    if (stopped_) return;
    throw DocumentRejected(DocumentProblem::Damaged,
                           part_name_ + ": " + XML_ErrorString(XML_GetErrorCode(parser_)) + " at line " +
                               std::to_string(XML_GetCurrentLineNumber(parser_)));
}

}  // namespace kesmira::store::office
