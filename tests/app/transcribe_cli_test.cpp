// `kesmira transcribe` and `kesmira models whisper` as a user runs them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <map>
#include <nlohmann/json.hpp>

#include "../llm/fake_ollama.h"
#include "core/text.h"
#include "platform/process.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Runs the kesmira program as a child process and judges it by exit code, stdout, stderr and the
// files it leaves. This fixture covers plain transcription and the model cache. SavedMeetingCli,
// further down, adds a fake Ollama server and a settings folder, so that records can be saved,
// shown, exported and updated. Both give a test its own temporary home, which runs within that
// test share, so what one run stores is there for the next. Exit code 1 stands for work that
// failed, 2 for a command line that was refused.
class TranscribeCli : public ::testing::Test {
protected:
    platform::ProcessResult run(std::vector<std::string> args, test::EnvChanges env = {}) {
        return test::run_kesmira(dir.path(), std::move(args), std::move(env));
    }
    // The model path sits at index 3, and the download test overwrites args[3] to choose another
    // model. Keep that position when adding options; append new ones at the end.
    std::vector<std::string> base(const fs::path& file) {
        return {"transcribe", file.string(), "--model", test::media_fixtures().tiny_model.string(),
                "--no-temperature-fallback", "--threads", "2"};
    }
    test::TempDir dir;
};

}  // namespace

TEST_F(TranscribeCli, WritesAllFourFormats) {
    const auto& f = test::media_fixtures();
    // The lambda is called on the spot: it copies the base arguments, appends the options of this
    // run and hands the result to run().
    auto json_run = run([&] { auto a = base(f.mp3); a.insert(a.end(), {"--format", "json", "--language", "en"}); return a; }());
    ASSERT_EQ(json_run.exit_code, 0) << json_run.stderr_text;
    const auto json = nlohmann::json::parse(json_run.stdout_text);
    EXPECT_EQ(json["language"], "en");
    // The wide tolerance accepts 2.5 to 7.5 s.
    EXPECT_NEAR(json["duration"].get<double>(), 5.0, 2.5);
    ASSERT_FALSE(json["segments"].empty());
    for (const auto& s : json["segments"]) EXPECT_LE(s["start"].get<double>(), s["end"].get<double>());
    // Progress goes to stderr, which is why stdout could be parsed as JSON above without removing
    // anything.
    EXPECT_NE(json_run.stderr_text.find("Transcribing: 100%"), std::string::npos) << json_run.stderr_text;

    auto srt = run([&] { auto a = base(f.wav); a.insert(a.end(), {"-f", "srt", "-o", (dir / "out.srt").string()}); return a; }());
    ASSERT_EQ(srt.exit_code, 0) << srt.stderr_text;
    // With -o the transcript goes to the file alone, so a pipe reading stdout gets nothing.
    EXPECT_TRUE(srt.stdout_text.empty());
    const auto srt_text = test::read_file(dir / "out.srt");
    EXPECT_TRUE(srt_text.starts_with("1\n00:00:")) << srt_text;
    EXPECT_NE(srt_text.find(" --> 00:00:"), std::string::npos);
    EXPECT_NE(srt_text.find(','), std::string::npos);

    auto vtt = run([&] { auto a = base(f.ogg); a.insert(a.end(), {"--format", "vtt"}); return a; }());
    ASSERT_EQ(vtt.exit_code, 0) << vtt.stderr_text;
    EXPECT_TRUE(vtt.stdout_text.starts_with("WEBVTT\n\n00:00:")) << vtt.stdout_text;

    auto text = run(base(f.mp4));
    ASSERT_EQ(text.exit_code, 0) << text.stderr_text;
    EXPECT_FALSE(text.stdout_text.empty());
    EXPECT_EQ(text.stdout_text.back(), '\n');
}

TEST_F(TranscribeCli, BadInputsFailCleanly) {
    const auto& f = test::media_fixtures();
    // The three files fail for different reasons: no media at all, media without an audio track,
    // and a container cut short. In each case the message must name the file and stdout must stay
    // empty, so a script never takes half a result for a transcript.
    for (const auto& file : {f.random_bytes, f.video_only, f.truncated_mp4}) {
        auto result = run(base(file));
        EXPECT_EQ(result.exit_code, 1) << file;
        EXPECT_NE(result.stderr_text.find(file.string()), std::string::npos) << result.stderr_text;
        EXPECT_TRUE(result.stdout_text.empty());
    }
    // An unknown format is a usage error, hence 2 and not the 1 of an unreadable file.
    auto bad_format = run([&] { auto a = base(f.wav); a.insert(a.end(), {"--format", "docx"}); return a; }());
    EXPECT_EQ(bad_format.exit_code, 2);
    auto bad_size = run({"transcribe", f.wav.string(), "--model", "gigantic"});
    EXPECT_EQ(bad_size.exit_code, 2);
    EXPECT_NE(bad_size.stderr_text.find("gigantic"), std::string::npos);
}

