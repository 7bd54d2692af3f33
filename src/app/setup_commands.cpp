// `kesmira doctor` (what works and what to do about what does not) and `kesmira setup` (the local
// AI engine set up in the foreground).
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>

#include "app/cli.h"
#include "app/progress_line.h"
#include "core/config_manager.h"
#include "core/http_client.h"
#include "core/paths.h"
#include "core/text.h"
#include "llm/ollama_api.h"
#include "platform/audio_input.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/secret_store.h"
#include "speech/hub_model_cache.h"
#include "speech/imported_whisper_models.h"
#include "speech/media_decoder.h"
#include "speech/model_manager.h"
#include "speech/speaker_diarization.h"
#include "speech/speech_detector.h"
#include "speech/whisper_engine.h"
#include "setup/engine_speed_cache.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"
#include "setup/setup_manager.h"
#include "vision/vision.h"

namespace kesmira::cli {
namespace {

// Only Failure counts against the machine: it makes `ready` false and the exit code 1. A Warning
// is reported with its advice and leaves both alone.
enum class Level { Ok, Warning, Failure };

// One row of the report. The checks start it as Check{"name"}, which relies on `name` being the
// first field; a check that never sets `level` therefore reports Ok.
struct Check {
    std::string name;
    Level level = Level::Ok;
    std::string detail;
    std::string advice;  // what to do, when something is not fine
};

// These words go into the JSON only; the text report picks its own marks. A new Level needs a case
// here, or its status is printed as an empty string, and a mark there, or it shows as FAIL.
const char* level_word(Level level) {
    switch (level) {
        case Level::Ok: return "ok";
        case Level::Warning: return "warning";
        case Level::Failure: return "failure";
    }
    return "";
}

// Each folder has its own try block, so one bad folder does not keep the others from being probed.
// The detail names just the first bad one, so a second shows up once the first is repaired.
Check check_folders() {
    Check check{"folders"};
    const auto& paths = app_paths();
    std::vector<std::string> bad;
    for (const auto& dir : {paths.APP_DATA_DIR, paths.DEFAULT_RECORDS_DIR, paths.LOCAL_DATA_DIR, paths.MODELS_DIR}) {
        try {
            // A real write, so a read-only or full disk shows here and not in the middle of a meeting.
            const auto probe = platform::write_new_file(dir, ".kesmira-doctor", "ok");
            // This overload throws on an error, so a folder where the probe can be written but not
            // deleted is reported as bad too.
            std::filesystem::remove(probe);
        } catch (const std::exception& e) {
            bad.push_back(dir.string() + " (" + e.what() + ")");
        }
    }
    if (bad.empty()) {
        check.detail = "data " + paths.APP_DATA_DIR.string() + ", models " + paths.LOCAL_DATA_DIR.string();
    } else {
        check.level = Level::Failure;
        check.detail = "cannot write to " + bad.front();
        check.advice = "free disk space or fix the folder's permissions, or point APPDATA/LOCALAPPDATA elsewhere";
    }
    return check;
}

// Asks for an entry just to make the service answer. The result is dropped: an exception is what
// turns the check into a warning, and its text becomes the detail. It is no failure, since the
// local engine needs no key.
Check check_secret_service() {
    Check check{"secret service"};
    try {
        auto store = platform::make_system_secret_store("kesmira", std::chrono::seconds(3));
        store->lookup("doctor-probe");
        check.detail = "reachable; API keys are kept there";
    } catch (const std::exception& e) {
        check.level = Level::Warning;
        check.detail = e.what();
        check.advice = "start a keyring (GNOME Keyring or KWallet) to save a Gemini API key; the local engine needs none";
    }
    return check;
}

// Warns in two cases: the query throws, which ends the check with the error text, or a default
// device is lacking, in which case the detail still lists what was found.
Check check_audio() {
    Check check{"audio server"};
    platform::AudioDevices devices;
    try {
        devices = platform::query_audio_devices();
    } catch (const std::exception& e) {
        check.level = Level::Warning;
        check.detail = e.what();
        check.advice = "live recording needs PulseAudio or PipeWire; file transcription works without";
        return check;
    }
    check.detail = devices.server + "; speakers " + (devices.speakers ? devices.speakers->description : "(none)") +
                   ", microphone " + (devices.microphone ? devices.microphone->description : "(none)");
    // Tests the monitor of the speakers, not the speakers themselves. With speakers named but no
    // monitor, the detail shows their description and the check still warns.
    if (!devices.speakers_monitor || !devices.microphone) {
        check.level = Level::Warning;
        check.advice = "choose a default output and input device in the sound settings";
    }
    return check;
}

// Needs DISPLAY first, and asks for a display problem only when it is set. Every bad outcome is a
// warning, because recordings work without screen capture.
Check check_display() {
    Check check{"screen capture"};
    const auto display = platform::get_env_nonempty("DISPLAY");
    if (!display) {
        check.level = Level::Warning;
        // WAYLAND_DISPLAY changes the wording only; the level and the advice are the same with or
        // without it.
        check.detail = platform::get_env_nonempty("WAYLAND_DISPLAY") ? "Wayland only: no X11 display to capture"
                                                                     : "no X11 display";
        check.advice = "screen capture during recordings needs an X11 session (recordings work without it)";
        return check;
    }
    if (const auto problem = platform::display_problem()) {
        check.level = Level::Warning;
        check.detail = *problem;
        check.advice = "start the recording from the desktop session";
        return check;
    }
    check.detail = "X11 display " + *display;
    return check;
}

// A plug-in loaded on first use: whether it loads here, and from where.
struct Plugin {
    const char* check_name;
    const char* what;  // "image", "media"
    // Has to throw when the plug-in does not load: returning normally is taken as success, and the
    // exception's text becomes the detail.
    void (*load)();
    std::filesystem::path (*file)();
    // Decides whether a missing plug-in stops the whole report from being ready (Failure) or is
    // just mentioned (Warning).
    Level when_missing;
    const char* without_it;  // what still works, what does not
};

// Loads first and asks for the path afterwards. Both calls sit in one try block, so an exception
// while finding the path is reported like a failed load.
Check check_plugin(const Plugin& plugin) {
    Check check{plugin.check_name};
    try {
        plugin.load();
        check.detail = std::string(plugin.what) + " plug-in ready (" + plugin.file().string() + ")";
    } catch (const std::exception& e) {
        check.level = plugin.when_missing;
        check.detail = e.what();
        check.advice = std::string("reinstall kesmira (or run scripts/bootstrap in a checkout); ") + plugin.without_it;
    }
    return check;
}

Check check_images() {
    // The braces fill Plugin in field order. The first two fields are both plain strings, so
    // swapping them would still compile and give a wrong report.
    return check_plugin({"video frames & screen images", "image", vision::require_plugin, vision::plugin_file,
                         Level::Warning, "transcripts work without it, but no frames of videos or screens are kept"});
}

Check check_media() {
    // A Failure here, unlike for images: without this plug-in most recordings cannot be read, so
    // doctor exits with 1.
    return check_plugin({"media files", "media", speech::require_media_plugin, speech::media_plugin_file,
                         Level::Failure, "without it only 16 kHz mono WAV files can be transcribed"});
}

// The speech engine's backends: the CPU variant ggml chose for this processor, the devices found
// and the one transcription runs on.
Check check_speech_engine() {
    Check check{"speech engine"};
    const auto hardware = speech::engine_hardware();
    // An empty variant name stands for no usable CPU backend. The check ends here, before any
    // device is listed, even if a GPU was found.
    if (hardware.cpu_variant.empty()) {
        check.level = Level::Failure;
        check.detail = "no CPU backend loads";
        if (!hardware.backend_dir.empty()) check.detail += " from " + hardware.backend_dir.string();
        check.advice = "reinstall kesmira (or rebuild in a checkout); nothing can be transcribed without it";
        return check;
    }
    check.detail = "CPU variant " + hardware.cpu_variant;
    if (!hardware.cpu_backend_file.empty()) check.detail += " (" + hardware.cpu_backend_file.string() + ")";
    std::string devices;
    // Points into hardware.devices, so `hardware` must stay alive and unchanged until the detail
    // text is built.
    const speech::EngineDevice* used = nullptr;
    for (const auto& device : hardware.devices) {
        devices += (devices.empty() ? "" : ", ") + device.name + " (" + device.description;
        // Memory is shown for GPUs that report a total; a zero would otherwise print as 0.0 GB.
        // The divisor is 2^30, so 8589934592 bytes become ", 8.0 GB".
        if (device.gpu && device.memory_total > 0) {
            char memory[32];
            std::snprintf(memory, sizeof memory, ", %.1f GB", static_cast<double>(device.memory_total) / 1073741824.0);
            devices += memory;
        }
        devices += ")";
        // The first GPU in list order wins and later ones are merely listed. With a CPU, GPU A and
        // GPU B in that order, the report names GPU A; with no GPU it says "the CPU".
        if (used == nullptr && device.gpu) used = &device;
    }
    check.detail += "; devices: " + devices + "; transcription uses " +
                    (used != nullptr ? used->name + " (" + used->description + ")" : std::string("the CPU"));
    // What was left out: the speech engine works without it, but the user should know.
    for (const auto& skipped : hardware.skipped_modules) {
        check.detail += "; skipped " + skipped.file.string() + ": " + skipped.why;
    }
    for (const auto& adjusted : hardware.adjusted_devices) {
        check.detail += "; GPU module " + adjusted.file.filename().string() + " runs with " + adjusted.why +
                        " (its driver crashed in ggml's fused kernels)";
    }
    for (const auto& unused : hardware.unused_devices) {
        check.detail += "; GPU module " + unused.file.filename().string() + " not used: " + unused.why;
    }
    // Skipped modules come before unused devices: when both exist, the detail lists both but the
    // advice is the one about reinstalling. Adjusted devices alone leave the check at Ok, since
    // they still run.
    if (!hardware.skipped_modules.empty()) {
        check.level = Level::Warning;
        check.advice = "reinstall kesmira (or rebuild in a checkout) to restore the damaged modules";
    } else if (!hardware.unused_devices.empty()) {
        check.level = Level::Warning;
        check.advice = "transcription runs on the CPU; a driver or kesmira update is tried again by itself";
    }
    return check;
}

// Merges the downloaded and the imported models into one list. Ok means that at least one model is
// there; the configured one is printed beside the list and not looked up in it.
Check check_whisper(ConfigManager& config) {
    Check check{"whisper models"};
    speech::HubModelCache hub(config.get_whisper_cache_dir());
    auto files = hub.cached_files();
    for (const auto& [name, size] : speech::ImportedWhisperModels(config.get_whisper_cache_dir()).list()) {
        // The suffix keeps an imported model from overwriting a downloaded one of the same name:
        // both then appear, as "small, small (imported)". The size just fills the map's value and
        // is not printed.
        files[name + " (imported)"] = size;
    }
    if (files.empty()) {
        check.level = Level::Warning;
        check.detail = "none cached in " + config.get_whisper_cache_dir().string();
        check.advice = "the configured model (" + config.get_whisper_model() + ") is downloaded at first use; that needs the network once";
        return check;
    }
    std::string names;
    for (const auto& [name, size] : files) names += (names.empty() ? "" : ", ") + name;
    check.detail = names + " (configured: " + config.get_whisper_model() + ")";
    return check;
}

// Voice detection is tested first, and a problem there ends the check, so the diarization files
// are mentioned only when detection works.
Check check_speech_models() {
    Check check{"speech detection & diarization"};
    const auto vad_model = speech::sherpa::silero_vad_model();
    speech::SpeechDetector detector(vad_model);
    std::vector<std::string> missing;
    if (const auto problem = detector.problem()) {
        check.level = Level::Warning;
        check.detail = "speech detection unavailable: " + *problem;
        check.advice = "run scripts/bootstrap; without it silence is transcribed too";
        return check;
    }
    const auto models = app_paths().MODELS_DIR;
    for (const char* file : {speech::SEGMENTATION_MODEL_FILE, speech::EMBEDDING_MODEL_FILE}) {
        // With the error code, a path that cannot be examined counts as a missing file. The
        // throwing overload would end the whole doctor run, as nothing around this check catches
        // it.
        std::error_code ec;
        if (!std::filesystem::is_regular_file(models / file, ec)) missing.push_back(file);
    }
    check.detail = "speech detection ready (" + vad_model.string() + ")";
    if (!missing.empty()) {
        check.level = Level::Warning;
        check.detail += "; diarization models not downloaded yet";
        check.advice = "they are downloaded the first time speakers are asked for (needs the network once)";
    } else {
        check.detail += "; diarization models present";
    }
    return check;
}

// Looks at the server before the program. A running server with the recommended model is Ok even
// when no program was found; a stopped one is a warning whose advice depends on whether a program
// exists.
Check check_ollama() {
    Check check{"local AI engine (Ollama)"};
    const auto program = llm::ollama_program::executable();
    const auto [host, port] = setup::SetupHelper::server_address();
    const std::string address = host + ":" + std::to_string(port);
    // A server that answers is the engine, whoever started it; the program matters only for
    // starting one.
    if (!setup::SetupHelper::is_ollama_running()) {
        check.level = Level::Warning;
        if (!program) {
            check.detail = "not installed (no program found, no server at " + address + ")";
            check.advice = "run `kesmira setup` (installs it for this user, no root needed)";
        } else {
            check.detail = "installed at " + program->string() + ", not running";
            check.advice = "run `kesmira setup`, or `ollama serve`";
        }
        return check;
    }
    const std::string target = setup::ResourceAdvisor::OLLAMA_MODEL;
    // Asked only after the server has answered, so "missing" is not said of a server that is
    // simply not running.
    const bool has = setup::SetupHelper::has_model(target);
    check.detail = "running at " + address + " (" + (program ? program->string() : "started outside this program") +
                   "); recommended model " + target + (has ? " present" : " missing");
    if (!has) {
        check.level = Level::Warning;
        check.advice = "run `kesmira setup` to download " + target;
    }
    return check;
}

Check check_gemini(ConfigManager& config) {
    Check check{"Gemini (cloud, optional)"};
    const auto record = config.get_provider_config(PROVIDER_GEMINI_API);
    // The order matters: [] on a const JSON object needs an existing key, and get<std::string>()
    // throws on another type. A missing, non-text or empty key all count as no key.
    const bool has_key = record.contains("api_key") && record["api_key"].is_string() &&
                         !record["api_key"].get<std::string>().empty();
    // The cloud service is optional, so having no key is Ok, and the check ends before anything is
    // sent over the network.
    if (!has_key) {
        check.detail = "no API key (not used)";
        return check;
    }
    net::HttpRequest request;
    request.url = "https://generativelanguage.googleapis.com/";
    request.connect_timeout = std::chrono::seconds(3);
    request.timeout = std::chrono::seconds(5);
    try {
        // The response is not looked at: returning at all means reachable, an exception means not.
        // The key is not part of the request, so this says nothing about whether the service
        // accepts it.
        net::send(request);
        check.detail = "API key present; the service is reachable";
    } catch (const std::exception& e) {
        check.level = Level::Warning;
        check.detail = std::string("API key present; the service is not reachable: ") + e.what();
        check.advice = "check the network or proxy settings, or use the local engine";
    }
    return check;
}

// Purely informative: it stays at Ok however little memory there is.
Check check_hardware(const setup::Recommendation& best) {
    Check check{"hardware"};
    char figures[96];
    std::snprintf(figures, sizeof figures, "%.1f GB memory, %.1f GB graphics memory", best.ram, best.vram);
    check.detail = std::string(figures) + "; recommended: " + best.tier + ", Whisper " + best.whisper + " (live " +
                   best.whisper_live + "), " + best.ollama;
    return check;
}

// How fast Whisper runs here, as the self-test measured it, in minutes of a meeting.
Check check_speed(const setup::Recommendation& best) {
    Check check{"speech speed"};
    check.detail = setup::speed_summary(best);
    // No factors means there is no measurement to judge by, so the check asks for one and returns
    // before an empty list could be printed.
    if (best.factors.empty()) {
        check.level = Level::Warning;
        check.advice = "run `kesmira doctor --measure` (about 15 s) so the advice follows this machine's real speed";
        return check;
    }
    // Walks the advised models, not the map, so the figures come in the advised order. Models
    // without a figure are skipped, and measured models outside the advice are not shown. A factor
    // of 0.01234 prints as "0.0123x".
    const auto listed = [](const std::map<std::string, double>& by_model) {
        std::string factors;
        for (const auto& model : setup::ResourceAdvisor::ADVISED_MODELS()) {
            const auto found = by_model.find(model);
            if (found == by_model.end()) continue;
            char figure[64];  // three significant figures: a fast machine's small factors keep theirs
            std::snprintf(figure, sizeof figure, "%s%s %.3gx", factors.empty() ? "" : ", ", model.c_str(),
                          found->second);
            factors += figure;
        }
        return factors;
    };
    check.detail += " (time per audio time: " + listed(best.factors);
    // Live recording decodes with a core fewer, so its figures are apart.
    if (!best.live_factors.empty() && best.live_factors != best.factors) {
        check.detail += "; live recording: " + listed(best.live_factors);
    }
    check.detail += ")";
    if (setup::no_model_keeps_up_live(best)) {
        check.level = Level::Warning;
        check.advice = setup::live_advice_when_nothing_keeps_up();
    }
    return check;
}

// Runs the self-test in the foreground, its progress on standard error.
void measure_speed_now() {
    const bool terminal = platform::stderr_is_terminal();
    // On a terminal the line stays open so that the first progress step can redraw it; elsewhere
    // it is ended at once.
    std::fprintf(stderr, "Measuring the speech engine's speed (about 15 s)...%s", terminal ? "" : "\n");
    std::fflush(stderr);
    // Starts below every real tenth, so a first report of 0.0 is drawn as 0%.
    int last_tenth = -1;
    const auto measured = setup::measure_engine_speed(setup::EngineSpeedCache(), [&](double fraction) {
        const int tenth = static_cast<int>(fraction * 10.0);
        // Redraws once per tenth however often the callback runs: 0.31 and 0.37 both give 3, shown
        // as 30%.
        if (tenth == last_tenth) return;
        last_tenth = tenth;
        if (terminal) {
            std::fprintf(stderr, "\rMeasuring the speech engine's speed (about 15 s)... %d%%\x1b[K", tenth * 10);
            std::fflush(stderr);
        }
    });
    // A busy machine is not an error: the user is told which measurement now counts, and doctor
    // goes on with its report.
    if (measured.busy) {
        std::fprintf(stderr,
                     "%sThe computer was busy with other work during the measurement (other programs used %.1f "
                     "processors), so its times describe that load: %s\n",
                     terminal ? "\n" : "", measured.busy_cores,
                     measured.kept_earlier ? "the earlier measurement is kept."
                                           : "it counts until `kesmira doctor --measure` is run on a quieter machine.");
        return;
    }
    std::fprintf(stderr, "%sMeasured on %s with %d thread%s in %.1f s.\n", terminal ? "\n" : "",
                 measured.speed.device.c_str(), measured.speed.threads, measured.speed.threads == 1 ? "" : "s",
                 measured.speed.took_s);
}

// Asks a yes/no question on the terminal; no answer is no.
bool confirm(const std::string& question) {
    // The prompt goes to standard error, which keeps it out of redirected output, and is flushed
    // because the line has no end yet.
    std::fprintf(stderr, "%s [y/N] ", question.c_str());
    std::fflush(stderr);
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    // The match is exact: "Yes", "YES" or " y" are taken as no.
    return answer == "y" || answer == "Y" || answer == "yes";
}

}  // namespace

// Registers both commands. CLI11 writes the flags while parsing, after this function has returned,
// so they live in shared pointers that the callbacks hold too; plain locals would be gone by then.
void add_setup_commands(CLI::App& parent, std::vector<Command>& commands) {
    auto json = std::make_shared<bool>(false);
    auto measure = std::make_shared<bool>(false);
    auto* doctor = parent.add_subcommand("doctor", "Say what works on this machine and what to do about what does not");
    doctor->add_flag("--json", *json, "Print the checks as JSON");
    doctor->add_flag("--measure", *measure,
                     "Measure the speech engine's speed again first (about 15 s), for the advice about Whisper models");
    commands.push_back({doctor, [json, measure] {
        ConfigManager config;
        // A braced list is evaluated from left to right, so this is both the order in which the
        // checks run and the order of the report.
        std::vector<Check> checks{check_folders(),       check_secret_service(), check_audio(),
                                  check_display(),       check_media(),          check_images(),
                                  check_speech_engine(), check_whisper(config),  check_speech_models(),
                                  check_ollama(),        check_gemini(config)};
        // Comes before get_best_match so that the recommendation can use the new figures. A failed
        // self-test throws before anything is printed, so there is no partial report.
        if (*measure) {
            try {
                measure_speed_now();
            } catch (const std::exception& e) {
                throw CommandError(std::string("the speed self-test failed: ") + e.what());
            }
        }
        const auto best = setup::ResourceAdvisor::get_best_match(config.get_whisper_cache_dir());
        checks.push_back(check_speed(best));
        checks.push_back(check_hardware(best));
        bool can_work = true;
        for (const auto& check : checks) can_work = can_work && check.level != Level::Failure;
        if (*json) {
            // The ordered variant keeps the keys as inserted, with "ready" first; the plain json
            // type would sort them.
            nlohmann::ordered_json out = {{"ready", can_work}, {"checks", nlohmann::ordered_json::array()}};
            for (const auto& check : checks) {
                out["checks"].push_back(
                    {{"name", check.name}, {"status", level_word(check.level)}, {"detail", check.detail}, {"advice", check.advice}});
            }
            std::printf("%s\n", out.dump(2).c_str());
        } else {
            for (const auto& check : checks) {
                // Each mark is four characters wide, so the columns line up.
                const char* mark = check.level == Level::Ok ? "ok  " : check.level == Level::Warning ? "warn" : "FAIL";
                std::printf("[%s] %-32s %s\n", mark, check.name.c_str(), check.detail.c_str());
                if (!check.advice.empty()) std::printf("       → %s\n", check.advice.c_str());
            }
            std::printf("%s\n", can_work ? "Files can be transcribed on this machine."
                                         : "Something the program needs is missing; see FAIL above.");
        }
        // Thrown after the report is out, so the JSON and the text form both appear in full and
        // both end with exit code 1.
        if (!can_work) throw ExitCode(1);
    }});

    auto yes = std::make_shared<bool>(false);
    auto* setup_cmd = parent.add_subcommand(
        "setup", "Set up the local AI engine now: install Ollama if missing, start it, download the recommended model");
    setup_cmd->add_flag("-y,--yes", *yes, "Install without asking");
    commands.push_back({setup_cmd, [yes] {
        // Only an install asks: a server that already answers is used as it is.
        if (!setup::SetupHelper::is_ollama_running() && !setup::SetupHelper::is_ollama_installed() && !*yes) {
            // Without a terminal nobody can answer, so this stops with the --yes hint and does not
            // wait for input.
            if (!platform::stdin_is_terminal()) {
                throw UsageError("the Ollama runtime is not installed; run `kesmira setup --yes` to install it into " +
                                 llm::ollama_program::own_install_dir().string());
            }
            if (!confirm("Install the Ollama runtime into " + llm::ollama_program::own_install_dir().string() + "?")) {
                // A refusal ends as an error, so a calling script does not mistake it for a
                // finished setup.
                throw CommandError("nothing was installed");
            }
        }
        setup::SetupManager manager;
        const bool terminal = platform::stderr_is_terminal();
        std::string last, stage;
        bool drawn = false;  // a line waits on the terminal to be redrawn or ended
        int last_tenth = -1;
        bool complete = false;
        // Both callbacks hold references to the locals above, so wait() has to return before this
        // scope ends. `complete` and `last` are read only after it.
        manager.start_background_setup(
            [&](const StatusReport& told) {
                const std::string text = without_control_chars(status_text(told));  // may quote the server
                // Download texts arrive many times a second: on a terminal the line of one stage
                // is redrawn in place; elsewhere a line is written per stage and per 10 %.
                const std::string now = text.substr(0, text.find(" ("));
                // No percentage gives -1, so off the terminal such a stage is written once. "37"
                // gives 3, and the next line of that stage is written when 40 is reached.
                const std::string& percent = told.field("percent");
                const int tenth = percent.empty() ? -1 : std::atoi(percent.c_str()) / 10;
                if (terminal) {
                    // The same stage overwrites its line and clears the rest of it; a new stage
                    // moves to a fresh line, except for the very first text. The text is passed as
                    // an argument, so a percent sign in it is harmless.
                    std::fprintf(stderr, now == stage ? "\r%s\x1b[K" : (drawn ? "\n%s" : "%s"), text.c_str());
                    drawn = true;
                } else if (now != stage || tenth != last_tenth) {
                    std::fprintf(stderr, "%s\n", text.c_str());
                }
                std::fflush(stderr);
                last = text;
                stage = now;
                last_tenth = tenth;
            },
            [&] { complete = true; });
        manager.wait();
        if (drawn) std::fprintf(stderr, "\n");
        // The completion callback did not run, so the last status shown serves as the error
        // message.
        if (!complete) throw CommandError(last.empty() ? "the setup did not complete" : last);
        std::printf("The local AI engine is ready (%s).\n", manager.target_model().c_str());
    }});
}

}  // namespace kesmira::cli
