#pragma once
// A GPU backend module (ggml's Vulkan backend, say) loads the graphics driver into the process, and
// a driver can crash on its first call or on one kind of computation. So the module is first tried
// in a short-lived child process: it loads the module, lists its devices and runs a tiny model on
// the first GPU, language detection and single-token steps included. Only a module whose proof
// passed is ever loaded here. The outcome is kept per module until the drivers, the module or the
// program change; the file is outside input and checked. Thread-safe.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "speech/whisper_engine.h"

namespace kesmira::speech {

// The hidden command of the kesmira program that runs a proof (its main hands it to
// run_device_proof with the module's path).
inline constexpr const char* DEVICE_PROOF_COMMAND = "__device-proof";

struct DeviceProof {
    enum class Outcome { Passed, NoDevice, Failed };
    std::filesystem::path module;
    Outcome outcome = Outcome::NoDevice;
    std::string why;  // Failed: what happened, for doctor and the log
    // Environment the module needs on this driver (a feature the driver cannot run, turned off).
    std::vector<std::pair<std::string, std::string>> settings;
    std::vector<EngineDevice> devices;  // its GPU devices, as the proof listed them
};

// The module's proof: the kept one when it still holds, else a new run (which may take a minute on
// a software driver that compiles every shader). Never throws.
DeviceProof prove_device_module(const std::filesystem::path& module);

// A device of a proven module failed during a job: it is not used again until the drivers, the
// module or the program change. Never throws.
void record_device_failure(const std::filesystem::path& module, const std::string& why);

// The program that runs proofs and the engine's other short-lived workers; default the kesmira
// program (this one when it is kesmira, else the installed one or the build tree's).
void set_device_proof_program(const std::filesystem::path& program);
std::filesystem::path engine_worker_program();

// GGML_VK_VISIBLE_DEVICES without repeats ("0,0" names one device, not two); nothing when it
// needs no change.
std::optional<std::string> deduplicated_visible_devices();

// The child's side: proves `module` and writes {"devices": [...]} to standard output. Exit 0 when
// the proof ran (with or without a device), non-zero with the reason on standard error.
int run_device_proof(const std::filesystem::path& module);

}  // namespace kesmira::speech
