/*
 * Turns a transcript into minutes through a provider's client and records the outcome with the
 * meeting. generate_minutes_sync drives the work: it builds the client, adds stored frames and
 * glossary terms, then sends the text straight to the model, through map_reduce, or through
 * templated, which ends in fill_template. Title and minutes are written only after a non-blank
 * result. Failures around frames, glossary, title and the final save are logged and the run goes
 * on, while a failure of the main generation is rethrown with a message for the user. The
 * functions at the end keep the template choices in the settings.
 */
#include "llm/minutes_service.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <chrono>
#include <stdexcept>

#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/local_time.h"
#include "core/logging.h"
#include "core/text.h"
#include "llm/llm_factory.h"
#include "store/glossary.h"
#include "store/history_manager.h"

namespace kesmira::llm {
namespace {

// Works on the exception's text alone, so a client has to leave the status number or the phrase in
// its message to be recognised. The phrase is compared case-folded: "High Demand" matches too.
bool is_overloaded(const std::string& message) {
    return message.find("503") != std::string::npos || fold_case(message).find("high demand") != std::string::npos;
}

}  // namespace

// Counts code points, not bytes: 50 Japanese characters pass although they take about 150 bytes,
// and 49 characters padded with blanks do not.
bool long_enough_for_minutes(const std::string& transcript) {
    return utf8_length(strip(transcript)) >= MIN_MINUTES_TRANSCRIPT_CHARS;
}

// Cuts by code point so that no multi-byte character is split between sections. With the defaults,
// 10,000 characters give the windows 0-4000, 3800-7800 and 7600-10000.
std::vector<std::string> _chunk_text(const std::string& text, size_t chunk_size, size_t overlap) {
    const std::u32string points = utf8_to_code_points(text);
    if (points.size() <= chunk_size) return {text};
    // An overlap as large as the chunk would make the step zero, and a larger one would wrap
    // around as an unsigned value. A step of at least 1 keeps the loop advancing.
    const size_t step = chunk_size > overlap ? chunk_size - overlap : 1;
    std::vector<std::string> chunks;
    for (size_t start = 0; start < points.size(); start += step) {
        std::string chunk;
        for (size_t i = start; i < std::min(points.size(), start + chunk_size); ++i) chunk += utf8_encode(points[i]);
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::string fill_template(BaseLLMClient& client, const std::string& model_name, const std::string& material,
                          const VisualContexts& visual_contexts, const MinutesTemplate& minutes_template) {
    // The same schema text goes with both requests, and read_structured_answer checks the answers
    // against the same template.
    const std::string schema = answer_schema(minutes_template).dump();
    std::vector<Message> messages = {
        Message{"user", structured_minutes_prompt(minutes_template) + "\n--- 文字起こし ---\n" + material,
                encode_images(visual_contexts)}};
    std::string answer = client.generate_structured(model_name, messages, schema);
    // An answer that fits renders to a document with headings even when its sections are all
    // empty, so the caller's blank check does not reject it.
    if (auto filled = read_structured_answer(minutes_template, answer)) return render_minutes_markdown(minutes_template, *filled);
    KLOG_WARNING("MinutesService: The answer does not fit the template {} ({} bytes); asking once more",
                 minutes_template.name, answer.size());
    // The rejected answer goes back as the assistant's turn, so the correction that follows has
    // something to refer to. The images stay attached to the first message and are not repeated.
    messages.push_back(Message{"assistant", answer, {}});
    messages.push_back(Message{"user",
                               "この回答は指定のJSON形式に合っていません。説明を付けず、指定のJSON Schemaに従うJSONオブジェクトだけで"
                               "もう一度答えてください。",
                               {}});
    const std::string second = client.generate_structured(model_name, messages, schema);
    if (auto filled = read_structured_answer(minutes_template, second)) return render_minutes_markdown(minutes_template, *filled);
    KLOG_WARNING("MinutesService: The second answer does not fit the template {} either; keeping it unstructured",
                 minutes_template.name);
    // The second answer is preferred. If it is blank, the first one is kept, so text the model did
    // give is not lost.
    const std::string& kept = strip(second).empty() ? answer : second;
    // The blank string is the signal that generate_minutes_sync turns into an error. Rendering
    // here would hide it behind a document of empty sections.
    if (strip(kept).empty()) return {};
    return render_unstructured_minutes(minutes_template, kept);
}

MinutesService::MinutesService(ConfigManager& config) : MinutesService(config, Options{}) {}

MinutesService::MinutesService(ConfigManager& config, Options options)
    : config_(config),
      history_(options.history),
      events_(options.events != nullptr ? options.events : &event_bus()),
      make_client_(std::move(options.make_client)) {
    if (!make_client_) {
        // No temperature of its own: the clients' default (0.7).
        make_client_ = [config = &config_](const std::string& provider) { return client_from_settings(*config, provider); };
    }
}

void MinutesService::publish_status(const std::string& text) { events_->publish_status(text); }

std::string MinutesService::generate_minutes_sync(const std::string& transcript, const std::string& provider,
                                                  const std::string& model_name,
                                                  std::optional<std::int64_t> meeting_id,
                                                  const std::optional<MinutesTemplate>& minutes_template) {
    // Only emptiness is checked. The 50-character minimum of long_enough_for_minutes is not
    // applied here.
    if (transcript.empty() || model_name.empty()) throw std::invalid_argument("Transcript and model name are required.");
    // Built outside the try block below, so an unknown provider or a missing key reaches the
    // caller with its own exception type and text.
    const auto client = make_client_(provider);
    const bool has_meeting = meeting_id && *meeting_id != 0;
    // Null when there is no meeting, so every use of history below has to stay behind has_meeting.
    store::HistoryManager* history = has_meeting ? (history_ != nullptr ? history_ : &store::history_mgr()) : nullptr;

    VisualContexts visual_contexts;
    if (has_meeting) {
        try {
            // Frames are collected in a local list and handed over only once the loop has
            // finished, so a failure midway sends no partial set to the model.
            std::vector<VisualContext> frames;
            for (const auto& record : history->get_visual_context(*meeting_id)) {
                frames.push_back(VisualContext{record.image_path, record.timestamp, record.description});
            }
            KLOG_INFO("Retrieved {} visual contexts for meeting {}", frames.size(), *meeting_id);
            visual_contexts = std::move(frames);
        } catch (const std::exception& e) {
            KLOG_WARNING("Failed to fetch visual contexts: {}", e.what());
        }
    }

    // The company's spellings of its names lead the text the model reads.
    std::string with_glossary = transcript;
    if (has_meeting) {
        try {
            const auto meeting = history->get_meeting(*meeting_id);
            // A meeting that is not found and one without a project name both use the terms of
            // "その他".
            const std::string project = meeting ? meeting->project_name.value_or("その他") : std::string("その他");
            const std::string listed =
                store::glossary_listing(store::Glossary(history->db_path()).terms_for_projects({project}));
            if (!listed.empty()) {
                with_glossary = "[用語集] 次の用語は、この表記のとおりに書いてください（括弧内は読み）: " + listed +
                                "\n[文字起こし]\n" + transcript;
            }
        } catch (const std::exception& e) {
            KLOG_WARNING("MinutesService: the glossary cannot be read; the minutes go on without it: {}", e.what());
        }
    }

    std::string minutes;
    try {
        // Measured without the glossary prefix, while templated measures the text it is given,
        // prefix included. A 3,950-character transcript behind a 100-character prefix is sent
        // directly here, but with a template it counts as 4,050 and is summarised in sections.
        const size_t length = utf8_length(transcript);
        if (minutes_template) {
            minutes = templated(with_glossary, *client, model_name, visual_contexts, *minutes_template);
        } else if (length < CHUNK_SIZE) {
            KLOG_INFO("Using direct generation for transcript length {}", length);
            minutes = client->generate_minutes(with_glossary, model_name, visual_contexts);
        } else {
            KLOG_INFO("Using Map-Reduce for transcript length {}", length);
            minutes = map_reduce(with_glossary, *client, model_name, visual_contexts);
        }
        // An empty answer is no minutes: the stored ones stay, and the caller hears of it.
        if (strip(minutes).empty()) throw std::runtime_error("the model returned an empty answer; the stored minutes are unchanged");
        // The title is made from the finished minutes, not the transcript. The inner try keeps a
        // title failure away from the outer handler, which would discard minutes that are already
        // complete.
        if (has_meeting) {
            try {
                publish_status("🧠 タイトルを構成中...");
                // A title is one line of plain text: a model's control characters are not kept.
                std::string title = without_control_chars(client->generate_title(minutes, model_name));
                // Breaks and tabs become spaces before the trim, so those at the ends vanish as
                // well: "\nWeekly\tsync " becomes "Weekly sync".
                std::replace(title.begin(), title.end(), '\n', ' ');
                std::replace(title.begin(), title.end(), '\t', ' ');
                title = std::string(strip(title));
                if (!title.empty()) {
                    const std::string final_title =
                        title + " (" + format_local_time(std::chrono::system_clock::now(), "%Y-%m-%d %H:%M:%S") + ")";
                    history->update_meeting(*meeting_id, {{"title", final_title}});
                    KLOG_INFO("MinutesService: Updated title for meeting {} -> {}", *meeting_id, final_title);
                }
            } catch (const std::exception& e) {
                KLOG_WARNING("MinutesService: Title generation failed: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("LLM generation failed: {}", e.what());
        // The blank-answer error thrown above passes through here too and reaches the caller
        // behind the "Minutes generation failed: " prefix.
        if (is_overloaded(e.what())) {
            throw std::runtime_error(
                "現在AIモデルが非常に混雑しています（503 UNAVAILABLE）。\n"
                "一時的な混雑のため、数分待ってから再試行してください。\n"
                "お急ぎの場合は、設定画面からローカルモデル（Local Smart）への切り替えも検討してください。");
        }
        throw std::runtime_error(std::string("Minutes generation failed: ") + e.what());
    }

    if (has_meeting) {
        // A failed save is logged and the minutes are still returned, so the caller keeps the text
        // even when the meeting does not.
        try {
            history->update_minutes(*meeting_id, minutes, model_name);
        } catch (const std::exception& e) {
            KLOG_ERROR("Failed to update history with minutes: {}", e.what());
        }
    }
    // Reached only after a successful generation, with or without a meeting, so a model that
    // failed does not become the remembered one.
    config_.set_last_model(model_name);
    return minutes;
}

std::string MinutesService::templated(const std::string& transcript, BaseLLMClient& client,
                                      const std::string& model_name, const VisualContexts& visual_contexts,
                                      const MinutesTemplate& minutes_template) {
    const size_t length = utf8_length(transcript);
    std::string material = transcript;
    // Exactly 4,000 characters already take this path, although _chunk_text then yields a single
    // section.
    if (length >= CHUNK_SIZE) {
        // A long meeting is summarised section by section first; the template is filled from those.
        KLOG_INFO("Using Map-Reduce for transcript length {} (template {})", length, minutes_template.name);
        material.clear();
        for (const auto& summary : map_summaries(transcript, client, model_name)) {
            material += (material.empty() ? "" : "\n\n") + summary;
        }
        publish_status("🧠 AI解析中 (Reduce): 中間要約を統合して最終議事録を作成中...");
    } else {
        KLOG_INFO("Using direct generation for transcript length {} (template {})", length, minutes_template.name);
    }
    // The images go with this final request only. The section summaries are made from text alone.
    return fill_template(client, model_name, material, visual_contexts, minutes_template);
}

// Asks for one summary per section, in order and one at a time. An exception from any call ends
// the whole run, since minutes with a section left out would look complete.
std::vector<std::string> MinutesService::map_summaries(const std::string& transcript, BaseLLMClient& client,
                                                       const std::string& model_name) {
    const auto chunks = _chunk_text(transcript);
    KLOG_INFO("Map Phase: Processing {} chunks...", chunks.size());
    std::vector<std::string> summaries;
    for (size_t k = 1; k <= chunks.size(); ++k) {
        const std::string status = "🧠 AI解析中 (Map): " + std::to_string(k) + "/" + std::to_string(chunks.size()) +
                                   " セクションを処理中...";
        publish_status(status);
        KLOG_DEBUG("{}", status);
        const std::string prompt =
            "会議のこのセクションにおける主要な議論ポイント、決定事項、および課題を箇条書きで抽出してください。簡潔にまとめてください。\n"
            "\n"
            "--- セクション内容 ---\n" +
            chunks[k - 1];
        const std::string answer = client.chat(model_name, {Message{"user", prompt, {}}});
        // The numbered label is added even to an empty answer, so the final request still sees
        // every section in its place and the joined text is not blank.
        summaries.push_back("セクション " + std::to_string(k) + " の要約:\n" + answer);
    }
    return summaries;
}

std::string MinutesService::map_reduce(const std::string& transcript, BaseLLMClient& client,
                                       const std::string& model_name, const VisualContexts& visual_contexts) {
    const auto summaries = map_summaries(transcript, client, model_name);
    const std::string reduce_status = "🧠 AI解析中 (Reduce): 中間要約を統合して最終議事録を作成中...";
    publish_status(reduce_status);
    KLOG_INFO("{}", reduce_status);
    std::string joined;
    for (const auto& summary : summaries) joined += (joined.empty() ? "" : "\n\n") + summary;
    // The joined summaries take the transcript's place in the ordinary minutes request. They are
    // not split again, however long they are.
    return client.generate_minutes(joined, model_name, visual_contexts);
}

std::vector<std::string> MinutesService::get_available_models(const std::string& provider) {
    try {
        // The client is built inside the try block, so a provider that cannot be built gives an
        // empty list just as a failed request does.
        return make_client_(provider)->get_available_models();
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to fetch models for {}: {}", provider, e.what());
        return {};
    }
}

std::vector<ModelInfo> MinutesService::get_models_info(const std::string& provider) {
    try {
        const auto record = config_.get_provider_config(provider);
        // Used for the log line alone, which tells whether a key is stored and not its value. A
        // missing key does not stop the listing, because a local provider needs none.
        const bool has_key = record.is_object() && record.contains("api_key") && record["api_key"].is_string() &&
                             !record["api_key"].get<std::string>().empty();
        KLOG_INFO("MinutesService: Fetching models for {}. Config key: {}", provider, has_key ? "true" : "false");
        auto models = make_client_(provider)->get_models_info();
        KLOG_INFO("MinutesService: Found {} models for {}", models.size(), provider);
        return models;
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to fetch models info for {}: {}", provider, e.what());
        return {};
    }
}

bool MinutesService::delete_model(const std::string& provider, const std::string& model_name) {
    try {
        return make_client_(provider)->delete_model(model_name);
    } catch (const std::exception& e) {
        KLOG_ERROR("Failed to delete model {} from {}: {}", model_name, provider, e.what());
        return false;
    }
}

std::optional<std::string> template_name_for_project(const ConfigManager& config, const std::string& project) {
    // A local copy, so the iterators taken below stay valid whatever happens to the store.
    const auto settings = config.settings();
    const auto by_project = settings.find("minutes_templates");
    if (by_project != settings.end() && by_project->is_object()) {
        const auto chosen = by_project->find(project);
        // A blank or non-text choice counts as no choice and falls through to the default. Whether
        // a template of that name exists is not checked here.
        if (chosen != by_project->end() && chosen->is_string() && !strip(chosen->get<std::string>()).empty()) {
            return chosen->get<std::string>();
        }
    }
    const auto fallback = settings.find("default_minutes_template");
    if (fallback != settings.end() && fallback->is_string() && !strip(fallback->get<std::string>()).empty()) {
        return fallback->get<std::string>();
    }
    return std::nullopt;
}

void set_project_template(ConfigManager& config, const std::string& project, const std::string& template_name) {
    auto settings = config.settings();
    // Starts from an empty object, so a stored value of another type is replaced instead of being
    // indexed by project name.
    nlohmann::ordered_json by_project = nlohmann::ordered_json::object();
    if (const auto it = settings.find("minutes_templates"); it != settings.end() && it->is_object()) by_project = *it;
    if (template_name.empty()) {
        // Erasing a project that has no entry does nothing.
        by_project.erase(project);
    } else {
        by_project[project] = template_name;
    }
    // The edits above touched only copies. The whole map is written back, which keeps the other
    // projects' choices.
    config.set_value("minutes_templates", by_project);
}

}  // namespace kesmira::llm
