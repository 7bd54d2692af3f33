/*
 * Checks how WhisperTranscriber chooses a device, falls back when a load or a run fails, and
 * assembles its results. Most tests put a ScriptedBackend in place of the engine: they set its
 * hooks and segments, call the transcriber, then compare the recorded loads, the captured log and
 * the status messages with what the fallback rules demand. The RealEngine tests run whisper.cpp
 * itself on a tiny model with random weights, so they look at order, ranges, cancellation and
 * errors rather than at words.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/logging.h"
#include "platform/environment.h"
#include "speech/media_decoder.h"
#include "speech/model_manager.h"
#include "speech/whisper_transcriber.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// A backend whose loads and runs follow a script, recording what was asked of it.
struct ScriptedBackend : WhisperBackend {
    struct Load {
        Device device;
        ComputeType compute;
    };
    std::vector<Load> loads;
    // Throwing from here makes a load fail, and the arguments let a test fail one device and
    // accept another.
    std::function<void(Device, ComputeType)> on_load = [](Device, ComputeType) {};
    // Delivered as the engine would give them, with unrounded times and leading spaces; tidying
    // them is the transcriber's work.
    std::vector<EngineSegment> segments;
    // Counts across every model this backend has loaded, so the first run after a reload continues
    // the numbering instead of starting at 0 again.
    int runs = 0;
    std::function<void(int run)> on_run = [](int) {};
    bool gpu = false;
    std::optional<EngineDevice> device;

    struct Model : WhisperModel {
        // Not owned: the backend has to outlive the models it hands out.
        ScriptedBackend* owner;
        explicit Model(ScriptedBackend* o) : owner(o) {}
        DecodeOutput run(const std::vector<float>&, const DecodeOptions& options,
                         const std::function<void(const EngineSegment&)>& on_segment,
                         const std::atomic<bool>*) override {
            // Holds for the greedy utterance run too, so greedy decoding must not reach the
            // backend as a changed beam size.
            EXPECT_EQ(options.beam_size, 5);
            // The counter moves before the hook runs, so a run that throws is still counted and
            // the retry is seen as run 1. The hook comes before the segments, so a failing run
            // delivers none.
            owner->on_run(owner->runs++);
            for (const auto& s : owner->segments) on_segment(s);
            return {options.language.value_or("en")};
        }
    };
    std::unique_ptr<WhisperModel> load(const fs::path&, Device device, ComputeType compute) override {
        // Recorded before the hook can throw, so failed attempts appear in the list as well.
        loads.push_back({device, compute});
        on_load(device, compute);
        return std::make_unique<Model>(this);
    }
    bool has_gpu_backend() override { return gpu; }
    std::optional<EngineDevice> gpu_device() override { return device; }
    std::vector<std::string> gpu_failures;
    void gpu_failed(const std::string& why) override {
        gpu_failures.push_back(why);
        gpu = false;  // as the real engine does: not used again
    }
};

class Transcriber : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        // The content does not matter to the scripted backend, but the path has to name a file for
        // the transcriber to take it as a model.
        test::write_file(model_file, "weights");
    }
    std::unique_ptr<WhisperTranscriber> make() {
        return std::make_unique<WhisperTranscriber>(
            WhisperTranscriber::Options{.cache_dir = dir / "cache",
                                        .models = &models,
                                        .backend = backend,
                                        .on_status = [this](const std::string& text) { statuses.push_back(text); }});
    }
    void fake_nvidia_smi(const std::string& body) { test::write_fake_program(dir / "bin", "nvidia-smi", body); }

    test::TempDir dir;
    test::LogCapture log;
    // The test's own folder comes first in the search path, so a fake nvidia-smi wins over an
    // installed one.
    test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    fs::path model_file = dir / "model.bin";
    ModelManager models{dir / "models"};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::vector<std::string> statuses;
};

}  // namespace

TEST_F(Transcriber, RegistersAndLoadsOnCpuWithoutAGpu) {
    auto t = make();
    // Registration is the constructor's doing, since no model has been loaded yet.
    EXPECT_TRUE(models.has_client(WHISPER_CLIENT_NAME));
    t->load_model(model_file.string());
    ASSERT_EQ(backend->loads.size(), 1u);
    EXPECT_EQ(backend->loads[0].device, Device::Cpu);
    EXPECT_EQ(backend->loads[0].compute, ComputeType::Int8);
    EXPECT_TRUE(log.has("WhisperTranscriber: CUDA unavailable. Falling back to CPU (int8)."));
    EXPECT_TRUE(log.has("WhisperTranscriber: SUCCESSFULLY LOADED using cpu (int8) in"));

    // The same name again: only the manager's notice, no reload.
    log.clear();
    t->load_model(model_file.string());
    EXPECT_EQ(backend->loads.size(), 1u);
    EXPECT_TRUE(log.has("ModelManager: VRAM requested by 'whisper'"));
}

TEST_F(Transcriber, ForcedGpuWithoutCudaFallsBackToCpuThroughTheLibraryRule) {
    backend->on_load = [](Device device, ComputeType) {
        if (device == Device::Cuda) throw EngineRuntimeError("CUDA device requested, but no GPU backend");
    };
    auto t = make();
    t->load_model(model_file.string(), /*force_gpu=*/true);
    // Two attempts, not three: an engine error saying that CUDA is missing leads straight to the
    // CPU, without the int8 try on the GPU that other errors get.
    ASSERT_EQ(backend->loads.size(), 2u);
    EXPECT_EQ(backend->loads[0].device, Device::Cuda);
    EXPECT_EQ(backend->loads[0].compute, ComputeType::Int8Float16);
    EXPECT_EQ(backend->loads[1].device, Device::Cpu);
    EXPECT_TRUE(log.has("CUDA is reported unavailable, but force_gpu is True. Forcing CUDA attempt."));
    EXPECT_TRUE(log.has("WhisperTranscriber: SUCCESS on emergency CPU Fallback after"));
    EXPECT_TRUE(t->is_loaded());
}

