/*
 * Builds a project's glossary from the store and applies it to text. Loading fills the prompt
 * vocabulary and the entries side by side, then makes a corrector only if there are entries;
 * without one, both forms of correct leave text as it was.
 */
#include "pipeline/meeting_glossary.h"

#include <filesystem>

#include "core/logging.h"
#include "store/glossary.h"

namespace kesmira::pipeline {

MeetingGlossary MeetingGlossary::load(const std::string& db_path, const std::string& project) {
    MeetingGlossary glossary;
    // With the error code, exists() reports a failed check as false instead of throwing.
    // ":memory:" names no file, so it skips the check.
    std::error_code ec;
    // No store yet: no glossary either (and none is made by looking).
    if (db_path != ":memory:" && !std::filesystem::exists(db_path, ec)) return glossary;
    try {
        for (auto& term : store::Glossary(db_path).terms_for(project)) {
            // Copied before the next line moves the same string away; swapping the two would leave
            // the vocabulary with moved-from terms.
            glossary.vocabulary_.push_back(term.term);
            glossary.entries_.push_back({std::move(term.term), std::move(term.reading)});
        }
    } catch (const std::exception& e) {
        KLOG_WARNING("MeetingGlossary: the glossary could not be read; transcribing without it: {}", e.what());
        // A fresh object, so a failure partway through the loop leaves no partly filled lists.
        return {};
    }
    if (!glossary.entries_.empty()) {
        glossary.corrector_ = std::make_shared<GlossaryCorrector>(glossary.entries_, JapaneseReader::instance());
        KLOG_INFO("MeetingGlossary: {} glossary terms for project '{}' ({} with a reading to compare)",
                  glossary.entries_.size(), project, glossary.corrector_->comparable_terms());
    }
    return glossary;
}

std::string MeetingGlossary::correct(const std::string& text) const {
    return corrector_ ? corrector_->correct(text) : text;
}

void MeetingGlossary::correct(std::vector<Segment>& segments) const {
    if (!corrector_) return;
    for (auto& segment : segments) segment.text = corrector_->correct(segment.text);
}

void MeetingGlossary::record_uses(const std::string& db_path, const std::string& project, const std::string& text) const {
    // Also true after a failed load, so the store is not opened again then.
    if (entries_.empty()) return;
    try {
        store::Glossary(db_path).record_uses(project, text);
    } catch (const std::exception& e) {
        KLOG_WARNING("MeetingGlossary: the glossary's use counts could not be kept: {}", e.what());
    }
}

}  // namespace kesmira::pipeline
