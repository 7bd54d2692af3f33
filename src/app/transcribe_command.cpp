/*
 * Adds the transcribe subcommand and, when it runs, turns one media file into either a stored
 * meeting or a written transcript. Parsing fills a shared argument block that the registered
 * callback reads later, so registration and work happen at different times. With --save the job
 * goes to TranscriptionService, whose stages come back over the event bus and whose meeting id is
 * printed. Otherwise the callback itself loads the model, transcribes, applies the glossary,
 * labels speakers if asked and writes the text. Both paths share one transcriber and one cancel
 * flag.
 */
#include <cstdio>

#include "app/cli.h"
#include "app/progress_line.h"
#include "app/status_lines.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "pipeline/meeting_glossary.h"
#include "pipeline/transcription_service.h"
#include "speech/speaker_diarization.h"
#include "speech/speech_detector.h"
#include "store/history_manager.h"
#include "core/text.h"
#include "platform/file_io.h"
#include "platform/interrupt.h"
#include "speech/media_decoder.h"
#include "speech/media_transcription.h"
#include "speech/transcript_writer.h"
#include "speech/whisper_transcriber.h"

namespace kesmira::cli {
namespace {

// Raised by an interrupt and polled through a pointer by model loading, transcription and
// diarization alike. It has static lifetime because the interrupt hook keeps referring to it after
// this callback has handed it over.
std::atomic<bool> g_cancel{false};

// A file to write: never a folder, and in a folder that exists (a typo must not create folders).
void check_output_target(const std::filesystem::path& output) {
    // The error_code overloads make a path that does not exist yet, the usual case for a new file,
    // answer false instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_directory(output, ec)) {
        throw UsageError("--output " + output.string() + " is a folder; give the path of a file to write");
    }
    // A bare name has no parent path, so "notes.txt" is checked against ".", while "out/notes.txt"
    // is checked against "out".
    const auto parent = output.has_parent_path() ? output.parent_path() : std::filesystem::path(".");
    if (!std::filesystem::is_directory(parent, ec)) {
        throw UsageError("--output: the folder " + parent.string() + " does not exist; create it first");
    }
}

}  // namespace