TEST_F(TranscribeCli, MissingModelWithoutNetworkSaysItCouldNotBeDownloaded) {
    auto result = run({"transcribe", test::media_fixtures().wav.string(), "--model", "tiny"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("ggml-tiny-q8_0.bin could not be downloaded"), std::string::npos)
        << result.stderr_text;
    // One line break in all of stderr means the failure is told in a single line, with no progress
    // output or second message around it.
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 1) << result.stderr_text;
}

TEST_F(TranscribeCli, ModelsWhisperListsTheCache) {
    auto empty = run({"models", "whisper"});
    EXPECT_EQ(empty.exit_code, 0);
    // The model cache is under the local data folder of the temporary home, so the listing does
    // not depend on models installed on the machine.
    EXPECT_NE(empty.stdout_text.find("Cache folder: " + (dir / "local/Kesmira/models/whisper").string()),
              std::string::npos);
    // The layout is that of a Hugging Face cache: models--owner--name, then snapshots, then a
    // folder per commit. The listing has to find a file at this depth.
    const auto snapshot = dir / "local/Kesmira/models/whisper/models--ggerganov--whisper.cpp/snapshots/abc";
    // 2,000,000 bytes must be listed as 2.0 MB, so sizes count in powers of ten; divided by
    // 1,048,576 the same file would show as 1.9.
    test::write_file(snapshot / "ggml-base-q8_0.bin", std::string(2000000, 'm'));
    auto listed = run({"models", "whisper"});
    EXPECT_NE(listed.stdout_text.find("ggml-base-q8_0.bin"), std::string::npos);
    EXPECT_NE(listed.stdout_text.find("2.0 MB"), std::string::npos) << listed.stdout_text;
}

TEST_F(TranscribeCli, DownloadsTheModelFromTheHubOnFirstUse) {
    // A Hub on 127.0.0.1 that serves the tiny model under the name of the "tiny" size.
    const std::string model = test::read_file(test::media_fixtures().tiny_model);
    // Declared after the model text, and its handler also refers to the counter below by
    // reference, so both must stay alive as long as requests can arrive.
    test::HttpTestServer hub;
    int requests = 0;
    hub.server().Get("/ggerganov/whisper.cpp/resolve/main/ggml-tiny-q8_0.bin",
                     [&](const httplib::Request&, httplib::Response& res) {
                         ++requests;
                         // The commit told in this header becomes the snapshot folder's name,
                         // which the path check after the first run relies on.
                         res.set_header("X-Repo-Commit", "abc123");
                         res.set_content(model, "application/octet-stream");
                     });
    auto args = base(test::media_fixtures().wav);
    // Replaces the model path from base() with a size name, which sends the program to the cache
    // and then to the Hub.
    args[3] = "tiny";
    auto first = run(args, {{"HF_ENDPOINT", hub.url()}});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_NE(first.stderr_text.find("Downloading model"), std::string::npos) << first.stderr_text;
    EXPECT_TRUE(fs::exists(dir / "local/Kesmira/models/whisper/models--ggerganov--whisper.cpp/snapshots/abc123/ggml-tiny-q8_0.bin"));
    auto second = run(args, {{"HF_ENDPOINT", hub.url()}});
    EXPECT_EQ(second.exit_code, 0);
    // Still one request after two runs: the second found the file in the cache and did not ask the
    // server again.
    EXPECT_EQ(requests, 1);
    EXPECT_EQ(second.stderr_text.find("Downloading model"), std::string::npos);
}

