/*
 * Finds out whether a device module works by having the kesmira program try it in a child process,
 * so that a crash or hang in a driver ends the child and not the caller. prove_device_module first
 * looks for an outcome kept in a JSON file under the module's path, which counts only while the
 * fingerprint of program, module, environment and drivers still matches. Otherwise it runs the
 * proof, a second time with a feature switched off in one kind of crash, and keeps what it learnt.
 * record_device_failure later turns a kept outcome into a failure when a device breaks in real
 * use. One mutex guards the program setting and the cache file, and it must not be held while a
 * proof runs.
 */
#include "speech/device_proof.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "core/install_layout.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "core/text.h"
#include "core/version.h"
#include "platform/environment.h"
#include "platform/file_io.h"
#include "platform/process.h"

// Where the build left the kesmira program (used when a test program or the build tree runs).
#ifndef KESMIRA_PROGRAM_DEFAULT_PATH
#define KESMIRA_PROGRAM_DEFAULT_PATH ""
#endif

namespace fs = std::filesystem;

namespace kesmira::speech {
namespace {

// Checked against the file's size before it is read, so an oversized file is never loaded into
// memory.
constexpr std::uintmax_t MAX_CACHE_BYTES = 256 * 1024;
// A list with more devices than this is refused as a whole, whereas a text beyond MAX_TEXT is only
// shortened.
constexpr size_t MAX_DEVICES = 16;
constexpr size_t MAX_TEXT = 256;
constexpr const char* CACHE_FILE = "device_proof.json";

// A software driver compiles every shader with LLVM on first use: a minute or more on a busy
// machine. A real driver passes in seconds.
constexpr int DEFAULT_TIMEOUT_S = 240;

// Not recursive: code that holds it must not call engine_worker_program or attempt, which lock it
// themselves.
std::mutex g_mutex;  // the program setting and the cache file
std::optional<fs::path> g_program;

// Keeps empty parts, so "a::b" split at ':' gives "a", "" and "b", and a text without the
// separator comes back as one part. Callers skip the empty parts themselves.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    size_t begin = 0;
    for (;;) {
        const auto end = text.find(separator, begin);
        parts.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
        if (end == std::string::npos) return parts;
        begin = end + 1;
    }
}

// These words are also what the cache file stores, and cached_proof compares against them
// literally. Changing one makes entries already written unreadable, and their modules are proved
// again.
const char* outcome_name(DeviceProof::Outcome outcome) {
    switch (outcome) {
        case DeviceProof::Outcome::Passed: return "passed";
        case DeviceProof::Outcome::NoDevice: return "no device";
        case DeviceProof::Outcome::Failed: return "failed";
    }
    return "failed";
}

}  // namespace

// Picks the program in falling priority: the one set with set_device_proof_program, this process's
// own executable when it is named kesmira, the installed one, then the path fixed at build time.
// The last is returned without a check that it exists; a program that cannot be started shows up
// in attempt as a run that never started.
fs::path engine_worker_program() {
    {
        std::lock_guard lock(g_mutex);
        if (g_program) return *g_program;
    }
    if (const auto self = platform::executable_path(); self && self->filename() == "kesmira") return *self;
    if (const auto installed = installed_entry(fs::path(INSTALLED_PROGRAM_DIR) / "kesmira")) return *installed;
    return KESMIRA_PROGRAM_DEFAULT_PATH;
}

