#pragma once
// The glossary a meeting of one project uses: its terms for Whisper's prompt, and the correction
// that writes what sounds like a term as the term. Loaded once when a job starts; a glossary that
// cannot be read is logged and the job goes on without it. Thread-safe after loading.
#include <memory>
#include <string>
#include <vector>

#include "core/glossary_corrector.h"
#include "core/types.h"

namespace kesmira::pipeline {

class MeetingGlossary {
public:
    MeetingGlossary() = default;
    // The project's terms and the common ones, from the meetings database at db_path.
    static MeetingGlossary load(const std::string& db_path, const std::string& project);

    bool empty() const { return vocabulary_.empty(); }
    // Most useful first, for the prompt.
    const std::vector<std::string>& vocabulary() const { return vocabulary_; }
    std::string correct(const std::string& text) const;
    void correct(std::vector<Segment>& segments) const;
    // Counts the meeting's use of each term its text holds (for ranking); never throws.
    void record_uses(const std::string& db_path, const std::string& project, const std::string& text) const;

private:
    std::vector<std::string> vocabulary_;
    std::vector<GlossaryEntry> entries_;
    std::shared_ptr<const GlossaryCorrector> corrector_;
};

}  // namespace kesmira::pipeline
