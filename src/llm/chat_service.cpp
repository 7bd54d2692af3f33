/*
 * Answers a question from stored meetings and documents. The question is analysed into search
 * terms, the history is searched for candidate records, their texts are cut into passages, and the
 * best-scoring passages become the context of the system prompt sent to the language model.
 * Passages, and not whole records, carry the recording time or document place that labels them in
 * the prompt, and the places are listed again under the answer. The preview stops after the record
 * search. Both the analysis and the client creation are replaceable functions, filled with
 * defaults by the constructor.
 */
#include "llm/chat_service.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/config_manager.h"
#include "core/logging.h"
#include "core/search_text.h"
#include "core/speaker_names.h"
#include "core/text.h"
#include "llm/llm_factory.h"
#include "store/glossary.h"
#include "store/document_parts.h"
#include "store/history_manager.h"

namespace kesmira::llm {
namespace {

// The company's spellings of its names, for the answer; empty without a glossary. A glossary that
// cannot be read costs only this.
std::string glossary_instruction(const std::string& db_path, const std::vector<std::string>& projects) {
    try {
        const std::string listed = store::glossary_listing(store::Glossary(db_path).terms_for_projects(projects));
        // An empty listing returns before the heading is written, so the prompt never shows a
        // glossary section without terms.
        if (listed.empty()) return {};
        return "[用語集]\n次の用語は、この表記のとおりに書いてください（括弧内は読み）: " + listed + "\n";
    } catch (const std::exception& e) {
        KLOG_WARNING("ChatService: the glossary cannot be read: {}", e.what());
        return {};
    }
}

std::string or_default(const std::optional<std::string>& value, const char* fallback) {
    // A missing value and an empty one are treated alike.
    return value && !value->empty() ? *value : std::string(fallback);
}

std::string encode(std::u32string_view text) {
    std::string out;
    for (const char32_t c : text) out += utf8_encode(c);
    return out;
}

bool ends_sentence(char32_t c) { return c == U'。' || c == U'！' || c == U'？' || c == U'\n' || c == U'.' || c == U'!' || c == U'?'; }

// Windows of about CHAT_PASSAGE_CHARS code points, cut after a sentence end where one is near, each
// beginning about a fifth of a window before the previous one ended.
template <typename Visit>
void cut_text(const std::string& text, Visit&& visit) {
    // Cutting by code point keeps a multi-byte UTF-8 character from being split between two
    // windows.
    const std::u32string points = utf8_to_code_points(text);
    const size_t size = points.size(), window = CHAT_PASSAGE_CHARS, overlap = CHAT_PASSAGE_CHARS / 5;
    size_t start = 0;
    while (start < size) {
        size_t end = std::min(size, start + window);
        if (end < size) {
            // Only the last fifth of the window is searched, backwards, so a piece stays close to
            // full length. With a window of 100 from 0, `at` runs from 100 down to 81; a mark at
            // index 84 gives end 85, which keeps the mark in this piece. Without a mark the cut
            // falls at the full window.
            for (size_t at = end; at > start + window - overlap; --at) {
                if (ends_sentence(points[at - 1])) {
                    end = at;
                    break;
                }
            }
        }
        const std::string piece(strip(encode(std::u32string_view(points).substr(start, end - start))));
        if (!piece.empty()) visit(piece);
        // Stopping here keeps the overlap from producing one more piece that only repeats the
        // tail.
        if (end >= size) break;
        // Steps back by the overlap, but never to `start` or before it, or the loop would not
        // advance. With end 85 and an overlap of 20 the next window would begin at 65.
        size_t next = end - std::min(overlap, end - start - 1);
        // Moves the beginning to just after the first sentence end in the overlap. If the only
        // mark there is the one closing this piece, the next piece begins at `end` and repeats
        // nothing; no text is lost either way.
        for (size_t at = next; at < end; ++at) {
            if (ends_sentence(points[at])) {
                next = at + 1;
                break;
            }
        }
        start = std::max(next, start + 1);
    }
}

// A meeting's transcript in runs of whole segments; each run repeats the previous run's last segment.
template <typename Visit>
bool cut_segments(const std::string& json, const SpeakerNames& names, Visit&& visit) {
    // A false result comes only before the first visit, so the caller can fall back to the plain
    // transcript without getting passages twice. Segments that are all blank still return true,
    // with nothing visited.
    std::vector<Segment> segments;
    try {
        segments = store::segments_from_json(json);
    } catch (const std::exception&) {
        return false;
    }
    if (segments.empty()) return false;
    size_t i = 0;
    while (i < segments.size()) {
        std::string text;
        size_t length = 0, j = i;
        // Starts unset for each run, so every passage names its first known speaker again and can
        // be understood without the one before it.
        std::optional<int> speaker;
        // The first segment is taken whatever its length, since segments are never split. The
        // length is tested before adding, so a run can exceed the limit by part of its last
        // segment.
        while (j < segments.size() && (j == i || length < CHAT_PASSAGE_CHARS)) {
            std::string piece(strip(segments[j].text));
            // Who speaks, said where the speaker changes, by the name the user gave.
            if (!piece.empty() && segments[j].speaker && segments[j].speaker != speaker) {
                speaker = segments[j].speaker;
                piece = speaker_label(*speaker, names) + ": " + piece;
            }
            if (!piece.empty()) text += (text.empty() ? "" : " ") + piece;
            length += utf8_length(piece);
            ++j;
        }
        if (!text.empty()) visit(text, segments[i].start);
        if (j >= segments.size()) break;
        // A run of segments 0 to 3 ends with j = 4, and the next begins at 3. A run of a single
        // segment must move on to j, as stepping back would repeat it forever.
        i = j - i > 1 ? j - 1 : j;
    }
    return true;
}

// Calls visit(text, start_s, from_minutes, location) for each passage.
template <typename Visit>
void visit_passages(const store::MeetingRecord& record, Visit&& visit) {
    static const std::string no_location;
    // Minutes do not replace the transcript: a record with both yields passages from both, the
    // minutes first.
    if (record.minutes && !strip(*record.minutes).empty()) {
        cut_text(*record.minutes, [&](const std::string& piece) { visit(piece, std::nullopt, true, no_location); });
    }
    const std::string transcript = record.transcript.value_or("");
    // A record without a source type counts as a meeting.
    const bool meeting = record.source_type.value_or("meeting") == "meeting";
    // Segments are preferred because they give each passage a start time. The plain transcript is
    // cut only when they are missing, unreadable or empty.
    if (meeting && record.transcript_segments &&
        cut_segments(*record.transcript_segments, speaker_names_from_json(record.speaker_names),
                     [&](const std::string& piece, double start_s) {
            visit(piece, std::optional<double>(start_s), false, no_location);
        })) {
        return;
    }
    if (meeting) {
        cut_text(transcript, [&](const std::string& piece) { visit(piece, std::nullopt, false, no_location); });
        return;
    }
    // A document's pages, sheets and slides are cut one by one, so each passage has one place.
    for (const auto& part : store::split_document_text(transcript)) {
        cut_text(part.text, [&](const std::string& piece) { visit(piece, std::nullopt, false, part.location); });
    }
}

std::string clock_text(double seconds) {
    // Fractions are dropped and negative times become zero: 75.9 gives "01:15", and 3725 gives
    // "1:02:05".
    const auto total = static_cast<long long>(std::max(0.0, seconds));
    char text[32];
    if (total >= 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    } else {
        std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
    }
    return text;
}

// The names the user gave to the meeting's speakers, so the model can tell who "話者 1" is.
std::string speakers_line(const store::MeetingRecord& record) {
    const auto names = speaker_names_from_json(record.speaker_names);
    // Without names the whole line is left out, and since the line brings its own line break, no
    // blank line remains in the block.
    if (names.empty()) return "";
    std::string line = "- Speakers: ";
    bool first = true;
    for (const auto& [speaker, name] : names) {
        line += (first ? "" : ", ") + name + " (" + speaker_label(speaker) + ")";
        first = false;
    }
    return line + "\n";
}

}  // namespace

std::vector<Passage> cut_passages(const store::MeetingRecord& record) {
    std::vector<Passage> passages;
    // Uses the same cutting as the ranking in best_passages, but keeps every passage, in text
    // order and with a score of 0.0.
    visit_passages(record, [&](const std::string& text, std::optional<double> start_s, bool from_minutes,
                               const std::string& location) {
        passages.push_back(Passage{record, text, start_s, from_minutes, 0.0, location});
    });
    return passages;
}

ChatService::ChatService(ConfigManager& config, store::HistoryManager& history)
    : ChatService(config, history, Options{}) {}

ChatService::ChatService(ConfigManager& config, store::HistoryManager& history, Options options)
    : config_(config), history_(history), analyze_(std::move(options.analyze)), make_client_(std::move(options.make_client)) {
    if (!analyze_) {
        // The default captures a pointer to the configuration, which must therefore outlive every
        // call of the function. The client default below does the same.
        analyze_ = [config = &config_](const std::string& text, const std::vector<std::string>& projects,
                                       const std::vector<std::string>& categories, const std::string& provider,
                                       const std::string& model) {
            QueryAnalyzer::Options analyzer_options{.config = config, .provider = provider};
            // An empty model name leaves the analyzer's own default in place.
            if (!model.empty()) analyzer_options.model = model;
            return QueryAnalyzer(projects, categories, std::move(analyzer_options)).analyze(text);
        };
    }
    if (!make_client_) make_client_ = [config = &config_](const std::string& provider) { return get_llm_client(*config, provider); };
}

std::string ChatService::context_block(const store::MeetingRecord& record) {
    // Unlike the passages, this form uses one text only: the minutes if there are any, otherwise
    // the transcript.
    std::string content = record.minutes && !record.minutes->empty() ? *record.minutes : record.transcript.value_or("");
    if (record.source_type.value_or("meeting") != "meeting") {
        // The place lines are for passages; a whole document's beginning reads without them.
        std::string joined;
        for (const auto& part : store::split_document_text(content)) joined += (joined.empty() ? "" : "\n\n") + part.text;
        content = std::move(joined);
    }
    // No start time, minutes flag or place is set, so the block built from this passage carries no
    // label, even when its text comes from the minutes.
    Passage passage{record, utf8_prefix(content, CHAT_CONTENT_CHARS), std::nullopt, false, 0.0, {}};
    return context_block(passage);
}

std::string ChatService::context_block(const Passage& passage) {
    const auto& record = passage.record;
    const bool meeting = record.source_type.value_or("meeting") == "meeting";
    std::string label;
    // At most one label is written, in the order minutes, recording time, document place. A start
    // of 75 seconds gives "[録音 01:15〜] ".
    if (passage.from_minutes) {
        label = "[議事録] ";
    } else if (passage.start_s) {
        label = "[録音 " + clock_text(*passage.start_s) + "〜] ";
    } else if (!passage.location.empty()) {
        label = "[" + passage.location + "] ";
    }
    // The closing "..." is added to every block, also when the text is complete.
    return std::string("### ") + (meeting ? "Meeting" : "Document") + ": " + or_default(record.title, "名称未設定のアイテム") +
           " (" + (record.timestamp.empty() ? std::string("不明な日時") : record.timestamp) + ")\n" +
           "- Project: " + or_default(record.project_name, "その他") + "\n" +
           "- Tags: " + or_default(record.category, "未分類") + "\n" + speakers_line(record) +
           "Content: " + label + passage.text + "...";
}

namespace {
std::string prompt_around(const std::string& context) {
    return "あなたは、過去の会議履歴にアクセスできる専門アシスタントです。\n"
           "以下のコンテキスト情報を参考にして、日本語で詳しく回答してください。\n"
           "[Context Info]\n" +
           context + "\n";
}
}  // namespace

std::string ChatService::system_prompt(const std::vector<store::MeetingRecord>& records) {
    std::string context;
    for (const auto& record : records) context += (context.empty() ? "" : "\n\n---\n\n") + context_block(record);
    // An empty list puts the fixed no-context text where the blocks would stand, so the context
    // section is never blank.
    return prompt_around(records.empty() ? std::string(NO_CONTEXT_TEXT) : context);
}

std::string ChatService::system_prompt(const std::vector<Passage>& passages) {
    std::string context;
    for (const auto& passage : passages) context += (context.empty() ? "" : "\n\n---\n\n") + context_block(passage);
    return prompt_around(passages.empty() ? std::string(NO_CONTEXT_TEXT) : context);
}

std::string ChatService::with_sources(const std::string& answer, const std::vector<store::MeetingRecord>& records,
                                      const std::vector<std::vector<std::string>>& locations) {
    if (records.empty()) return answer;
    std::string text = answer + "\n\n---\n**🔍 引用元:**\n";
    for (size_t i = 0; i < records.size(); ++i) {
        std::string places;
        // `locations` is matched to `records` by index and may be shorter; records past its end
        // are listed without places. Places A and B appear as "title（A、B） (timestamp)".
        if (i < locations.size()) {
            for (const auto& place : locations[i]) places += (places.empty() ? "" : "、") + place;
        }
        text += (i == 0 ? "" : "\n") + std::string("- ") + records[i].title.value_or("") +
                (places.empty() ? "" : "（" + places + "）") + " (" + records[i].timestamp + ")";
    }
    return text;
}

ChatService::Retrieval ChatService::retrieve(const std::string& text, const std::vector<std::string>& chosen_projects,
                                             const std::string& provider, const std::string& model, int limit) {
    // The analysis receives the projects and categories now in the history. What it picks from
    // them goes into the preferred fields of the request, apart from the projects the user chose.
    const auto analysis = analyze_(text, history_.get_projects(), history_.get_categories(), provider, model);
    store::RankedSearch request;
    request.projects = chosen_projects;
    request.preferred_projects = analysis.projects;
    request.preferred_categories = analysis.categories;
    request.limit = limit;
    // Skips blank words and exact repeats, as a term listed twice would be scored twice in
    // best_passages.
    auto add_to = [](std::vector<std::string>& list, const std::string& word) {
        if (!strip(word).empty() && std::find(list.begin(), list.end(), word) == list.end()) list.push_back(word);
    };
    // The question's own words always count in full, whatever the analysis made of them.
    try {
        // A question that is not a valid search query leaves the terms empty at this point; the
        // keywords from the analysis can still fill them.
        request.terms = store::search_terms(text);
    } catch (const store::InvalidSearchQuery&) {
    }
    // The first `own_keywords` entries are the question's own and the rest are related words. For
    // keywords a, b, c with one own, a joins the terms while b and c become related, unless they
    // are terms already. The minimum guards against a count larger than the list.
    const size_t own = std::min(analysis.own_keywords, analysis.keywords.size());
    for (size_t i = 0; i < analysis.keywords.size(); ++i) {
        if (i < own) {
            add_to(request.terms, analysis.keywords[i]);
        } else if (std::find(request.terms.begin(), request.terms.end(), analysis.keywords[i]) == request.terms.end()) {
            add_to(request.related_terms, analysis.keywords[i]);
        }
    }
    Retrieval retrieval;
    // With no word to look for, the search is skipped, even if the analysis found preferred
    // projects or categories.
    if (request.terms.empty() && request.related_terms.empty()) return retrieval;
    retrieval.records = history_.search_ranked(request);
    retrieval.terms = request.terms;
    retrieval.related = request.related_terms;
    return retrieval;
}

namespace {

// Picks the passages that best answer: each term found counts by how rare it is among the
// candidates' passages and, with diminishing weight, by how often it occurs; the question's own
// words count more than related ones, and a more relevant record gives a small lead.
std::vector<Passage> best_passages(const std::vector<store::MeetingRecord>& records, const std::vector<std::string>& terms,
                                   const std::vector<std::string>& related) {
    // `passages_with` is filled while the passages are visited and read only afterwards, because
    // rarity depends on the totals over all candidates. Scoring must therefore stay in a second
    // pass.
    struct Term {
        TermSpellings spellings;
        double weight;
        size_t passages_with = 0;
    };
    std::vector<Term> folded_terms;
    // A quoted phrase counts in its own spelling only, as the search found it.
    auto spellings_of = [](const std::string& term) {
        // The size test keeps a lone quotation mark from being taken as both the opening and the
        // closing one.
        const bool phrase = term.size() >= 2 && term.front() == '"' && term.back() == '"';
        auto spellings = term_spellings(phrase ? term.substr(1, term.size() - 2) : term);
        if (phrase) spellings.variants.clear();
        return spellings;
    };
    for (const auto& term : terms) folded_terms.push_back({spellings_of(term), 1.0});
    for (const auto& term : related) folded_terms.push_back({spellings_of(term), 0.3});

    // `counts` runs parallel to `folded_terms`, with a zero for each term the passage lacks.
    struct Candidate {
        Passage passage;
        std::vector<double> counts;
        size_t record_rank;
    };
    std::vector<Candidate> candidates;
    size_t total = 0;
    for (size_t rank = 0; rank < records.size(); ++rank) {
        visit_passages(records[rank], [&](const std::string& text, std::optional<double> start_s, bool from_minutes,
                                          const std::string& location) {
            const SpellingText prepared = spelling_text(text);
            std::vector<double> counts;
            bool any = false;
            for (auto& term : folded_terms) {
                // Another spelling of the word counts, a little less than the question's own.
                const auto found = count_spellings(prepared, term.spellings);
                // Variants count only when the exact spelling is absent: 2 exact and 5 variants
                // give 2, while 0 exact and 2 variants give 1.4.
                counts.push_back(found.exact > 0 ? static_cast<double>(found.exact)
                                                 : 0.7 * static_cast<double>(found.variants));
                if (counts.back() > 0) {
                    ++term.passages_with;
                    any = true;
                }
            }
            // Passages without any term are counted too, because rarity compares a term's passages
            // with all those visited.
            ++total;
            if (any)
                candidates.push_back(
                    {Passage{records[rank], text, start_s, from_minutes, 0.0, location}, std::move(counts), rank});
        });
    }
    for (auto& candidate : candidates) {
        double score = 0.0;
        for (size_t t = 0; t < folded_terms.size(); ++t) {
            // Skipping zeros avoids the logarithm of zero. It also avoids dividing by zero below,
            // since a counted term has been found in at least one passage.
            if (candidate.counts[t] == 0) continue;
            // Of 100 passages, a term found in one weighs ln(101), about 4.6, and a term found in
            // 50 weighs ln(3), about 1.1.
            const double rarity = std::log(1.0 + static_cast<double>(total) / static_cast<double>(folded_terms[t].passages_with));
            // One occurrence gives a factor of 1, three give about 2.1, and a single variant,
            // counted as 0.7, gives about 0.64.
            score += folded_terms[t].weight * rarity * (1.0 + std::log(static_cast<double>(candidate.counts[t])));
        }
        // The first record's passages gain 20 percent, the second's 10 and the fourth's 5, so rank
        // decides mainly between close scores.
        candidate.passage.score = score * (1.0 + 0.2 / static_cast<double>(1 + candidate.record_rank));
    }
    // A stable sort keeps equal scores in record order and, within a record, in text order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.passage.score > b.passage.score; });
    std::vector<Passage> chosen;
    std::map<std::int64_t, int> per_record;
    for (auto& candidate : candidates) {
        if (chosen.size() == CHAT_CONTEXT_PASSAGES) break;
        // The old count is compared, so three passages of a record pass and its fourth is skipped.
        // The id is read here, before the passage is moved from.
        if (per_record[candidate.passage.record.id]++ >= 3) continue;  // room for other records
        chosen.push_back(std::move(candidate.passage));
    }
    // Records found through their project or category alone show their beginning.
    if (chosen.empty()) {
        for (const auto& record : records) {
            if (chosen.size() == static_cast<size_t>(CHAT_CONTEXT_RECORDS)) break;
            // Takes one passage per record, in search order. Records without text yield none and
            // do not use up a place.
            auto passages = cut_passages(record);
            if (!passages.empty()) chosen.push_back(std::move(passages.front()));
        }
    }
    return chosen;
}

}  // namespace

ChatAnswer ChatService::answer(const std::string& question, const std::vector<std::string>& projects,
                               const std::string& model_name, const BaseLLMClient::TextSink& on_text) {
    return answer(question, projects, config_.get_active_provider(), model_name, on_text);
}

ChatAnswer ChatService::answer(const std::string& question, const std::vector<std::string>& projects,
                               const std::string& provider, const std::string& model_name,
                               const BaseLLMClient::TextSink& on_text) {
    try {
        ChatAnswer result;
        // The whole path runs inside the try, so a failure in the search, the client creation or
        // the model call is logged once and then thrown on to the caller.
        const auto retrieval = retrieve(question, projects, provider, model_name, CHAT_CANDIDATE_RECORDS);
        result.passages = best_passages(retrieval.records, retrieval.terms, retrieval.related);
        for (const auto& passage : result.passages) {
            const auto listed = std::find_if(result.sources.begin(), result.sources.end(),
                                             [&](const auto& r) { return r.id == passage.record.id; });
            // Taken before push_back, which can invalidate the iterator. For a record not yet
            // listed it equals the old size, which is the index of the entries about to be added.
            const auto index = static_cast<size_t>(listed - result.sources.begin());
            if (listed == result.sources.end()) {
                result.sources.push_back(passage.record);
                // `source_locations` must grow together with `sources`, because with_sources pairs
                // them by index. Sources thus stand in the order of their best passage.
                result.source_locations.emplace_back();
            }
            auto& places = result.source_locations[index];
            if (!passage.location.empty() && std::find(places.begin(), places.end(), passage.location) == places.end()) {
                places.push_back(passage.location);
            }
        }
        if (result.passages.empty()) {
            // Nothing to answer from: said plainly, and no model is asked to make something up.
            result.reply = NO_CONTEXT_TEXT;
            if (on_text) on_text(result.reply);
            result.answer = result.reply;
            return result;
        }
        // The client is made only once there are passages to answer from.
        const auto client = make_client_(provider);
        std::vector<std::string> projects_heard;
        for (const auto& record : result.sources) {
            // Records without a project look up the glossary under "その他", the same name their
            // context block shows.
            const std::string project = record.project_name.value_or("その他");
            if (std::find(projects_heard.begin(), projects_heard.end(), project) == projects_heard.end()) {
                projects_heard.push_back(project);
            }
        }
        const std::vector<Message> messages = {Message{"system", system_prompt(result.passages) +
                                                                     glossary_instruction(history_.db_path(), projects_heard),
                                                       {}},
                                               Message{"user", question, {}}};
        // The sink receives only the model's reply. The source list is added afterwards to
        // `answer`, so a caller that streams must show the sources itself.
        result.reply = on_text ? client->chat_streamed(model_name, messages, on_text) : client->chat(model_name, messages);
        result.answer = with_sources(result.reply, result.sources, result.source_locations);
        return result;
    } catch (const std::exception& e) {
        KLOG_ERROR("RAG Chat error: {}", e.what());
        throw;
    }
}

std::vector<store::MeetingRecord> ChatService::preview(const std::string& text, const std::string& provider,
                                                       const std::string& model_name) {
    const std::string trimmed(strip(text));
    // Blank input returns before the analysis or the search is run.
    if (trimmed.empty()) return {};
    const std::string chosen_provider = provider.empty() ? config_.get_active_provider() : provider;
    // The last model is looked up for the provider chosen above, so the two fit together. If none
    // is stored, the empty name makes the default analysis use its own model.
    const std::string model = model_name.empty() ? config_.get_last_model(chosen_provider).value_or("") : model_name;
    // No projects are passed as chosen. Errors are neither caught nor logged here, unlike in
    // answer.
    auto records = retrieve(trimmed, {}, chosen_provider, model, CHAT_PREVIEW_RECORDS).records;
    return records;
}

}  // namespace kesmira::llm