TEST_F(Transcriber, GpuFailuresTryGpuInt8ThenTheCpuAndSaySo) {
    backend->gpu = true;  // a GPU device, no nvidia-smi: a Vulkan one, say
    int attempt = 0;
    backend->on_load = [&](Device device, ComputeType) {
        // The counter moves for GPU attempts alone, and each has its own text. That tells the
        // first error, which the user is shown, from the second, which goes to the log.
        if (device == Device::Cuda) throw std::runtime_error(++attempt == 1 ? "out of memory" : "still out of memory");
    };
    auto t = make();
    t->load_model(model_file.string());
    ASSERT_EQ(backend->loads.size(), 3u);
    EXPECT_EQ(backend->loads[1].device, Device::Cuda);
    EXPECT_EQ(backend->loads[1].compute, ComputeType::Int8);
    EXPECT_EQ(backend->loads[2].device, Device::Cpu);
    EXPECT_TRUE(log.has("WhisperTranscriber: Using CUDA GPU with int8_float16."));
    EXPECT_TRUE(log.has("WhisperTranscriber: GPU Priority 1 & 2 failed: still out of memory"));
    EXPECT_TRUE(t->is_loaded());
    // Two GPU attempts failed, yet the user is told once.
    EXPECT_EQ(statuses, std::vector<std::string>{
                            "⚠️ GPUが使えないため、CPUで文字起こしします: out of memory"});

    // Only when the CPU fails too does the load fail.
    t->unload();
    backend->on_load = [](Device, ComputeType) { throw std::runtime_error("no memory at all"); };
    EXPECT_THROW(t->load_model(model_file.string()), std::runtime_error);
    EXPECT_FALSE(t->is_loaded());

    attempt = 0;
    // Only the first attempt fails, so the int8 try has to succeed. Reaching it also shows that
    // the earlier load failures did not switch the GPU off for good.
    backend->on_load = [&](Device, ComputeType) {
        if (++attempt == 1) throw std::runtime_error("first try failed");
    };
    t->load_model(model_file.string());
    EXPECT_TRUE(log.has("WhisperTranscriber: SUCCESS on Priority 2 (GPU int8) after"));
}