namespace {

// Takes the whole text as a number or not at all: "90" gives 90, while "90s", "0" and "4000" are
// logged and replaced by the default. The variable is read again for each attempt.
int proof_timeout_s() {
    if (const auto text = platform::get_env_nonempty("KESMIRA_DEVICE_PROOF_TIMEOUT_S")) {
        int value = 0;
        const auto* end = text->data() + text->size();
        if (auto [p, ec] = std::from_chars(text->data(), end, value); ec == std::errc() && p == end && value >= 1 &&
                                                                     value <= 3600) {
            return value;
        }
        KLOG_WARNING("KESMIRA_DEVICE_PROOF_TIMEOUT_S='{}' is not a number of seconds (1..3600); using {}", *text,
                     DEFAULT_TIMEOUT_S);
    }
    return DEFAULT_TIMEOUT_S;
}

// Identifies a file by path, size and modification time without reading its content. A missing
// file gets " -" in place of the numbers, so a driver that appears or vanishes changes the
// fingerprint as well.
std::string file_stamp(const fs::path& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return file.string() + " -";
    const auto time = fs::last_write_time(file, ec);
    return file.string() + " " + std::to_string(size) + " " +
           std::to_string(ec ? 0 : time.time_since_epoch().count());
}

// What decides whether a proof still holds: the program, the module, the variables that steer the
// Vulkan loader and ggml, and every installed Vulkan driver (its manifest and the library it names).
std::string compute_fingerprint(const fs::path& module) {
    // The order and the separators of what is fed in are part of the result. Changing either makes
    // kept proofs stop matching, which costs one new proof run per module.
    Sha256 hash;
    hash.update(std::string(APP_VERSION) + "\n" + file_stamp(module) + "\n");
    std::vector<fs::path> manifests;
    for (const char* name : {"GGML_VK_VISIBLE_DEVICES", "VK_ICD_FILENAMES", "VK_DRIVER_FILES", "VK_ADD_DRIVER_FILES",
                             "GGML_VK_DISABLE_FUSION", "XDG_DATA_DIRS", "XDG_DATA_HOME"}) {
        const auto value = platform::get_env(name);
        // An unset variable and one set to nothing hash differently, because "<unset>" stands in
        // for the missing value.
        hash.update(std::string(name) + "=" + value.value_or("<unset>") + "\n");
        // The VK_ variables can name driver manifests directly, as a list separated by colons.
        // Those files are stamped along with the ones found in the directories below.
        if (value && std::string_view(name).starts_with("VK_")) {
            for (const auto& part : split(*value, ':')) {
                if (!part.empty()) manifests.emplace_back(part);
            }
        }
    }
    std::vector<fs::path> dirs{"/etc/vulkan/icd.d", "/usr/local/share/vulkan/icd.d", "/usr/share/vulkan/icd.d",
                               platform::home_dir() / ".local/share/vulkan/icd.d"};
    for (const auto& dir : dirs) {
        std::error_code ec;
        // A directory that does not exist sets ec at construction, so the loop body never runs and
        // the search goes on with the next directory.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            manifests.push_back(it->path());
        }
    }
    // Directory iteration has no fixed order. Without sorting, the same set of drivers could hash
    // differently from one run to the next.
    std::sort(manifests.begin(), manifests.end());
    for (const auto& manifest : manifests) {
        hash.update(file_stamp(manifest) + "\n");
        std::error_code ec;
        // The manifest's own stamp is already in the hash, so one skipped here still counts by its
        // size and time. When file_size fails it returns the largest possible value, which also
        // leads to the skip.
        if (!fs::is_regular_file(manifest, ec) || fs::file_size(manifest, ec) > 64 * 1024) continue;
        std::ifstream in(manifest, std::ios::binary);
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (json.is_discarded() || !json.is_object() || !json.contains("ICD") || !json["ICD"].is_object()) continue;
        const auto& icd = json["ICD"];
        if (!icd.contains("library_path") || !icd["library_path"].is_string()) continue;
        fs::path library = icd["library_path"].get<std::string>();
        // A path such as "../lib/driver.so" is meant relative to the manifest, not to the working
        // directory. A bare file name has no parent path and stays as it is.
        if (library.is_relative() && library.has_parent_path()) library = manifest.parent_path() / library;
        hash.update(icd.dump() + " " + file_stamp(library) + "\n");
    }
    return hash.hex();
}

// Taken once per process: the settings a proof asks for are set in this process's environment
// when the module is loaded, and must not make its own proof look out of date.
std::string fingerprint(const fs::path& module) {
    // A lock separate from g_mutex. Both public callers take the fingerprint before they lock
    // g_mutex, so the two are never held together.
    static std::mutex mutex;
    static std::map<fs::path, std::string> prints;
    std::lock_guard lock(mutex);
    auto [it, added] = prints.try_emplace(module);
    if (added) it->second = compute_fingerprint(module);
    return it->second;
}

// Nothing means the key is missing or not a string; an empty string is a valid answer that callers
// judge for themselves. Control characters are removed before shortening, because these texts end
// up in the log and in messages.
std::optional<std::string> checked_text(const nlohmann::json& object, const char* name) {
    if (!object.contains(name) || !object[name].is_string()) return std::nullopt;
    return excerpt(without_control_chars(object[name].get<std::string>()), MAX_TEXT);
}

