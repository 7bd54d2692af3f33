#include "desktop_fakes.h"

#include "support/media_fixtures.h"
#include "support/test_support.h"

namespace kesmira::test {

// Each segment starts where the one before ends, and the last ends at 31.0 s, the length of the
// audio write_two_voices makes. Change the two together: the segment from 13.8 to 21.0 has 6.2 s
// in the second voice and 1.0 s in the third turn.
std::vector<speech::EngineSegment> meeting_segments() {
    return {
        {0.0, 6.2, "それでは定例会議を始めます。今日は来期の予算について確認します。"},
        {6.2, 13.8, "営業部からは、広告費を前年より一割増やしたいという要望が出ています。"},
        {13.8, 21.0, "開発部は人員を二名増やす計画で、見積もりは来週の金曜日までに出します。"},
        {21.0, 27.5, "では田中さん、各部の見積もりをまとめて共有フォルダに置いてください。"},
        {27.5, 31.0, "承知しました。次回の会議で最終案を確認しましょう。"},
    };
}

// The colons chain three synth runs into one file of 10 + 10 + 11 = 31 s. The first and last turns
// share 180 Hz, so the first voice returns after the 700 Hz one.
void write_two_voices(const std::filesystem::path& file) {
    run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", file.string(), "synth", "10", "sine", "180", "vol", "0.5", ":",
                 "synth", "10", "sine", "700", "vol", "0.5", ":", "synth", "11", "sine", "180", "vol", "0.5"});
}

std::string meeting_minutes() {
    return "# 定例会議 議事録\n\n"
           "## 概要\n来期の予算について、営業部と開発部の要望を確認した。\n\n"
           "## 決定事項\n- 各部は来週金曜日までに見積もりを提出する\n- 田中さんが見積もりを取りまとめ、共有フォルダに置く\n\n"
           "## 次回までの課題\n- 広告費一割増の妥当性を営業部が説明する\n- 開発部の増員二名の時期を決める\n";
}

std::string MinutesClient::generate_minutes(const std::string& transcript, const std::string&,
                                            const llm::VisualContexts&) {
    if (fakes_ != nullptr) {
        std::lock_guard lock(fakes_->minutes_mutex);
        fakes_->minutes_transcripts.push_back(transcript);
    }
    return meeting_minutes();
}

std::vector<std::string> MinutesClient::get_available_models() {
    return fakes_ != nullptr ? fakes_->models_list() : std::vector<std::string>{"gemma4:e2b"};
}

bool MinutesClient::delete_model(const std::string& model_name) {
    if (fakes_ == nullptr) return false;
    std::lock_guard lock(fakes_->models_mutex);
    // Erasing by value returns how many entries went, so a name that is not in the list gives
    // false.
    return std::erase(fakes_->local_models, model_name) > 0;
}

std::string MinutesClient::chat_streamed(const std::string& model_name, const std::vector<llm::Message>& messages,
                                         const TextSink& on_text) {
    if (fakes_ == nullptr) return BaseLLMClient::chat_streamed(model_name, messages, on_text);
    auto& script = fakes_->chat_script;
    std::unique_lock lock(script.mutex);
    // Recorded before the error check, so a question that fails is still in conversations.
    script.conversations.push_back(messages);
    if (script.error) throw std::runtime_error(*script.error);
    std::string reply;
    for (const auto& piece : script.pieces) {
        // `streamed` is not reset between answers, so `allowed` is a running total: after three
        // pieces, allow(4) lets one more out. The wait has no deadline; a test that holds pieces
        // back must allow them for the answer to end.
        script.changed.wait(lock, [&] { return script.streamed < script.allowed; });
        ++script.streamed;
        script.changed.notify_all();
        reply += piece;
        // The sink runs unlocked, so it or the test can call allow(), which takes the same mutex,
        // without a deadlock.
        lock.unlock();
        on_text(piece);
        lock.lock();
    }
    return reply;
}

std::vector<std::string> DesktopFakes::models_list() {
    std::lock_guard lock(models_mutex);
    return local_models;
}

std::string MinutesClient::chat(const std::string&, const std::vector<llm::Message>& messages) {
    // The router asks for a strategy; everything else gets the minutes.
    for (const auto& m : messages) {
        if (m.content.find("strategy") != std::string::npos) return R"({"strategy":"MINUTES","reason":"会議の記録"})";
    }
    return meeting_minutes();
}