TEST_F(Transcriber, CpuFailureRetriesOnceThenThrowsTheSecondError) {
    int attempt = 0;
    // Numbering the errors makes the final message reveal how many attempts were made and which
    // error came through.
    backend->on_load = [&](Device, ComputeType) { throw std::runtime_error("attempt " + std::to_string(++attempt)); };
    auto t = make();
    try {
        t->load_model(model_file.string());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "attempt 2");
    }
    EXPECT_TRUE(log.has("WhisperTranscriber: CPU Load & Fallback failed: attempt 2"));
}

TEST_F(Transcriber, EngineErrorsWithoutCudaAndUnknownNamesAreNotRetried) {
    backend->on_load = [](Device, ComputeType) { throw EngineRuntimeError("damaged model"); };
    auto t = make();
    EXPECT_THROW(t->load_model(model_file.string()), EngineRuntimeError);
    // An engine error on the CPU ends the load at once, unlike the plain runtime_error of the test
    // before, which earns a second attempt.
    EXPECT_EQ(backend->loads.size(), 1u);
    EXPECT_THROW(t->load_model("gigantic"), EngineInvalidArgument);
    // The unknown name is turned down before the backend is asked for anything.
    EXPECT_EQ(backend->loads.size(), 1u);
}

TEST_F(Transcriber, SegmentsAreJoinedClampedAndReportProgress) {
    // Three cases in one list: times that need rounding to hundredths (0.004 to 0.0 and 1.006 to
    // 1.01), a start that overlaps the segment before, and an empty text whose end lies beyond the
    // 4 s of audio.
    backend->segments = {{0.004, 1.006, " Hello"}, {1.0, 2.5, " world"}, {2.5, 9.7, ""}};
    auto t = make();
    std::vector<double> progress;
    const std::vector<float> samples(16000 * 4, 0.0f);  // 4 s
    const auto result = t->transcribe(samples, model_file.string(), false, "ja", [&](double p) { progress.push_back(p); });
    EXPECT_EQ(result.text, "Hello world");
    ASSERT_EQ(result.segments.size(), 3u);
    EXPECT_EQ(result.segments[0], (Segment{0.0, 1.01, "Hello", std::nullopt}));
    // A segment without text is kept in the list, though it adds nothing to the joined text.
    EXPECT_EQ(result.segments[2].text, "");
    EXPECT_DOUBLE_EQ(result.segments[2].end, 4.0);  // the engine's end lay past the audio
    // Progress is the tidied end time over the duration, so the overlong end of 9.7 counts as 4.0
    // and gives 1.0 rather than 2.425.
    EXPECT_EQ(progress, (std::vector<double>{1.01 / 4, 2.5 / 4, 1.0}));
    EXPECT_EQ(result.language, "ja");
}

TEST_F(Transcriber, CudaErrorDuringARunReloadsOnCpuAndStartsOver) {
    fake_nvidia_smi("exit 0");
    backend->gpu = true;
    backend->segments = {{0, 1, " one"}};
    backend->on_run = [](int run) {
        // The message names a CUDA library, which is what marks the failure as one the transcriber
        // can recover from on the CPU.
        if (run == 0) throw EngineRuntimeError("CUBLAS_STATUS_EXECUTION_FAILED");
    };
    auto t = make();
    std::vector<double> progress;
    const auto result = t->transcribe(std::vector<float>(16000, 0.0f), model_file.string(), false, std::nullopt,
                                      [&](double p) { progress.push_back(p); });
    // The text appears once, although two runs were started.
    EXPECT_EQ(result.text, "one");
    ASSERT_EQ(backend->loads.size(), 2u);
    EXPECT_EQ(backend->loads[1].device, Device::Cpu);
    EXPECT_TRUE(log.has("WhisperTranscriber: CUDA execution error intercepted"));
    // Starting over is reported as 0. The failed run threw before its first segment, so this is
    // the first value the caller sees.
    EXPECT_EQ(progress.front(), 0.0);
}

