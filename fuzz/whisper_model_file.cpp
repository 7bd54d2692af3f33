// The check of a Whisper model file's layout: any bytes as the file are accepted or refused with
// EngineRuntimeError, never another exception or a crash.
#include "fuzz_support.h"
#include "speech/whisper_engine.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto file = kesmira::fuzz::scratch_root() / "model.bin";
    kesmira::fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    try {
        kesmira::speech::check_model_layout(file);
    } catch (const kesmira::speech::EngineRuntimeError&) {
    }
    return 0;
}
