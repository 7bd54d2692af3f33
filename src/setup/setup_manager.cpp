#include "setup/setup_manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "core/event_bus.h"
#include "core/logging.h"
#include "setup/engine_speed_cache.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"
#include "speech/media_decoder.h"
#include "vision/vision.h"

namespace kesmira::setup {

std::string install_failure_status(const SetupHelper::InstallResult& result) {
    using Problem = SetupHelper::InstallProblem;
    const std::string& detail = result.detail;
    switch (result.problem) {
        case Problem::None: return {};
        case Problem::Unreachable:
            return "Ollama Setup Failed: the release could not be downloaded (" + detail +
                   "). Check the internet connection or proxy, then try again (restart the app or run `kesmira setup`).";
        case Problem::NotPublished:
            return "Ollama Setup Failed: " + detail +
                   ". Set KESMIRA_OLLAMA_RELEASES_URL to a release folder that has it, or install Ollama manually.";
        case Problem::ChecksumMismatch:
            return "Ollama Setup Failed: the downloaded archive does not match its published checksum, so nothing was "
                   "installed. Try again later; if it repeats, install Ollama manually.";
        case Problem::DiskFull:
            return "Ollama Setup Failed: not enough free disk space (" + detail +
                   "). Free a few GB on that disk, then try again.";
        case Problem::BadArchive:
            return "Ollama Setup Failed: the release archive could not be installed (" + detail +
                   "). Please install manually.";
        case Problem::Cancelled: return "Ollama Setup cancelled.";
        case Problem::Failed: return "Ollama Setup Failed: " + detail + ". Please install manually.";
    }
    return {};
}

std::string setup_status_ja(const std::string& status) {
    // Most specific first: several failures share their opening words.
    static const std::vector<std::pair<std::regex, std::string>> texts = [] {
        const std::vector<std::pair<const char*, const char*>> table = {
            {R"(Preparing to install (\d+) components\.\.\.)", "$1 個のコンポーネントを準備しています..."},
            {R"(AI Engine missing\. Installing Ollama \(Remote\)\.\.\.)",
             "AIエンジン (Ollama) が見つかりません。インストールしています..."},
            {R"(Downloading Ollama \((.*)\))", "Ollama をダウンロードしています ($1)"},
            {R"(Ollama Setup Failed: the release could not be downloaded \((.*)\)\. Check the internet .*)",
             "Ollama のセットアップに失敗しました: ダウンロードできませんでした ($1)。インターネット接続とプロキシの"
             "設定を確かめてから、アプリを再起動するか `kesmira setup` で再試行してください。"},
            {R"(Ollama Setup Failed: the downloaded archive does not match .*)",
             "Ollama のセットアップに失敗しました: ダウンロードしたファイルが公開されているチェックサムと一致しない"
             "ため、何もインストールしていません。時間をおいて再試行し、繰り返す場合は Ollama "
             "を手動でインストールしてください。"},
            {R"(Ollama Setup Failed: not enough free disk space \((.*)\)\. .*)",
             "Ollama のセットアップに失敗しました: ディスクの空きが足りません ($1)。数GBを空けてから再試行して"
             "ください。"},
            {R"(Ollama Setup Failed: the release archive could not be installed \((.*)\)\. Please install manually\.)",
             "Ollama のセットアップに失敗しました: リリースのアーカイブを展開できませんでした ($1)。Ollama "
             "を手動でインストールしてください。"},
            {R"(Ollama Setup Failed: (.*)\. Set KESMIRA_OLLAMA_RELEASES_URL .*)",
             "Ollama のセットアップに失敗しました: $1。KESMIRA_OLLAMA_RELEASES_URL にそれを含むリリースの場所を"
             "設定するか、Ollama を手動でインストールしてください。"},
            {R"(Ollama Setup cancelled\.)", "Ollama のセットアップを中止しました。"},
            {R"(Ollama Setup Failed\. Please install manually\.)",
             "Ollama のセットアップに失敗しました。Ollama を手動でインストールしてください。"},
            {R"(Ollama Setup Failed: (.*)\. Please install manually\.)",
             "Ollama のセットアップに失敗しました: $1。Ollama を手動でインストールしてください。"},
            {R"(Ollama installed\. Starting the AI Engine\.\.\.)",
             "Ollama をインストールしました。AIエンジンを起動しています..."},
            {R"(AI Engine is sleeping\. Waking up\.\.\.)", "AIエンジンを起動しています..."},
            {R"(AI Engine could not be started: the ollama program did not run \(see (.*)\)\. .*)",
             "AIエンジンを起動できませんでした: ollama を実行できませんでした (記録: $1)。`kesmira setup` "
             "で入れ直すか、`ollama serve` で起動してください。"},
            {R"(AI Engine could not be started: (.*)\. See (.*) for its messages, .*)",
             "AIエンジンを起動できませんでした: $1。メッセージは $2 にあります。`ollama serve` "
             "で起動することもできます。"},
            {R"(Downloading (.+?): (.*) \(([0-9.]+/[0-9.]+ MB)\))", "AIモデル $1 をダウンロードしています: $2 ($3)"},
            {R"(Pull failed: (.*))", "AIモデルを取得できませんでした: $1"},
            {R"(Failed to pull AI model: (\S+) \((.*)\)\. Check .*)",
             "AIモデル $1 を取得できませんでした ($2)。インターネット接続と空きディスク容量を確かめてから再試行して"
             "ください。"},
            {R"(Failed to pull AI model: (\S+)\. Check .*)",
             "AIモデル $1 を取得できませんでした。インターネット接続と空きディスク容量を確かめてから再試行してくだ"
             "さい。"},
            {R"(Fatal Setup Error: (.*))", "セットアップ中に予期しないエラーが起きました: $1"},
            {R"(Measuring the speech engine's speed on this computer\.\.\.)",
             "このPCでの文字起こしの速さを測っています..."},
            {R"(Measuring the speech engine's speed \(about 15 s, (\d+)%\))",
             "文字起こしの速さを測っています (約15秒、$1%)"},
            {R"(Speech speed measured: a 1-hour meeting takes about (\d+) minutes with (\S+); live: (\S+))",
             "文字起こしの速さを測りました: 1時間の会議は $2 で約$1分。ライブ録音には $3"},
            {R"(The computer was busy with other work while the speech engine's speed was measured; .*)",
             "速さを測る間、PCがほかの処理で混んでいました。次の起動時に測り直します。"},
            {R"(The speech engine's speed could not be measured \((.*)\); .*)",
             "文字起こしの速さを測れませんでした ($1)。Whisper のモデルはコア数から選びます。"},
        };
        std::vector<std::pair<std::regex, std::string>> compiled;
        for (const auto& [english, japanese] : table) compiled.emplace_back(std::regex(english), japanese);
        return compiled;
    }();
    for (const auto& [english, japanese] : texts) {
        std::smatch match;
        if (std::regex_match(status, match, english)) return match.format(japanese);
    }
    return status;
}

const std::vector<std::string>& HEAVY_DEPS() {
    static const std::vector<std::string> deps{"whisper.cpp", "opencv", "ffmpeg"};
    return deps;
}

SetupManager::SetupManager() : SetupManager(Options{}) {}

SetupManager::SetupManager(Options options) : options_(std::move(options)) {
    if (options_.bus == nullptr) options_.bus = &event_bus();
    if (!options_.wait_for_server) {
        options_.wait_for_server = [this](std::chrono::milliseconds timeout) {
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            for (;;) {
                if (SetupHelper::is_ollama_running()) return true;
                if (stop_ || std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        };
    }
    if (!options_.recommend_model) options_.recommend_model = [] { return ResourceAdvisor::get_best_match().ollama; };
    if (!options_.speed_measured) {
        // One taken while the machine was busy is measured again.
        options_.speed_measured = [] {
            const auto kept = EngineSpeedCache().load(current_speed_test_key());
            return kept.has_value() && !kept->under_load;
        };
    }
    if (!options_.measure_speed) {
        options_.measure_speed = [](const std::function<void(double)>& progress, const std::atomic<bool>* stop) {
            // In a child: what the test used goes back to the system when it ends.
            const auto measured = measure_engine_speed_in_child(EngineSpeedCache(), progress, stop);
            return SpeedTestOutcome(speed_summary(ResourceAdvisor::get_best_match()), measured.busy);
        };
    }
}

SetupManager::~SetupManager() {
    stop_ = true;
    wait();
}

void SetupManager::wait() {
    std::thread finished;
    {
        std::lock_guard lock(mutex_);
        finished = std::move(thread_);
    }
    if (finished.joinable() && finished.get_id() != std::this_thread::get_id()) finished.join();
    if (finished.joinable()) finished.detach();
}

std::string SetupManager::target_model() {
    std::lock_guard lock(mutex_);
    if (!target_model_) target_model_ = options_.recommend_model();
    return *target_model_;
}

void SetupManager::status(const std::string& text) {
    std::function<void(const std::string&)> callback;
    {
        std::lock_guard lock(mutex_);
        callback = on_status_;
    }
    if (callback) callback(text);
}

std::pair<bool, std::vector<std::string>> SetupManager::check_env() {
    setup_info("SetupManager: Checking environment dependencies...");
    std::vector<std::string> missing;
    // Linked into the program, except the image and media libraries, which come as plug-ins loaded
    // on use: their files are looked for, not loaded (that costs memory the check does not need).
    // A packaged build only reports what is missing.
    for (const auto& dep : HEAVY_DEPS()) {
        std::error_code ec;
        const bool found =
            dep == "opencv"   ? std::filesystem::is_regular_file(vision::plugin_file(), ec)
            : dep == "ffmpeg" ? std::filesystem::is_regular_file(speech::media_plugin_file(), ec)
                              : true;
        setup_info(std::string("SetupManager: ") + (found ? "Found" : "Missing") + " dependency " + dep);
    }
    const std::string model = target_model();
    // A server that answers is the engine, whoever started it (a system service, a container,
    // another user's install); the program matters only for starting one.
    const bool running = SetupHelper::is_ollama_running();
    const bool installed = SetupHelper::is_ollama_installed();
    const bool has = running && SetupHelper::has_model(model);
    setup_info(fmt::format("SetupManager: Environment -> packaged: True, missing: [{}], ollama installed: {}, "
                           "server running: {}, target model: {}, present: {}",
                           fmt::join(missing, ", "), installed ? "True" : "False", running ? "True" : "False", model,
                           has ? "True" : "False"));
    const bool measured = options_.speed_measured();
    if (!measured) setup_info("SetupManager: The speech engine's speed is not measured on this machine yet.");
    const bool ready = missing.empty() && (installed || running) && has && measured;
    ready_ = ready;
    {
        std::lock_guard lock(mutex_);
        missing_ = missing;
    }
    return {ready, missing};
}

void SetupManager::start_background_setup(std::function<void(const std::string&)> on_status_change,
                                          std::function<void()> on_complete) {
    if (running_) return;
    {
        std::lock_guard lock(mutex_);
        on_status_ = std::move(on_status_change);
        on_complete_ = std::move(on_complete);
    }
    auto [ready, missing] = check_env();
    if (ready) {
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            complete = on_complete_;
        }
        if (complete) complete();
        return;
    }
    wait();  // a finished earlier thread
    std::lock_guard lock(mutex_);
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this, missing = std::move(missing)]() mutable { run_install(std::move(missing)); });
}