TEST_F(Transcriber, AGpuDeviceFailingDuringARunHandsTheWorkToTheCpu) {
    // A file job and a live utterance alike.
    using Run = std::function<TranscriptionResult(WhisperTranscriber&, const std::string&)>;
    const std::pair<const char*, Run> entries[] = {
        {"file", [](WhisperTranscriber& t, const std::string& model) {
             return t.transcribe(std::vector<float>(16000, 0.0f), model);
         }},
        {"utterance", [](WhisperTranscriber& t, const std::string& model) {
             return t.transcribe_utterance(std::vector<float>(16000, 0.0f), model, false, std::nullopt,
                                           UtteranceDecode{.greedy = true});
         }},
    };
    for (const auto& [name, run] : entries) {
        SCOPED_TRACE(name);
        // A new backend for each entry, because gpu_failed turns off the GPU of the one it was
        // called on.
        backend = std::make_shared<ScriptedBackend>();
        statuses.clear();
        backend->gpu = true;
        backend->segments = {{0, 1, " one"}};
        backend->on_run = [](int run) {
            if (run == 0) throw EngineRuntimeError("ggml_vulkan: Device lost");
        };
        auto t = make();
        const auto result = run(*t, model_file.string());
        EXPECT_EQ(result.text, "one");
        ASSERT_EQ(backend->loads.size(), 2u);
        EXPECT_EQ(backend->loads[0].device, Device::Cuda);
        EXPECT_EQ(backend->loads[1].device, Device::Cpu);
        EXPECT_EQ(statuses,
                  std::vector<std::string>{
                      "⚠️ GPUが使えないため、CPUで文字起こしします: ggml_vulkan: Device lost"});
        // The engine hears of it, so that the device is left alone from now on.
        EXPECT_EQ(backend->gpu_failures, std::vector<std::string>{"ggml_vulkan: Device lost"});

        // On the CPU the same failure is the caller's.
        backend->on_run = [](int) { throw EngineRuntimeError("ggml: out of memory"); };
        EXPECT_THROW(run(*t, model_file.string()), EngineRuntimeError);
        // Still two: the model already on the CPU served this run, and its failure led to no
        // further load.
        EXPECT_EQ(backend->loads.size(), 2u);
    }
}

TEST_F(Transcriber, HardwareInfoAndGpuFit) {
    backend->gpu = true;
    // Answers only the exact query for memory and name. The sizes are in MiB, so 4096 becomes 4.0
    // GiB, and the second card must not influence the result.
    fake_nvidia_smi(R"(if [ "$1" = "--query-gpu=memory.total,name" ]; then printf '4096, NVIDIA T1000\n24576, NVIDIA RTX 4090\n'; fi)");
    auto t = make();
    const auto info = t->get_hardware_info();
    EXPECT_DOUBLE_EQ(info.vram_gb, 4.0);  // the first GPU
    EXPECT_EQ(info.device, "GPU: NVIDIA T1000");
    EXPECT_GT(info.ram_gb, 0.0);
    EXPECT_FALSE(t->can_run_on_gpu("large-v3"));
    // Same 4 GiB card: medium has to fit where large-v3 does not.
    EXPECT_TRUE(t->can_run_on_gpu("medium"));
    EXPECT_FALSE(t->can_run_on_gpu("custom"));  // 5.0 GiB for names outside the table

    // Without nvidia-smi the device tells its own name and memory.
    fake_nvidia_smi("exit 1");
    EXPECT_EQ(t->get_hardware_info().device, "cpu");  // none described
    // The ULL suffix matters, since 8 << 30 does not fit in an int. The expected 8.0 below comes
    // from the first of the two sizes, not from the 7 GiB.
    backend->device = EngineDevice{"Vulkan0", "AMD Radeon RX 6600", true, 8ULL << 30, 7ULL << 30};
    EXPECT_EQ(t->get_hardware_info().device, "GPU: AMD Radeon RX 6600");
    EXPECT_DOUBLE_EQ(t->get_hardware_info().vram_gb, 8.0);
    backend->gpu = false;
    // nvidia-smi succeeds here, so the zero has to come from the missing backend and not from the
    // tool.
    fake_nvidia_smi("exit 0");
    EXPECT_DOUBLE_EQ(t->get_hardware_info().vram_gb, 0.0);  // no GPU backend in this build
}