void add_transcribe_command(CLI::App& parent, std::vector<Command>& commands) {
    struct Args {
        std::string file;
        std::string model;
        std::string language;
        std::string format = "text";
        std::string output;
        // Zero means the option was not given: the range checks below start at 1, so a user cannot
        // pass it. The same holds for max_tokens.
        int threads = 0;
        int max_tokens = 0;
        bool no_fallback = false;
        bool save = false;
        std::optional<std::string> project;
        std::optional<std::string> category;
        bool diarize = false;
        bool visual = false;
        bool no_vad = false;
    };
    // The options below bind to fields of this object and the callback copies the pointer, so the
    // fields outlive this function and are still there when parsing and the command itself run.
    auto args = std::make_shared<Args>();
    auto* sub = parent.add_subcommand("transcribe", "Transcribe an audio or video file");
    sub->add_option("FILE", args->file, "Audio or video file")->required();
    sub->add_option("-m,--model", args->model,
                    "Model size (tiny, base, small, medium, large-v2, large-v3, large-v3-turbo), an imported model's name "
                    "(kesmira models import) or the path of a ggml model file; "
                    "default: the configured model");
    sub->add_option("-l,--language", args->language, "Language code (ja, en, …); default: detected");
    auto* format_option = sub->add_option("-f,--format", args->format, "Output format")
                              ->check(CLI::IsMember({"text", "json", "srt", "vtt"}));
    auto* output_option =
        sub->add_option("-o,--output", args->output, "Write the result to this file instead of standard output");
    sub->add_option("-t,--threads", args->threads, "Processor threads (default: one per physical core)")
        ->check(CLI::Range(1, 256));
    sub->add_flag("--no-temperature-fallback", args->no_fallback,
                  "Decode once at temperature 0 (faster; may repeat itself on unclear audio)");
    sub->add_option("--max-tokens", args->max_tokens,
                    "End each decode after this many tokens, as one segment (for benchmarks with "
                    "random-weight models, which never end by themselves)")
        ->check(CLI::Range(1, 224));
    auto* save_flag = sub->add_flag("--save", args->save,
                                    "Store the meeting (copy, title, category) in the history and print its id");
    sub->add_option("--project", args->project,
                    "Project of the meeting: its glossary is used, and with --save it is stored there (default: その他)");
    sub->add_option("--category", args->category, "Category of the stored meeting (default: chosen by the AI)")
        ->needs(save_flag);
    sub->add_flag("--diarize", args->diarize, "Tell speakers apart");
    sub->add_flag("--visual", args->visual, "Keep a still frame every 10 s of a video with the meeting")->needs(save_flag);
    sub->add_flag("--no-vad", args->no_vad, "Transcribe silence too (speech detection off)");
    // A saved meeting prints its id and returns before any transcript is formatted, so --format
    // and --output would have no effect there; the parser rejects the combination instead.
    format_option->excludes(save_flag);
    output_option->excludes(save_flag);

    commands.push_back({sub, [args] {
        // The target is checked before an hour of work, not after.
        if (!args->output.empty()) check_output_target(args->output);
        speech::check_media_file(args->file);
        ConfigManager config;
        const std::string model = args->model.empty() ? config.get_whisper_model() : args->model;
        // The flag can switch speech detection off but not on: with the setting off, leaving out
        // --no-vad changes nothing.
        const bool use_vad = config.get_vad_filter() && !args->no_vad;
        // No value, rather than an empty string, is what asks for the language to be detected.
        const auto language = args->language.empty() ? std::nullopt : std::optional<std::string>(args->language);
        // Declared before the transcriber because its download callback holds a reference to this
        // line; locals are destroyed in reverse order, so the line and the config both outlive the
        // transcriber.
        ProgressLine download_line("Downloading model");
        ProgressLine transcribe_line("Transcribing");

        speech::WhisperTranscriber::Options options;
        options.config_mgr = &config;
        options.threads = args->threads;
        options.temperature_fallback = !args->no_fallback;
        options.max_tokens = args->max_tokens;
        options.download_progress = [&](std::uint64_t received, std::uint64_t total) {
            // A total of 0 means the size is unknown, and -1.0 is passed instead of dividing by
            // it. With 50 of 200 bytes received the fraction is 0.25.
            download_line.update(total > 0 ? static_cast<double>(received) / static_cast<double>(total) : -1.0,
                                 received);
        };
        speech::WhisperTranscriber transcriber(options);
        platform::raise_flag_on_interrupt(g_cancel);

        if (args->save) {
            store::HistoryManager* history = nullptr;
            // The history is asked for on this path alone, so a plain transcription does not fail
            // here because of it. A failure becomes a command error before any transcription
            // starts.
            try {
                history = &store::history_mgr();
            } catch (const store::HistoryError& e) {
                throw CommandError(e.what());
            }
            pipeline::TranscriptionService service(config, transcriber, history);
            // Each stage on a line of its own; the transcription's progress as a bar, which is
            // complete once a later stage begins (speech detection may end it short of 100 %).
            bool transcribing = false;
            // The flag is set after the matching status has been printed, so the following status,
            // whatever it is, fills and closes the bar before its own line appears. The comparison
            // is on the exact text: if the published wording changes, the bar is no longer
            // completed.
            auto status_line = event_bus().on_status([&](const std::string& status) {
                if (transcribing) transcribe_line.update(1.0);
                transcribe_line.finish();
                transcribing = false;
                print_status(status);
                transcribing = status == "文字起こし実行中...";
            });
            auto progress = event_bus().on_progress([&](double fraction) { transcribe_line.update(fraction); });
            pipeline::FileTranscriptionOptions job;
            job.language = language;
            job.project_name = args->project.value_or(pipeline::DEFAULT_PROJECT_NAME);
            job.category = args->category.value_or("");
            job.use_visual = args->visual;
            job.use_diarization = args->diarize;
            job.use_vad = use_vad;
            job.cancel = &g_cancel;
            try {
                const auto result = service.transcribe_file_sync(args->file, model, job);
                transcribe_line.finish();
                // The meeting exists even when the copy failed, so this is a warning and the id is
                // still printed. It goes to stderr to leave the id alone on standard output for
                // scripts.
                if (result.copy_error) {
                    std::fprintf(stderr,
                                 "kesmira: warning: the meeting is stored, but the recording could not be copied into "
                                 "the records folder (%s); the meeting points at the original file\n",
                                 result.copy_error->c_str());
                }
                std::printf("%lld\n", static_cast<long long>(result.meeting_id));
            } catch (const speech::TranscriptionCancelled&) {
                transcribe_line.finish();
                throw Cancelled();
            } catch (const speech::EngineInvalidArgument& e) {
                throw UsageError(e.what());
            }
            return;
        }

        speech::TranscriptionResult result;
        try {
            // Loading comes first, apart from the transcription call, so that a download can
            // finish its own progress line before the transcription bar is drawn.
            transcriber.load_model(model, config.get_force_gpu(), &g_cancel);
            download_line.finish();
            auto progress = [&](double fraction) { transcribe_line.update(fraction); };
            // In windows: memory does not grow with the length of the file.
            speech::SpeechDetector detector;
            // Used without --project too, with the default project's name. The glossary acts
            // twice: its vocabulary goes into the transcription, and its corrections are applied
            // to what comes out.
            const auto glossary = pipeline::MeetingGlossary::load(
                app_paths().DEFAULT_DB_PATH.string(), args->project.value_or(pipeline::DEFAULT_PROJECT_NAME));
            result = speech::transcribe_media_file(transcriber, use_vad ? &detector : nullptr, args->file, model,
                                                   config.get_force_gpu(), language, progress, &g_cancel,
                                                   speech::STREAM_WINDOW_S, glossary.vocabulary());
            glossary.correct(result.segments);
            // The full text is a string of its own, so correcting the segments leaves it
            // unchanged; both need the pass to agree with each other.
            result.text = glossary.correct(result.text);
            transcribe_line.update(1.0);
            transcribe_line.finish();
            if (args->diarize) {
                print_status("話者分離実行中...");
                try {
                    const auto turns = speech::diarization().process_file(args->file, &g_cancel);
                    // Segments are replaced after both diarization and merging have succeeded, so
                    // a failure in either leaves the transcript as it was, without speakers, and
                    // it is still written. Cancellation is rethrown to the outer handler so that
                    // it ends the command instead of counting as a skipped step.
                    result.segments = pipeline::merge_segments_with_speakers(result.segments, turns);
                } catch (const speech::TranscriptionCancelled&) {
                    throw;
                } catch (const std::exception& e) {
                    print_status(std::string("⚠️ 話者分離スキップ: ") + e.what());
                }
            }
        } catch (const speech::TranscriptionCancelled&) {
            // An interrupt can arrive during the download or during the transcription, so both
            // lines are closed before the error leaves.
            download_line.finish();
            transcribe_line.finish();
            throw Cancelled();
        } catch (const speech::EngineInvalidArgument& e) {
            throw UsageError(e.what());
        }
        const std::string text =
            speech::write_transcript(result, speech::transcript_format_named(args->format).value_or(speech::TranscriptFormat::Text));
        if (args->output.empty()) {
            // Written by length, with no newline added, so standard output gets exactly the bytes
            // of the transcript.
            std::fwrite(text.data(), 1, text.size(), stdout);
        } else {
            platform::write_file_atomically(args->output, text);
        }
    }});
}

}  // namespace kesmira::cli
