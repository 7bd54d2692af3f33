// The glossary as kept in the meetings database.
#include <gtest/gtest.h>

#include "store/glossary.h"
#include "store/history_manager.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::store;

// The table pairs each term with a reading as typed and the reading expected back. Hiragana and
// half-width katakana both come back as full-width katakana, and an empty reading is allowed and
// stays empty. A reading in Latin letters, a term of blanks alone and a term of 195 letters are
// refused.
TEST(GlossaryStore, ReadingsAreKeptInKatakanaAndWhatCannotBeATermIsRefused) {
    test::TempDir dir;
    Glossary glossary((dir / "history.db").string());
    struct Case {
        std::string term, reading;
        std::optional<std::string> kept;  // the reading kept; none: refused
    } cases[] = {
        {"東和精機", "とうわせいき", "トウワセイキ"},
        {"真壁", "ﾏｶﾍﾞ", "マカベ"},
        {"ミライノート", "", ""},
        {"芹沢部長", "serizawa", std::nullopt},
        {"  ", "", std::nullopt},
        {std::string(65 * 3, 'a'), "", std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.kept) {
            // A refusal has to be this exception type; another type thrown by add would fail the
            // test too.
            EXPECT_THROW(glossary.add(c.term, c.reading), InvalidGlossaryTerm) << c.term;
            continue;
        }
        glossary.add(c.term, c.reading);
    }
    const auto listed = glossary.list();
    // Six cases less three refusals: a refused add must leave no entry behind.
    ASSERT_EQ(listed.size(), 3u);
    for (const auto& c : cases) {
        if (!c.kept) continue;
        const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& t) { return t.term == c.term; });
        // ASSERT and not EXPECT, because the next checks dereference the iterator. Finding by term
        // keeps the test free of the order in which list returns entries.
        ASSERT_NE(found, listed.end()) << c.term;
        EXPECT_EQ(found->reading, *c.kept) << c.term;
        EXPECT_FALSE(found->project.has_value());
    }
}

TEST(GlossaryStore, AMeetingUsesItsProjectsTermsFirstThenTheCommonOnesByUse) {
    test::TempDir dir;
    const std::string db = (dir / "history.db").string();
    Glossary glossary(db);
    glossary.add("東和精機");
    glossary.add("サクラダ物流");
    glossary.add("ルミナス計画", "", std::string("開発"));
    glossary.add("別案件", "", std::string("営業"));
    // The same term in two lists stays two entries; adding again gives a new reading.
    glossary.add("東和精機", "", std::string("開発"));
    glossary.add("東和精機", "トウワセイキ");
    // Both texts name サクラダ物流 and neither names 東和精機. That is what puts サクラダ物流 first among the
    // common terms below, although it was added second.
    glossary.record_uses("開発", "サクラダ物流の便で送ります。");
    glossary.record_uses("開発", "サクラダ物流に確認。");

    std::vector<std::string> order;
    // A new Glossary on the same path reads what was stored, not something held by the first
    // object. The "@project" suffix tells the two 東和精機 entries apart.
    for (const auto& term : Glossary(db).terms_for("開発")) order.push_back(term.term + (term.project ? "@" + *term.project : ""));
    EXPECT_EQ(order, (std::vector<std::string>{"東和精機@開発", "ルミナス計画@開発", "サクラダ物流", "東和精機"}));
    EXPECT_EQ(Glossary(db).terms_for("営業").front().term, "別案件");

    EXPECT_TRUE(glossary.remove("東和精機", std::string("開発")));
    // The second removal finds nothing and says so by returning false. The common 東和精機 does not
    // count as a match, since the project is part of what identifies an entry.
    EXPECT_FALSE(glossary.remove("東和精機", std::string("開発")));
    // Two common terms, two for 開発 and one for 営業 make five entries; one was removed. Had the
    // repeated add of 東和精機 made a new entry, there would be five here.
    EXPECT_EQ(Glossary(db).list().size(), 4u);
}

TEST(GlossaryStore, ASearchFindsATermByItsReadingAndTheReadingByTheTermTypedSpellingFirst) {
    test::TempDir dir;
    const std::string db = (dir / "history.db").string();
    HistoryManager history(db);
    const auto written = history.add_meeting({.title = "商談", .transcript = "東和精機の見積もりを確認した。"});
    const auto heard = history.add_meeting({.title = "電話", .transcript = "トウワセイキから電話があった。"});
    history.add_meeting({.title = "雑談", .transcript = "天気の話。"});
    // The term comes after the meetings, so a search must link the two spellings for meetings
    // stored before the glossary knew them.
    Glossary(db).add("東和精機", "とうわせいき");

    const auto ids = [&](const std::string& query) {
        std::vector<std::int64_t> found;
        for (const auto& record : history.get_meetings_filtered({}, {}, query)) found.push_back(record.id);
        return found;
    };
    EXPECT_EQ(ids("東和精機"), (std::vector<std::int64_t>{written, heard}));
    // The same two meetings in the opposite order: the rank follows the spelling typed, not the id
    // or the order of adding.
    EXPECT_EQ(ids("トウワセイキ"), (std::vector<std::int64_t>{heard, written}));
    // The reading in hiragana finds both spellings (neither is what was typed).
    auto both = ids("とうわせいき の件");
    // Sorting by id drops the rank, which this query leaves open. The expected list relies on the
    // meeting added first having the smaller id.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::int64_t>{written, heard}));
    // A quoted phrase stays its own spelling.
    EXPECT_EQ(ids("\"東和精機\""), (std::vector<std::int64_t>{written}));
}