TEST(ModelFiles, SizeNamesMapToQuantizedHubFiles) {
    EXPECT_EQ(ggml_file_for("base"), "ggml-base-q8_0.bin");
    EXPECT_EQ(ggml_file_for("large-v2"), "ggml-large-v2-q8_0.bin");
    // Breaks the pattern of the other names, which end in q8_0, so the file name cannot be built
    // from the size alone.
    EXPECT_EQ(ggml_file_for("large-v3"), "ggml-large-v3-q5_0.bin");
    EXPECT_EQ(ggml_file_for("large-v3-turbo"), "ggml-large-v3-turbo-q8_0.bin");
    EXPECT_EQ(ggml_file_for("huge"), std::nullopt);
    EXPECT_DOUBLE_EQ(model_requirement_gib("tiny"), 0.5);
    EXPECT_DOUBLE_EQ(model_requirement_gib("other"), 5.0);
}

// The real whisper.cpp engine on the tiny random-weight model: structure, not text.
class RealEngine : public ::testing::Test {
protected:
    test::TempDir dir;
    ModelManager models{dir / "models"};
    std::unique_ptr<WhisperTranscriber> make() {
        // Without the fallback the decoder does not repeat a window at higher temperatures, which
        // the output of random weights could otherwise provoke.
        return std::make_unique<WhisperTranscriber>(WhisperTranscriber::Options{
            .cache_dir = dir / "cache", .models = &models, .threads = 2, .temperature_fallback = false});
    }
};

TEST_F(RealEngine, TranscribesEveryContainerIntoOrderedSegments) {
    const auto& f = test::media_fixtures();
    auto t = make();
    for (const auto& file : {f.wav, f.mp3, f.ogg, f.mp4}) {
        std::vector<double> progress;
        const auto result = t->transcribe(file, f.tiny_model.string(), false, "en", [&](double p) { progress.push_back(p); });
        // A wide margin: the point is that each container was decoded as a whole, not its exact
        // length.
        EXPECT_NEAR(result.duration_s, 5.0, 2.5) << file;
        ASSERT_FALSE(result.segments.empty()) << file;
        double previous = 0.0;
        for (const auto& s : result.segments) {
            // Compared with the previous start and not its end, so segments may overlap as long as
            // they begin in order.
            EXPECT_GE(s.start, previous - 1e-9);
            EXPECT_LE(s.start, s.end);
            // Half a hundredth is the most that rounding an end time to two decimals can add.
            EXPECT_LE(s.end, result.duration_s + 0.005);
            previous = s.start;
        }
        ASSERT_EQ(progress.size(), result.segments.size());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_LE(progress.back(), 1.0);
        EXPECT_EQ(result.language, "en");
    }
    EXPECT_EQ(t->current_model_name(), f.tiny_model.string());  // loaded once, kept
}

