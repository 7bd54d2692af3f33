#pragma once
// The user's glossary: the names and words of their company (東和精機 / トウワセイキ), in one list
// for every meeting and one per project. A meeting uses its project's list and the common one.
// Kept in the meetings database. Thread-safe: every call opens its own connection; writes wait
// their turn behind other writers.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "store/database_connection.h"

namespace kesmira::store {

struct GlossaryTerm {
    std::string term;
    std::string reading;  // katakana; empty: the dictionary's reading is used
    std::optional<std::string> project;  // none: the list for every meeting
    std::int64_t uses = 0;  // meetings it was heard in
};

// A term or reading that cannot be kept; what() says why, in English.
class InvalidGlossaryTerm : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// "東和精機（トウワセイキ）、真壁" for a language model's instructions, at most `limit` terms;
// empty without terms.
std::string glossary_listing(const std::vector<GlossaryTerm>& terms, size_t limit = 100);

// The other spellings of the glossary's terms that a search text holds: a term's reading where
// the text holds the term, and the term where it holds the reading (in hiragana, katakana or
// half-width katakana; then the katakana too). A phrase in double quotes is its own spelling only,
// so its terms bring no other. A term without a reading of its own is read by the dictionary.
std::vector<std::string> glossary_spellings(const std::string& text, const std::vector<GlossaryTerm>& terms);

class Glossary {
public:
    static constexpr size_t MAX_TERM_CHARS = 64;

    // db_path: default DEFAULT_DB_PATH.
    explicit Glossary(const std::optional<std::string>& db_path = std::nullopt);

    // Adds the term to the list (a project's, or the common one), or gives a term already there
    // the new reading. The reading may be written in hiragana, katakana or half-width katakana
    // and is kept in katakana. Throws InvalidGlossaryTerm for an empty or overlong term and for a
    // reading that is not kana.
    void add(const std::string& term, const std::string& reading = "", const std::optional<std::string>& project = {});
    // True when the term was in that list.
    bool remove(const std::string& term, const std::optional<std::string>& project = {});
    // Every term of every list: the common list first, then by project, each alphabetically.
    std::vector<GlossaryTerm> list() const;
    // The terms a meeting of the project uses, most useful first: the project's own, then the
    // common list, each by the number of meetings it was heard in, then the newest.
    std::vector<GlossaryTerm> terms_for(const std::string& project) const;
    // Counts a meeting's use of the terms whose written form its text holds.
    void record_uses(const std::string& project, const std::string& text);

    // The terms of every project named and the common ones, once each: what a language model
    // is told to spell as the company does when it answers over those projects' meetings.
    std::vector<GlossaryTerm> terms_for_projects(const std::vector<std::string>& projects) const;

private:
    void init_db();
    mutable DatabaseConnection connection_;
};

}  // namespace kesmira::store