TEST_F(TranscribeCli, InterruptCancelsCleanly) {
    // Three minutes of speech keep the engine busy well past the interrupt.
    const auto long_audio = dir / "long.wav";
    std::vector<std::string> sox = {"sox"};
    // sox joins its input files end to end, so 36 copies of a clip of about 5 s give 36 × 5 = 180
    // s.
    for (int i = 0; i < 36; ++i) sox.push_back(test::media_fixtures().wav.string());
    sox.push_back(long_audio.string());
    test::run_or_fail(sox);
    auto args = base(long_audio);
    args.insert(args.end(), {"--output", (dir / "out.txt").string(), "-v"});
    // execv does not search PATH and takes the program from argv[0], so the binary's full path
    // goes in front.
    args.insert(args.begin(), test::kesmira_binary());
    const auto err_path = dir / "stderr.txt";
    // Forked by hand because the test needs the process id to send a signal while the program
    // runs; run() only hands back a finished result.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // Only the child enters this block, and it never leaves it: if execv fails, _exit(127) ends
    // the process at once, so that a second copy of the test does not run on.
    if (child == 0) {
        ::setenv("APPDATA", (dir / "roaming").c_str(), 1);
        ::setenv("LOCALAPPDATA", (dir / "local").c_str(), 1);
        // stderr goes to a file because the parent has to read it while the child is still
        // running.
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, STDERR_FILENO);
        std::vector<char*> argv;
        // The pointers refer to the strings inside args, so args must not change between here and
        // execv.
        for (auto& a : args) argv.push_back(a.data());
        // execv finds the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Interrupt once the engine is really at work, not during start-up.
    const bool started = test::wait_until(
        [&] { return test::read_file(err_path).find("Starting transcription of") != std::string::npos; },
        std::chrono::seconds(60));
    ::kill(child, SIGINT);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Checked only after the signal and waitpid. Asserting earlier would return from the test with
    // the child still running and not reaped.
    ASSERT_TRUE(started) << test::read_file(err_path);
    const auto stderr_text = test::read_file(err_path);
    // The program must catch the signal and exit by itself. Had SIGINT killed it, WIFEXITED would
    // be false and there would be no exit code to read.
    ASSERT_TRUE(WIFEXITED(status)) << stderr_text;
    // 130 is the shell's convention for an interrupted command: 128 plus SIGINT, which is 2.
    EXPECT_EQ(WEXITSTATUS(status), 130) << stderr_text;
    EXPECT_NE(stderr_text.find("kesmira: cancelled"), std::string::npos) << stderr_text;
    // A cancelled run leaves no output file, not even a partial one.
    EXPECT_FALSE(fs::exists(dir / "out.txt"));
}

namespace {

// A stored meeting from the command line, against a fake Ollama for the title and category.
class SavedMeetingCli : public ::testing::Test {
protected:
    void SetUp() override {
        // The address is stored in the settings under home, so the later runs of the test reach
        // the fake server without an option of their own.
        ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", ollama.url()}).exit_code, 0);
        ollama.chat_answer = "予算会議";
        // 30 s a voice: long enough for the tiny model to say over 50 characters, so a title is asked for.
        test::run_or_fail({"sox", "-n", "-r", "16000", "-c", "1", file.string(), "synth", "30", "sine", "180", "vol", "0.5",
                           ":", "synth", "30", "sine", "700", "vol", "0.5", ":", "synth", "30", "sine", "180", "vol", "0.5"});
    }
    platform::ProcessResult run(std::vector<std::string> args) {
        // Nothing is expected to answer at this address, so a run that lacks a model fails to
        // fetch it instead of reaching a real server.
        return test::run_kesmira(home.path(), std::move(args), {{"KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9"}});
    }
    std::vector<std::string> transcribe(std::vector<std::string> extra) {
        std::vector<std::string> args{"transcribe", file.string(), "--model", test::media_fixtures().tiny_model.string(),
                                      "--no-temperature-fallback", "--threads", "2", "--no-vad"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    test::TempDir home;
    test::TempDir work;
    // Built from work, so it must be declared after it: members are initialised in the order of
    // their declaration.
    fs::path file = work / "aba.wav";
    test::FakeOllama ollama;
};

}  // namespace

TEST_F(SavedMeetingCli, SaveWithSpeakersThenExportAndUpdate) {
    // Puts the speaker models in place beforehand, since run() gives the program no server to
    // fetch them from.
    test::write_diarization_models(home / "local" / "Kesmira" / "models");
    const auto saved = run(transcribe({"--save", "--diarize", "--project", "営業/定例"}));
    ASSERT_EQ(saved.exit_code, 0) << saved.stderr_text;
    // With --save, stdout carries the new record's id and a line break, nothing else; the id is
    // the handle for show, export and update below.
    const std::string id(kesmira::strip(saved.stdout_text));
    ASSERT_FALSE(id.empty());
    // Every stage in English on a line of its own; the bar is complete before the next stage.
    for (const char* stage : {"Loading the Whisper model...\n", "Transcribing...\n", "Transcribing: 100%\n",
                              "Telling the speakers apart...\n", "Asking the language model for a title and a category...\n"}) {
        EXPECT_NE(saved.stderr_text.find(stage), std::string::npos) << stage << saved.stderr_text;
    }

    const auto shown = run({"show", id, "--json"});
    ASSERT_EQ(shown.exit_code, 0) << shown.stderr_text;
    const auto meeting = nlohmann::json::parse(shown.stdout_text);
    EXPECT_EQ(meeting["title"], "予算会議 (aba.wav)");
    // The slash typed in the project name is stored as an underscore, and the same name serves as
    // the folder under records.
    EXPECT_EQ(meeting["project_name"], "営業_定例");
    EXPECT_EQ(meeting["audio_path"], (home / "roaming" / "Kesmira" / "records" / "営業_定例" / "aba.wav").string());
    EXPECT_EQ(meeting["category"], "予算会議");  // the fake server's one answer
    const auto& segments = meeting["transcript_segments"];
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) EXPECT_TRUE(segment.contains("speaker")) << segment.dump();

