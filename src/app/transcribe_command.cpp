#include <cstdio>
#include <fstream>
#include <sstream>

#include "app/cli.h"
#include "app/progress_line.h"
#include "core/config_manager.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "speech/media_decoder.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::cli {
namespace {

std::atomic<bool> g_cancel{false};

// "HH:MM:SS,mmm" (SubRip) or "HH:MM:SS.mmm" (WebVTT).
std::string timestamp(double seconds, char separator) {
    const long long total_ms = static_cast<long long>(seconds * 1000.0 + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld%c%03lld", total_ms / 3600000, total_ms / 60000 % 60,
                  total_ms / 1000 % 60, separator, total_ms % 1000);
    return text;
}

}  // namespace

static std::string format_transcript(const speech::TranscriptionResult& result, const std::string& format) {
    std::ostringstream out;
    if (format == "json") {
        nlohmann::ordered_json json = {{"text", result.text},
                                       {"language", result.language},
                                       {"duration", result.duration_s},
                                       {"segments", nlohmann::ordered_json::array()}};
        for (const auto& segment : result.segments) {
            json["segments"].push_back({{"start", segment.start}, {"end", segment.end}, {"text", segment.text}});
        }
        out << json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    } else if (format == "srt") {
        int index = 1;
        for (const auto& segment : result.segments) {
            if (segment.text.empty()) continue;
            out << index++ << "\n"
                << timestamp(segment.start, ',') << " --> " << timestamp(segment.end, ',') << "\n"
                << segment.text << "\n\n";
        }
    } else if (format == "vtt") {
        out << "WEBVTT\n\n";
        for (const auto& segment : result.segments) {
            if (segment.text.empty()) continue;
            out << timestamp(segment.start, '.') << " --> " << timestamp(segment.end, '.') << "\n" << segment.text << "\n\n";
        }
    } else {
        out << result.text << "\n";
    }
    return out.str();
}

// A file to write: never a folder, and in a folder that exists (a typo must not create folders).
void check_output_target(const std::filesystem::path& output) {
    std::error_code ec;
    if (std::filesystem::is_directory(output, ec)) {
        throw UsageError("--output " + output.string() + " is a folder; give the path of a file to write");
    }
    const auto parent = output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(parent, ec)) {
        throw UsageError("--output: the folder " + parent.string() + " does not exist; create it first");
    }
}

void add_transcribe_command(CLI::App& parent, std::vector<Command>& commands) {
    struct Args {
        std::string file;
        std::string model;
        std::string language;
        std::string format = "text";
        std::string output;
        int threads = 0;
        bool no_fallback = false;
    };
    auto args = std::make_shared<Args>();
    auto* sub = parent.add_subcommand("transcribe", "Transcribe an audio or video file");
    sub->add_option("FILE", args->file, "Audio or video file")->required();
    sub->add_option("-m,--model", args->model,
                    "Model size (tiny, base, small, medium, large-v2, large-v3) or the path of a ggml model file; "
                    "default: the configured model");
    sub->add_option("-l,--language", args->language, "Language code (ja, en, …); default: detected");
    sub->add_option("-f,--format", args->format, "Output format")
        ->check(CLI::IsMember({"text", "json", "srt", "vtt"}));
    sub->add_option("-o,--output", args->output, "Write the result to this file instead of standard output");
    sub->add_option("-t,--threads", args->threads, "Processor threads (default: up to 4)")->check(CLI::Range(1, 256));
    sub->add_flag("--no-temperature-fallback", args->no_fallback,
                  "Decode once at temperature 0 (faster; may repeat itself on unclear audio)");

    commands.push_back({sub, [args] {
        // The target is checked before an hour of work, not after.
        if (!args->output.empty()) check_output_target(args->output);
        speech::check_media_file(args->file);
        ConfigManager config;
        const std::string model = args->model.empty() ? config.get_whisper_model() : args->model;
        ProgressLine download_line("Downloading model");
        ProgressLine transcribe_line("Transcribing");

        speech::WhisperTranscriber::Options options;
        options.config_mgr = &config;
        options.threads = args->threads;
        options.temperature_fallback = !args->no_fallback;
        options.download_progress = [&](std::uint64_t received, std::uint64_t total) {
            download_line.update(total > 0 ? static_cast<double>(received) / static_cast<double>(total) : -1.0,
                                 received);
        };
        speech::WhisperTranscriber transcriber(options);

        platform::raise_flag_on_interrupt(g_cancel);
        speech::TranscriptionResult result;
        try {
            transcriber.load_model(model, config.get_force_gpu(), &g_cancel);
            download_line.finish();
            result = transcriber.transcribe(
                std::filesystem::path(args->file), model, config.get_force_gpu(),
                args->language.empty() ? std::nullopt : std::optional<std::string>(args->language),
                [&](double fraction) { transcribe_line.update(fraction); }, &g_cancel);
            transcribe_line.update(1.0);
            transcribe_line.finish();
        } catch (const speech::TranscriptionCancelled&) {
            download_line.finish();
            transcribe_line.finish();
            throw Cancelled();
        } catch (const speech::EngineInvalidArgument& e) {
            throw UsageError(e.what());
        }
        const std::string text = format_transcript(result, args->format);
        if (args->output.empty()) {
            std::fwrite(text.data(), 1, text.size(), stdout);
        } else {
            platform::write_file_atomically(args->output, text);
        }
    }});
}

CLI::App* add_models_command(CLI::App& parent, std::vector<Command>& commands) {
    auto* models = parent.add_subcommand("models", "List the models on this machine");
    models->require_subcommand(1);
    auto* whisper = models->add_subcommand("whisper", "The cached Whisper models and the cache folder in use");
    commands.push_back({whisper, [] {
        ConfigManager config;
        const auto cache = config.get_whisper_cache_dir();
        std::printf("Cache folder: %s (%s)\n", cache.c_str(), config.get_whisper_cache_mode().c_str());
        speech::HubModelCache hub(cache);
        int found = 0;
        std::error_code ec;
        const auto snapshots = hub.repo_dir() / "snapshots";
        std::map<std::string, std::uintmax_t> files;
        if (std::filesystem::is_directory(snapshots, ec)) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(snapshots, ec)) {
                if (entry.is_regular_file(ec)) files[entry.path().filename().string()] = entry.file_size(ec);
            }
        }
        for (const auto& [name, size] : files) {
            std::printf("%-28s %8.1f MB\n", name.c_str(), static_cast<double>(size) / 1e6);
            ++found;
        }
        if (found == 0) std::fprintf(stderr, "No Whisper model is cached yet; one is downloaded at first use.\n");
    }});
    return models;
}

}  // namespace kesmira::cli
