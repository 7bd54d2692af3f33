// The search-query builder: any search text either finds (ranked search over both FTS5 indexes of
// a real store) or is refused with InvalidSearchQuery; never an SQLite error from a badly built
// MATCH expression.
#include <SQLiteCpp/SQLiteCpp.h>

#include "fuzz_support.h"
#include "store/database_connection.h"
#include "store/meeting_repository.h"

namespace {

kesmira::store::MeetingRepository& repository() {
    static kesmira::store::DatabaseConnection connection(":memory:");
    static kesmira::store::MeetingRepository meetings(connection);
    static const bool filled = [] {
        meetings.init_db();
        kesmira::store::NewMeeting one;
        one.title = "予算会議";
        one.transcript = "来年度の予算について話し合った。budget review, \"quoted\" OR AND NOT near";
        one.project_name = "その他";
        meetings.add(one);
        kesmira::store::NewMeeting two;
        two.title = "Design";
        two.transcript = "スケジュール schedule 設計 design ab";
        meetings.add(two);
        return true;
    }();
    (void)filled;
    return meetings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto& meetings = repository();
    FuzzedDataProvider input(data, size);
    const std::string query = input.ConsumeRandomLengthString(512);
    const std::string related = input.ConsumeRemainingBytesAsString();
    try {
        (void)meetings.search_filtered(std::nullopt, std::nullopt, query);
    } catch (const kesmira::store::InvalidSearchQuery& e) {
        // Refused by the builder for holding no word, never by SQLite for a malformed MATCH.
        FUZZ_CHECK(*e.what() != '\0');
        bool refused_early = false;
        try {
            (void)kesmira::store::search_terms(query);
        } catch (const kesmira::store::InvalidSearchQuery&) {
            refused_early = true;
        }
        FUZZ_CHECK(refused_early);
    }
    // Words from elsewhere (a model's related terms) go through the same builder.
    kesmira::store::RankedSearch request;
    request.related_terms = {related};
    try {
        request.terms = kesmira::store::search_terms(query);
    } catch (const kesmira::store::InvalidSearchQuery&) {
    }
    (void)meetings.search_ranked(request);
    return 0;
}