// The devices a proof or the cache lists; nothing when the list does not hold together.
std::optional<std::vector<EngineDevice>> checked_devices(const nlohmann::json& list) {
    // One bad item refuses the whole list, so callers never see part of it. An empty list is valid
    // and means that no device was found.
    if (!list.is_array() || list.size() > MAX_DEVICES) return std::nullopt;
    std::vector<EngineDevice> devices;
    for (const auto& item : list) {
        if (!item.is_object()) return std::nullopt;
        EngineDevice device;
        const auto name = checked_text(item, "name");
        const auto description = checked_text(item, "description");
        if (!name || name->empty() || !description) return std::nullopt;
        device.name = *name;
        device.description = *description;
        // Not part of the JSON in either direction: each device listed by a proof counts as a GPU.
        device.gpu = true;
        for (auto [key, field] : {std::pair{"memory_total", &device.memory_total}, {"memory_free", &device.memory_free}}) {
            if (item.contains(key)) {
                // The memory figures may be absent, and the field then keeps its initial value. A
                // present one must be a non-negative integer: -1 or 1.5 refuses the list.
                if (!item[key].is_number_unsigned()) return std::nullopt;
                *field = item[key].get<std::uint64_t>();
            }
        }
        devices.push_back(std::move(device));
    }
    return devices;
}

nlohmann::json devices_json(const std::vector<EngineDevice>& devices) {
    auto list = nlohmann::json::array();
    for (const auto& device : devices) {
        list.push_back({{"name", device.name},
                        {"description", device.description},
                        {"memory_total", device.memory_total},
                        {"memory_free", device.memory_free}});
    }
    return list;
}

fs::path cache_file() { return app_paths().LOCAL_DATA_DIR / CACHE_FILE; }

// Call with g_mutex held. A missing, oversized or malformed file yields an empty object without
// "modules", so callers have to look for that key before using it. Parsing reports errors through
// is_discarded and does not throw.
nlohmann::json read_cache() {
    const auto file = cache_file();
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return nlohmann::json::object();
    if (size > MAX_CACHE_BYTES) {
        KLOG_WARNING("DeviceProof: {} is too large to be a proof record; ignored", file.string());
        return nlohmann::json::object();
    }
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("modules") || !json["modules"].is_object()) {
        KLOG_WARNING("DeviceProof: {} is not a proof record; ignored", file.string());
        return nlohmann::json::object();
    }
    return json;
}