    const auto out = work / "out";
    fs::create_directories(out);
    struct Case {
        const char* format;
        const char* starts;  // of the message
    };
    for (const Case& c : {Case{"md", "Knowledge_"}, Case{"speakers", "Transcript_"}, Case{"audio", "export_"},
                          Case{"srt", "Transcript_"}, Case{"docx", "Minutes_"}}) {
        const auto exported = run({"export", id, "--format", c.format, "--output", out.string()});
        EXPECT_EQ(exported.exit_code, 0) << c.format << exported.stderr_text;
        EXPECT_TRUE(exported.stdout_text.starts_with("Wrote " + (out / c.starts).string())) << exported.stdout_text;
    }
    // A second export of the same kind lands beside the first.
    const auto again = run({"export", id, "--format", "md", "--output", out.string()});
    EXPECT_NE(again.stdout_text.find(" (2).md"), std::string::npos) << again.stdout_text;
    // An output folder that does not exist is refused, not created.
    EXPECT_EQ(run({"export", id, "--format", "md", "--output", (work / "missing").string()}).exit_code, 2);

    const auto updated = run({"update", id, "--title", "新しい題", "--category", "人事", "--project", "営業/定例"});
    EXPECT_EQ(updated.exit_code, 0) << updated.stderr_text;
    EXPECT_EQ(updated.stdout_text, "Updated record " + id + ".\n");
    const auto after = nlohmann::json::parse(run({"show", id, "--json"}).stdout_text);
    EXPECT_EQ(after["title"], "新しい題");
    EXPECT_EQ(after["category"], "人事");
    EXPECT_EQ(after["project_name"], "営業_定例");  // one project, however it was typed
    // Exactly one line: the update with the slash spelling found the existing project and did not
    // add a second.
    EXPECT_EQ(run({"projects"}).stdout_text, "営業_定例\n");
    // An update with nothing to change is a usage error (2); an id that matches no record is a
    // failure of the work (1).
    EXPECT_EQ(run({"update", id}).exit_code, 2);
    EXPECT_EQ(run({"update", "999", "--title", "x"}).exit_code, 1);
}

TEST_F(SavedMeetingCli, DiarizationThatCannotRunOnlyLeavesOutTheSpeakers) {
    // No models, and no server to download them from.
    const auto plain = run(transcribe({"--diarize", "--format", "json"}));
    // Losing the speakers costs a warning only; the transcript is still written and the run counts
    // as a success.
    ASSERT_EQ(plain.exit_code, 0) << plain.stderr_text;
    EXPECT_NE(plain.stderr_text.find("warning: the speakers were not told apart: "), std::string::npos) << plain.stderr_text;
    EXPECT_EQ(plain.stdout_text.find("\"speaker\""), std::string::npos);
    // Options of a stored meeting need --save (a project alone chooses the glossary).
    EXPECT_EQ(run(transcribe({"--category", "x"})).exit_code, 2);
    EXPECT_EQ(run(transcribe({"--save", "--output", (work / "x.txt").string()})).exit_code, 2);
}

TEST_F(TranscribeCli, WithoutAnEngineBackendForTheProcessorFailsSayingSo) {
    const auto empty = dir / "no-backends";
    fs::create_directories(empty);
    // Audio and model are the same valid ones as elsewhere, so the empty backend folder is the one
    // thing that can make this run fail.
    auto result = run(base(test::media_fixtures().wav), {{"KESMIRA_GGML_BACKEND_DIR", empty.string()}});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.stderr_text.find("no CPU backend for this processor"), std::string::npos) << result.stderr_text;
    EXPECT_TRUE(result.stdout_text.empty());
}