DesktopFakes::DesktopFakes() {
    backend->segments = meeting_segments();
    config.set_vad_filter(false);
    // The size names resolve to cached files, so nothing is downloaded.
    const auto cache = dir / "whisper";
    // Must lie under the same folder that options() passes as the transcriber's cache_dir, or the
    // names would not be found.
    const auto snapshot = speech::HubModelCache(cache).repo_dir() / "snapshots" / "r1";
    for (const auto* name : {"ggml-tiny-q8_0.bin", "ggml-base-q8_0.bin", "ggml-small-q8_0.bin",
                             "ggml-medium-q8_0.bin", "ggml-large-v2-q8_0.bin", "ggml-large-v3-q5_0.bin"}) {
        // The content can be anything, as StoryBackend::load ignores the path it gets.
        write_file(snapshot / name, "weights");
    }
}

ui::DesktopOptions DesktopFakes::options() {
    ui::DesktopOptions o;
    o.config = ConfigManager::Options{.config_path = dir / "config.json",
                                      .secret_store = std::make_shared<FakeSecretStore>(),
                                      .app_local_cache_dir = dir / "whisper",
                                      .shared_cache_dir = dir / "shared-cache"};
    o.transcriber = {.cache_dir = dir / "whisper", .models = &models, .backend = backend};
    o.controller.state = &app_state;
    o.controller.bus = &bus;
    o.controller.service.records_dir = dir / "records";
    o.controller.service.frames_dir = dir / "frames";
    o.controller.service.visual_capture = false;
    o.controller.service.diarization = &diarizer;
    o.controller.service.min_recording_s = 0.0;
    o.controller.service.make_recorder = [this](const std::string&, const std::filesystem::path&) {
        auto made = std::make_unique<ManualRecorder>(dir / "chunks");
        // The caller owns the recorder; this plain pointer is valid only while that owner keeps
        // it, and the next recorder made replaces it.
        recorder = made.get();
        return made;
    };
    o.controller.make_client = [this](const std::string&) { return std::make_unique<MinutesClient>(this); };
    o.controller.service.make_client = o.controller.make_client;
    o.history = &history;
    o.hardware = [] { return speech::HardwareInfo{15.5, 0.0, "cpu"}; };
    o.start_setup = [this](std::function<void(const StatusReport&)> status, std::function<void()> complete) {
        ++setup_starts;
        // Both callbacks are stored before the phase check because the Ready case calls the stored
        // one at once. In other phases the test calls setup_complete itself.
        setup_status = std::move(status);
        setup_complete = std::move(complete);
        if (setup_phase == ui::SetupPhase::Ready) setup_complete();
    };
    o.setup_phase = [this] { return setup_phase.load(); };
    o.local_smart.recommend = [] {
        return setup::Recommendation{"CPU (base)", "base", "base", "gemma4:e2b", 15.5, 0.0};
    };
    // Succeeds without adding to local_models, so a pulled model does not appear in the list by
    // itself.
    o.local_smart.pull = [](const std::string&, const auto&, const auto&) {};
    o.advice = [this] {
        std::lock_guard lock(advice_mutex);
        return advice;
    };
    o.fetch_models = [this](const std::string&) { return models_list(); };
    o.local_smart.list_local_models = [this] { return models_list(); };
    o.chat.analyze = [](const std::string& text, const std::vector<std::string>&, const std::vector<std::string>&,
                        const std::string&, const std::string&) { return llm::AnalysisResult{{}, {}, {text}, 1}; };
    o.chat.make_client = [this](const std::string&) { return std::make_unique<MinutesClient>(this); };
    o.pick_folder = [this](QWidget*, const QString&, std::function<void(const QString&)> done) {
        // Returns without an answer; the test later calls the stored function with the folder it
        // chooses.
        folder_requests.push_back(std::move(done));
    };
    o.logs_dir = dir / "logs";
    o.data_dir = dir / "data";
    o.open_url = [this](const QUrl& url) {
        // toLocalFile() gives an empty string for a URL that is not a local file, so such a URL is
        // recorded as an empty entry.
        opened_urls.push_back(url.toLocalFile().toStdString());
        return true;
    };
    return o;
}

}  // namespace kesmira::test