// Call with g_mutex held. The file is read again and only this module's entry is replaced, so the
// outcomes of other modules survive. A module has one entry, whatever its fingerprint was before.
void write_cache(const fs::path& module, const std::string& print, const DeviceProof& proof) {
    auto json = read_cache();
    if (!json.contains("modules")) json["modules"] = nlohmann::json::object();
    nlohmann::json settings = nlohmann::json::object();
    for (const auto& [name, value] : proof.settings) settings[name] = value;
    json["modules"][module.string()] = {{"fingerprint", print},
                                        {"outcome", outcome_name(proof.outcome)},
                                        {"why", proof.why},
                                        {"settings", settings},
                                        {"devices", devices_json(proof.devices)}};
    try {
        fs::create_directories(cache_file().parent_path());
        // The reason text can come from a child's error output and may hold invalid UTF-8. The
        // replace handler substitutes such bytes, where the default would throw and the outcome
        // would not be kept.
        platform::write_file_atomically(cache_file(),
                                        json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    } catch (const std::exception& e) {
        // Not fatal: the caller still returns its proof, and without a kept entry the module is
        // simply proved again.
        KLOG_WARNING("DeviceProof: the outcome cannot be kept in {}: {}", cache_file().string(), e.what());
    }
}

// Settings only of the kind a proof may ask for: ggml's switches that turn a feature off.
bool allowed_setting(const std::string& name, const std::string& value) {
    // Values read from the cache file end up in the process environment, so the name and the value
    // are both restricted. GGML_VK_DISABLE_FUSION=1 is accepted; the same name with "0" or a name
    // with another prefix is not.
    return name.starts_with("GGML_VK_DISABLE_") && value == "1";
}

// Call with g_mutex held. Returns an entry only if each part of it checks out; otherwise nothing,
// which makes the caller run a new proof. Kept failures are returned too, so a bad driver is not
// tried again until the fingerprint changes.
std::optional<DeviceProof> cached_proof(const fs::path& module, const std::string& print) {
    const auto json = read_cache();
    if (!json.contains("modules")) return std::nullopt;
    const auto& modules = json["modules"];
    if (!modules.contains(module.string())) return std::nullopt;
    const auto& entry = modules[module.string()];
    // A missing fingerprint compares unequal to the expected one, so it is treated like an
    // outdated one.
    if (!entry.is_object() || checked_text(entry, "fingerprint") != print) return std::nullopt;
    DeviceProof proof;
    proof.module = module;
    const auto outcome = checked_text(entry, "outcome");
    if (outcome == "passed") {
        proof.outcome = DeviceProof::Outcome::Passed;
    } else if (outcome == "no device") {
        proof.outcome = DeviceProof::Outcome::NoDevice;
    } else if (outcome == "failed") {
        proof.outcome = DeviceProof::Outcome::Failed;
    } else {
        return std::nullopt;
    }
    proof.why = checked_text(entry, "why").value_or("");
    if (!entry.contains("settings") || !entry["settings"].is_object() || entry["settings"].size() > 8) return std::nullopt;
    for (const auto& [name, value] : entry["settings"].items()) {
        if (!value.is_string() || !allowed_setting(name, value.get<std::string>())) return std::nullopt;
        proof.settings.emplace_back(name, value.get<std::string>());
    }
    const auto devices = entry.contains("devices") ? checked_devices(entry["devices"]) : std::nullopt;
    if (!devices) return std::nullopt;
    proof.devices = *devices;
    // A pass always comes with at least one device; an entry that says otherwise contradicts
    // itself and is dropped.
    if (proof.outcome == DeviceProof::Outcome::Passed && proof.devices.empty()) return std::nullopt;
    return proof;
}

// The numbers are those of Linux on common architectures; others are shown as plain numbers.
std::string signal_name(int signal) {
    switch (signal) {
        case 11: return "SIGSEGV";
        case 7: return "SIGBUS";
        case 6: return "SIGABRT";
        case 4: return "SIGILL";
        case 8: return "SIGFPE";
        case 9: return "SIGKILL";
        default: return "signal " + std::to_string(signal);
    }
}

// Either proof is set or why says what went wrong. The two flags tell the caller what to do next:
// crashed allows a retry with other settings, and ran being false means the result must not be
// kept.
struct Attempt {
    std::optional<DeviceProof> proof;  // the proof ran to its end
    std::string why;                   // else what happened
    bool crashed = false;
    bool ran = false;  // the program could be started at all
};

// Runs the proof program once on the module, with the given settings added to the child's
// environment, and sorts the result from the coarsest failure to the finest: not started, hung,
// crashed, non-zero exit, unreadable answer. The settings are stored in a successful proof, since
// it holds only under them.
Attempt attempt(const fs::path& module, const std::vector<std::pair<std::string, std::string>>& settings) {
    Attempt result;
    const auto program = engine_worker_program();
    platform::ProcessOptions options;
    const int timeout_s = proof_timeout_s();
    options.timeout = std::chrono::seconds(timeout_s);
    options.max_output_bytes = 256 * 1024;
    for (const auto& [name, value] : settings) options.environment.emplace_back(name, value);
    // Set only when cleaning up the list changes it; otherwise no override is needed.
    if (const auto devices = deduplicated_visible_devices()) options.environment.emplace_back("GGML_VK_VISIBLE_DEVICES", *devices);
    KLOG_INFO("DeviceProof: trying {} in a child process ({})", module.string(), program.string());
    const auto start = std::chrono::steady_clock::now();
    const auto run = platform::run_process({program.string(), DEVICE_PROOF_COMMAND, module.string()}, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    result.ran = run.started;
    if (!run.started) {
        result.why = "the proof program " + program.string() + " cannot be run: " + run.error;
        return result;
    }
    // Tested before the signal, so a run that timed out is reported as hung and does not set
    // crashed, which would start a second long run.
    if (run.timed_out) {
        result.why = "its proof run hung (no answer within " + std::to_string(timeout_s) + " s)";
        return result;
    }
    if (run.signal) {
        result.crashed = true;
        result.why = "its proof run crashed (" + signal_name(*run.signal) + ")";
        return result;
    }
    if (run.exit_code != 0) {
        const auto detail = excerpt(without_control_chars(strip(run.stderr_text)), 200);
        result.why = "its proof run failed" + (detail.empty() ? std::string() : ": " + detail);
        return result;
    }
    const auto json = nlohmann::json::parse(run.stdout_text, nullptr, false);
    const auto devices = !json.is_discarded() && json.is_object() && json.contains("devices")
                             ? checked_devices(json["devices"])
                             : std::nullopt;
    if (!devices) {
        result.why = "its proof run gave no usable answer";
        return result;
    }
    if (const auto note = checked_text(json, "note")) KLOG_INFO("DeviceProof: {}: {}", module.string(), *note);
    DeviceProof proof;
    proof.module = module;
    proof.settings = settings;
    proof.devices = *devices;
    // An empty list is still a completed proof: the module loaded and answered but found nothing
    // to use. It is kept like a pass.
    proof.outcome = devices->empty() ? DeviceProof::Outcome::NoDevice : DeviceProof::Outcome::Passed;
    KLOG_INFO("DeviceProof: {} passed in {:.1f}s with {} GPU devices", module.string(), seconds, devices->size());
    result.proof = std::move(proof);
    return result;
}

}  // namespace

void set_device_proof_program(const fs::path& program) {
    std::lock_guard lock(g_mutex);
    g_program = program;
}

// Trims the ids and drops empty and repeated ones, keeping the first occurrence in its place: "1,
// 0,1" becomes "1,0". Returns nothing when the variable is unset or already in that form, so a
// result always means that the value has to be replaced.
std::optional<std::string> deduplicated_visible_devices() {
    const auto value = platform::get_env("GGML_VK_VISIBLE_DEVICES");
    if (!value) return std::nullopt;
    std::string result;
    std::set<std::string> seen;
    for (const auto& part : split(*value, ',')) {
        const auto id = std::string(strip(part));
        if (id.empty() || !seen.insert(id).second) continue;
        result += (result.empty() ? "" : ",") + id;
    }
    if (result == *value) return std::nullopt;
    return result;
}

// Does not let standard exceptions out: whatever goes wrong comes back as a Failed proof with a
// reason. Can block for as long as the child is allowed to run, and for a second run after a
// crash.
DeviceProof prove_device_module(const fs::path& module) {
    try {
        const auto print = fingerprint(module);
        {
            // The lock ends with this block. attempt locks the same mutex through
            // engine_worker_program and would deadlock if it were still held, and other threads
            // would wait for the whole child run.
            std::lock_guard lock(g_mutex);
            if (auto cached = cached_proof(module, print)) {
                KLOG_DEBUG("DeviceProof: {} {} before (kept)", module.string(), outcome_name(cached->outcome));
                return *cached;
            }
        }
        auto first = attempt(module, {});
        if (!first.proof && first.crashed && module.filename().string().starts_with("libggml-vulkan")) {
            // Some drivers crash only in ggml's fused kernels (Mesa's lavapipe does in the one-token
            // decoder step of language detection): the device is still good without them.
            auto unfused = attempt(module, {{"GGML_VK_DISABLE_FUSION", "1"}});
            // A successful retry replaces the first result and carries the fusion switch in its
            // settings, so the caller and the cache both learn that the module needs it. If the
            // retry fails too, the reason of the first crash is the one reported.
            if (unfused.proof) {
                KLOG_WARNING("DeviceProof: {} {}; it passes with ggml's fused kernels turned off", module.string(),
                             first.why);
                first = std::move(unfused);
            }
        }
        DeviceProof proof;
        if (first.proof) {
            proof = std::move(*first.proof);
        } else {
            proof.module = module;
            proof.outcome = DeviceProof::Outcome::Failed;
            proof.why = first.why;
            KLOG_WARNING("DeviceProof: {} is not used: {}", module.string(), first.why);
            if (!first.ran) return proof;  // nothing learnt about the driver: try again next time
        }
        std::lock_guard lock(g_mutex);
        write_cache(module, print, proof);
        return proof;
    } catch (const std::exception& e) {
        // Returned without being written to the cache, so a passing problem does not mark the
        // module as failed for later calls.
        DeviceProof proof;
        proof.module = module;
        proof.outcome = DeviceProof::Outcome::Failed;
        proof.why = std::string("its proof could not be run: ") + e.what();
        KLOG_WARNING("DeviceProof: {}: {}", module.string(), proof.why);
        return proof;
    }
}

// Overrides an earlier pass: from here on prove_device_module returns Failed for this module
// without a new run, until a later process computes a different fingerprint, for instance after a
// driver update.
void record_device_failure(const fs::path& module, const std::string& why) {
    try {
        const auto print = fingerprint(module);
        // Held from reading the old entry to writing the new one, so no other thread in this
        // process can change the entry in between.
        std::lock_guard lock(g_mutex);
        DeviceProof proof;
        // Keeps the devices and settings of the earlier proof and changes only outcome and reason.
        // Without a valid entry the failure is recorded with both lists empty.
        if (auto cached = cached_proof(module, print)) proof = *cached;
        proof.module = module;
        proof.outcome = DeviceProof::Outcome::Failed;
        proof.why = "its device failed during a transcription: " + excerpt(without_control_chars(why), 200);
        write_cache(module, print, proof);
    } catch (const std::exception& e) {
        KLOG_WARNING("DeviceProof: the failure of {} cannot be kept: {}", module.string(), e.what());
    }
}

}  // namespace kesmira::speech