namespace {

// Whether the text is valid UTF-8 without control characters other than line breaks.
std::string odd_bytes_in(const std::string& text) {
    // Text that is already valid comes back unchanged, so a difference means something had to be
    // dropped.
    if (drop_invalid_utf8(text) != text) return "invalid UTF-8";
    // Looks at code points and not bytes: あ is E3 81 82, and its bytes 81 and 82 would wrongly
    // fall into the range from 0x7f to 0x9f tested below.
    for (const char32_t c : utf8_to_code_points(text)) {
        // Covers the controls below 0x20, DEL (0x7f) and U+0080 to U+009F. A tab or carriage
        // return counts as odd too; the line feed alone is let through.
        if ((c < 0x20 && c != '\n') || (c >= 0x7f && c < 0xa0)) return "control character " + std::to_string(c);
    }
    return "";
}

}  // namespace

TEST_F(SavedMeetingCli, OddBytesFromTheModelReachNoOutput) {
    // A model whose tokens spell a character cut in two (あ = E3 81 | 82), bytes that start
    // nothing, control characters and terminal escapes, beside plain text.
    const std::vector<std::string> tokens{"\xe3\x81", "\x82", "\xff", "\x01\x02\x07", "\x1b[2J", "会", "\xc2\x9b" "31m",
                                          " ok", "\t", "\x7f"};
    std::string vocabulary;
    // The file separates tokens by NUL bytes. The char '\0' is appended as a real byte, whereas
    // the string literal "\0" would add nothing.
    for (const auto& token : tokens) vocabulary += token + '\0';
    test::write_file(work / "vocabulary", vocabulary);
    const auto model = work / "odd-model.bin";
    test::run_or_fail({test::make_whisper_model_binary(), model.string(), "--vocabulary", (work / "vocabulary").string()});
    auto transcribe_with = [&](std::vector<std::string> extra) {
        auto args = transcribe(std::move(extra));
        // Index 3 is the model path that transcribe() filled in.
        args[3] = model.string();
        return run(args);
    };

    std::map<std::string, std::string> outputs;  // what each output holds
    for (const char* format : {"text", "json", "srt", "vtt"}) {
        const auto result = transcribe_with({"--format", format});
        ASSERT_EQ(result.exit_code, 0) << format << result.stderr_text;
        outputs[std::string("transcribe --format ") + format] = result.stdout_text;
        outputs[std::string("stderr of ") + format] = result.stderr_text;
    }
    const auto saved = transcribe_with({"--save"});
    ASSERT_EQ(saved.exit_code, 0) << saved.stderr_text;
    const std::string id(strip(saved.stdout_text));
    outputs["show --json"] = run({"show", id, "--json"}).stdout_text;
    outputs["show"] = run({"show", id}).stdout_text;
    {
        // Reads the stored row directly, so odd bytes in the database are noticed even if show
        // would clean them on the way out. The block closes the database before the exports run.
        SQLite::Database db((home / "roaming" / "Kesmira" / "history.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement row(db, "SELECT transcript, transcript_segments, title FROM meetings WHERE id = ?");
        // Parameters are bound from 1, while the columns read below are numbered from 0.
        row.bind(1, std::stoi(id));
        ASSERT_TRUE(row.executeStep());
        for (int i = 0; i < 3; ++i) outputs["database column " + std::to_string(i)] = row.getColumn(i).getString();
    }
    const auto out = work / "out";
    fs::create_directories(out);
    for (const char* format : {"md", "speakers", "srt", "vtt", "json"}) {
        const auto exported = run({"export", id, "--format", format, "--output", out.string()});
        EXPECT_EQ(exported.exit_code, 0) << format << exported.stderr_text;
    }
    for (const auto& entry : fs::directory_iterator(out)) outputs["export " + entry.path().filename().string()] = test::read_file(entry.path());
    // Four formats with stdout and stderr give 8, then 2 from show, 3 columns and 5 exported
    // files: 18. A missing export or two outputs under one name would make the number smaller, and
    // the loop below would check less than it seems to.
    EXPECT_EQ(outputs.size(), 8u + 2u + 3u + 5u);

    // The text is printed in hex so that a failure shows the exact bytes and sends no escape
    // sequence to the terminal.
    for (const auto& [name, text] : outputs) EXPECT_EQ(odd_bytes_in(text), "") << name << ": " << hex_encode(text);
    // The model did speak its odd tokens: invalid bytes replaced, the escapes' control bytes gone.
    const std::string& transcript = outputs["database column 0"];
    // EF BF BD is U+FFFD, the replacement character.
    EXPECT_NE(transcript.find("\xEF\xBF\xBD"), std::string::npos) << transcript;
    // Of the escape ESC [2J only the ESC byte is removed; the printable rest stays as harmless
    // text and proves that the token was really spoken.
    EXPECT_NE(transcript.find("[2J"), std::string::npos) << transcript;
}