bool SetupManager::start_server() {
    const auto log_size = [] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(SetupHelper::server_log(), ec);
        return ec ? std::uintmax_t{0} : size;
    }();
    if (!SetupHelper::start_ollama_background()) {
        status("AI Engine could not be started: the ollama program did not run (see " + SetupHelper::server_log().string() +
               "). Reinstall it with `kesmira setup`, or start it yourself with `ollama serve`.");
        return false;
    }
    if (options_.wait_for_server(SERVER_START_TIMEOUT)) return true;
    if (stop_) return false;
    const auto [host, port] = SetupHelper::server_address();
    std::string why = fmt::format("the server did not answer at {}:{} within {} s", host, port, SERVER_START_TIMEOUT.count());
    if (const auto last = SetupHelper::last_server_output(log_size); !last.empty()) why += " (it said: \"" + last + "\")";
    setup_error("SetupManager: Ollama did not start: " + why);
    status("AI Engine could not be started: " + why + ". See " + SetupHelper::server_log().string() +
           " for its messages, or start it yourself with `ollama serve`.");
    return false;
}

void SetupManager::run_install(std::vector<std::string> missing) {
    setup_info(fmt::format("--- STARTING SETUP: Missing [{}] ---", fmt::join(missing, ", ")));
    // Heavy components are linked into the program; there is nothing to count when none is missing.
    if (!missing.empty()) status("Preparing to install " + std::to_string(missing.size()) + " components...");
    auto finish = [this] {
        running_ = false;
        setup_info("--- SETUP THREAD TERMINATED ---");
    };
    // First, as it needs no network: the advice about Whisper models rests on it.
    measure_speed_if_needed();
    if (stop_) return finish();
    // A server that already answers is used as it is: nothing is installed or started beside it.
    if (!SetupHelper::is_ollama_running()) {
        if (!SetupHelper::is_ollama_installed()) {
            setup_info("SetupManager: Ollama not found. Attempting installation...");
            status("AI Engine missing. Installing Ollama (Remote)...");
            int last_step = -1;
            const auto installed = SetupHelper::install_ollama_remote(
                [&](std::uint64_t received, std::uint64_t total) {
                    // The archive is over a gigabyte: a line per percent (per megabyte when the
                    // size is unknown) says it moves without flooding the status.
                    const double mb = static_cast<double>(received) / 1048576.0;
                    const int step = total > 0 ? static_cast<int>(received * 100 / total) : static_cast<int>(mb);
                    if (step == last_step) return;
                    last_step = step;
                    if (total > 0) {
                        status(fmt::format("Downloading Ollama ({:.1f}/{:.1f} MB, {}%)", mb,
                                           static_cast<double>(total) / 1048576.0, step));
                        options_.bus->publish_progress(static_cast<double>(received) / static_cast<double>(total));
                    } else {
                        status(fmt::format("Downloading Ollama ({:.1f} MB)", mb));
                    }
                },
                &stop_);
            if (!installed) {
                setup_error("Ollama installation failed.");
                status(install_failure_status(installed));
                return finish();
            }
            status("Ollama installed. Starting the AI Engine...");
        } else {
            setup_info("SetupManager: Ollama is installed but not running. Attempting to start...");
            status("AI Engine is sleeping. Waking up...");
        }
        if (!start_server()) return finish();
    }
    setup_info("SetupManager: No components to install.");
    try {
        const std::string model = target_model();
        if (!SetupHelper::has_model(model)) {
            setup_info("Constructing AI Brain: Streaming pull for " + model + "...");
            std::string why;
            const bool pulled = SetupHelper::pull_model_streaming(
                model,
                [&](const std::string& text, double fraction) {
                    if (text.starts_with("Pull failed: ")) why = text.substr(13);
                    status(text);
                    options_.bus->publish_progress(fraction);
                },
                &stop_);
            if (!pulled) {
                setup_error("Failed to pull " + model);
                status("Failed to pull AI model: " + model + (why.empty() ? "" : " (" + why + ")") +
                       ". Check the internet connection and the free disk space, then try again.");
                return finish();
            }
            setup_info("Successfully pulled " + model);
        }
        ready_ = true;
        std::function<void()> complete;
        {
            std::lock_guard lock(mutex_);
            complete = on_complete_;
        }
        if (complete) complete();
    } catch (const std::exception& e) {
        setup_error(std::string("Unexpected error during setup: ") + e.what());
        status(std::string("Fatal Setup Error: ") + e.what());
    }
    finish();
}