TEST_F(RealEngine, CancelStopsTheRunAndDamagedModelsFailClearly) {
    const auto& f = test::media_fixtures();
    auto t = make();
    std::atomic<bool> cancel{false};
    {
        // A cancel is expected (a provisional decode gives way to a final one): whisper.cpp's own
        // "failed to encode" for the abort is no error in the log.
        test::LogCapture log;
        // The flag goes up inside the first progress report, so the transcriber has to notice it
        // in a run already under way.
        EXPECT_THROW(t->transcribe(f.wav, f.tiny_model.string(), false, std::nullopt,
                                   [&](double) { cancel = true; }, &cancel),
                     TranscriptionCancelled);
        // Cancelled after the first 30 s window: whisper.cpp aborts the next window's encoding.
        const auto once = decode_audio_16k_mono(f.wav);
        // The fixture is repeated until it passes 40 s, or 640000 samples, so that a second 30 s
        // window exists to be aborted.
        std::vector<float> long_clip;
        while (long_clip.size() < 40u * 16000u) long_clip.insert(long_clip.end(), once.begin(), once.end());
        cancel = false;
        EXPECT_THROW(t->transcribe(long_clip, f.tiny_model.string(), false, "en", [&](double) { cancel = true; }, &cancel),
                     TranscriptionCancelled);
        // Set before the call this time: a run that is cancelled from the start must throw as
        // well, even without a progress callback.
        cancel = true;
        EXPECT_THROW(t->transcribe(f.wav, f.tiny_model.string(), false, std::nullopt, {}, &cancel),
                     TranscriptionCancelled);
        // The index into the lines is evaluated only if the check fails, and then there is at
        // least one line.
        EXPECT_TRUE(log.lines_with("failed to encode").empty()) << log.lines_with("failed to encode")[0];
        EXPECT_TRUE(log.lines_with("failed to decode").empty());
    }

    const std::string model = test::read_file(f.tiny_model);
    // Where the weights begin: after the header, the mel filters and the vocabulary.
    auto i32_at = [&](size_t offset) {
        std::int32_t value = 0;
        std::memcpy(&value, model.data() + offset, sizeof value);
        return value;
    };
    // Four bytes of magic and eleven 32-bit header numbers: 48 bytes.
    size_t weights = 4 + 11 * 4;
    // Both reads use the offset from before the addition. They give the rows and columns of the
    // filter bank, whose values take four bytes each, after the 8 bytes of the two numbers
    // themselves.
    weights += 8 + static_cast<size_t>(i32_at(weights)) * static_cast<size_t>(i32_at(weights + 4)) * 4;
    const auto tokens = i32_at(weights);
    weights += 4;
    const size_t first_token = weights;
    // Each token is a 4-byte length followed by that many bytes.
    for (std::int32_t i = 0; i < tokens; ++i) weights += 4 + static_cast<size_t>(i32_at(weights));
    std::string huge_token = model;
    // A length of 1 GiB, far more than the file holds, so a reader that trusts it would allocate
    // or read much too much.
    const std::int32_t absurd = 1 << 30;
    std::memcpy(huge_token.data() + first_token, &absurd, sizeof absurd);

    // A tensor of four dimensions of 2^30 (F32): its size wraps to 0 in 64 bits and would pass.
    std::string overflowing = model.substr(0, weights);
    // A tensor record: four dimensions, a name of one byte, type F32, then the dimensions. The "w"
    // added below is the name, and no data follows.
    for (const std::int32_t v : {4, 1, 0, 1 << 30, 1 << 30, 1 << 30, 1 << 30}) {
        overflowing.append(reinterpret_cast<const char*>(&v), sizeof v);
    }
    overflowing += "w";

    const std::vector<std::pair<std::string, std::string>> damaged = {
        {"overflowing-tensor.bin", overflowing},
        {"cut.bin", model.substr(0, model.size() / 2)},
        {"cut-near-the-end.bin", model.substr(0, model.size() - 7)},
        {"no-weights.bin", model.substr(0, weights)},  // whisper.cpp would load this as an "empty model"
        {"huge-token.bin", huge_token},
        {"noise.bin", std::string(4096, 'x')},
    };
    for (const auto& [name, bytes] : damaged) {
        test::write_file(dir / name, bytes);
        try {
            t->load_model((dir / name).string());
            // Goes on to the next damaged file instead of ending the test here.
            ADD_FAILURE() << name << " loaded";
        } catch (const EngineRuntimeError& e) {
            // The message has to name the file, so that the user knows which model to replace.
            EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("is damaged or not a whisper.cpp model"), std::string::npos) << e.what();
        }
    }
    // A name that is neither a file nor a known size is a wrong argument, reported with a
    // different exception from a damaged file.
    EXPECT_THROW(t->transcribe(std::vector<float>(16000, 0.f), "unknown-size"), EngineInvalidArgument);
}