void SetupManager::measure_speed_if_needed() {
    if (options_.speed_measured()) return;
    status("Measuring the speech engine's speed on this computer...");
    try {
        int last_percent = -1;
        const auto outcome = options_.measure_speed(
            [&](double fraction) {
                const int percent = static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100.0);
                options_.bus->publish_progress(fraction);
                if (percent / 10 == last_percent / 10) return;
                last_percent = percent;
                status(fmt::format("Measuring the speech engine's speed (about 15 s, {}%)", percent));
            },
            &stop_);
        options_.bus->publish_progress(0.0);
        setup_info("SetupManager: Speech speed measured: " + outcome.summary);
        status("Speech speed measured: " + outcome.summary);
        if (outcome.busy) {
            status(
                "The computer was busy with other work while the speech engine's speed was measured; it is measured "
                "again at a later start.");
        }
    } catch (const std::exception& e) {
        options_.bus->publish_progress(0.0);
        if (stop_) return;
        setup_error(std::string("SetupManager: The speed self-test failed: ") + e.what());
        status(std::string("The speech engine's speed could not be measured (") + e.what() +
               "); Whisper models are advised by the number of cores.");
    }
}

SetupManager& setup_manager() {
    static SetupManager instance;
    return instance;
}

}  // namespace kesmira::setup
