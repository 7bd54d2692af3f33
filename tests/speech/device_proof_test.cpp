// The proof of a GPU module, with a stand-in for the program that runs it: what its ending means,
// the retry without fused kernels, what is kept, and that nothing unsound in the kept file is
// believed. The real program and drivers are exercised by the gpu_tests.
#include "speech/device_proof.h"

#include <gtest/gtest.h>

#include "core/paths.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace kesmira;
using namespace kesmira::speech;

namespace {

constexpr const char* ONE_DEVICE = R"({"devices": [{"name": "Vulkan0", "description": "Test GPU", "memory_total": 1024}]})";

class Proof : public ::testing::Test {
protected:
    // The stand-in counts its runs in `runs` and then does what `body` says.
    fs::path module(const std::string& name, const std::string& body) {
        const auto file = dir.path() / name;
        test::write_file(file, "module");
        set_device_proof_program(
            test::write_fake_program(dir.path() / "bin", "proof-" + name, "echo run >> '" + runs.string() + "'\n" + body));
        return file;
    }
    int run_count() const {
        if (!fs::exists(runs)) return 0;
        const auto text = test::read_file(runs);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    fs::path cache() const { return app_paths().LOCAL_DATA_DIR / "device_proof.json"; }

    test::TempDir dir;
    test::ScopedEnv local{"LOCALAPPDATA", (dir.path() / "local").string()};
    test::ScopedEnv timeout{"KESMIRA_DEVICE_PROOF_TIMEOUT_S", "3"};
    fs::path runs = dir.path() / "runs";
};

}  // namespace

TEST_F(Proof, HowTheRunEndsDecidesAndIsKept) {
    struct Case {
        const char* name;
        const char* body;
        DeviceProof::Outcome outcome;
        const char* why;
    } cases[] = {
        {"passes.so", "printf '%s\\n' '" "{\"devices\": [{\"name\": \"Vulkan0\", \"description\": \"Test GPU\"}]}" "'",
         DeviceProof::Outcome::Passed, ""},
        {"no-device.so", "echo '{\"devices\": []}'", DeviceProof::Outcome::NoDevice, ""},
        {"crashes.so", "kill -SEGV $$", DeviceProof::Outcome::Failed, "its proof run crashed (SIGSEGV)"},
        {"hangs.so", "exec sleep 30", DeviceProof::Outcome::Failed, "its proof run hung (no answer within 3 s)"},
        {"fails.so", "echo 'no memory' >&2; exit 3", DeviceProof::Outcome::Failed, "its proof run failed: no memory"},
        {"babbles.so", "echo 'not json'", DeviceProof::Outcome::Failed, "its proof run gave no usable answer"},
        {"lies.so", "echo '{\"devices\": [{\"name\": \"\", \"description\": 7}]}'", DeviceProof::Outcome::Failed,
         "its proof run gave no usable answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = module(c.name, c.body);
        const int before = run_count();
        const auto proof = prove_device_module(file);
        EXPECT_EQ(proof.outcome, c.outcome);
        EXPECT_EQ(proof.why, c.why);
        EXPECT_EQ(run_count(), before + 1);
        // Kept: the next program asks the file, not the driver.
        const auto again = prove_device_module(file);
        EXPECT_EQ(again.outcome, c.outcome);
        EXPECT_EQ(again.why, c.why);
        EXPECT_EQ(run_count(), before + 1);
    }
}

TEST_F(Proof, AVulkanDriverThatCrashesOnlyInFusedKernelsIsUsedWithoutThem) {
    const auto file = module("libggml-vulkan.so", std::string("[ \"$GGML_VK_DISABLE_FUSION\" = 1 ] || kill -SEGV $$\n") +
                                                      "printf '%s\\n' '" + ONE_DEVICE + "'");
    const auto proof = prove_device_module(file);
    ASSERT_EQ(proof.outcome, DeviceProof::Outcome::Passed);
    EXPECT_EQ(proof.settings, (std::vector<std::pair<std::string, std::string>>{{"GGML_VK_DISABLE_FUSION", "1"}}));
    ASSERT_EQ(proof.devices.size(), 1u);
    EXPECT_EQ(proof.devices[0].description, "Test GPU");
    EXPECT_EQ(proof.devices[0].memory_total, 1024u);
    EXPECT_EQ(run_count(), 2);
    EXPECT_EQ(prove_device_module(file).settings, proof.settings);

    // A device that then fails during a job is not used again.
    record_device_failure(file, "ggml_vulkan: Device lost");
    const auto failed = prove_device_module(file);
    EXPECT_EQ(failed.outcome, DeviceProof::Outcome::Failed);
    EXPECT_EQ(failed.why, "its device failed during a transcription: ggml_vulkan: Device lost");
    EXPECT_EQ(run_count(), 2);
}

TEST_F(Proof, AKeptFileThatDoesNotHoldTogetherIsProvedAgain) {
    const auto file = module("libggml-vulkan.so", std::string("printf '%s\\n' '") + ONE_DEVICE + "'");
    ASSERT_EQ(prove_device_module(file).outcome, DeviceProof::Outcome::Passed);
    const auto good = test::read_file(cache());
    const auto key = file.string();
    auto entry = [&](const std::string& body) { return "{\"modules\": {\"" + key + "\": " + body + "}}"; };
    const auto print = good.substr(good.find("\"fingerprint\": \"") + 16, 64);
    const auto with = [&](const std::string& rest) { return entry("{\"fingerprint\": \"" + print + "\", " + rest + "}"); };
    int expected_runs = 1;
    for (const std::string& content : {
             std::string("not json"),
             std::string("[]"),
             std::string(300 * 1024, ' '),
             entry("{\"fingerprint\": \"another driver\", \"outcome\": \"passed\", \"settings\": {}, \"devices\": []}"),
             with(R"("outcome": "maybe", "settings": {}, "devices": [])"),
             // a proof that "passed" with no device to use
             with(R"("outcome": "passed", "settings": {}, "devices": [])"),
             // settings a proof never asks for: the file must not steer what the process loads
             with(R"("outcome": "passed", "settings": {"LD_PRELOAD": "/tmp/x.so"}, "devices": [{"name": "Vulkan0", "description": "x"}]})"),
             with(R"("outcome": "passed", "settings": {"GGML_VK_DISABLE_FUSION": "0"}, "devices": [{"name": "Vulkan0", "description": "x"}]})"),
             with(R"("outcome": "passed", "settings": {}, "devices": [{"name": "Vulkan0", "description": "x", "memory_total": -1}]})"),
             with(R"("outcome": "passed", "settings": {}, "devices": "Vulkan0")"),
         }) {
        SCOPED_TRACE(content.substr(0, 160));
        test::write_file(cache(), content);
        EXPECT_EQ(prove_device_module(file).outcome, DeviceProof::Outcome::Passed);
        EXPECT_EQ(run_count(), ++expected_runs);
    }
    // What the program wrote itself still counts.
    EXPECT_EQ(prove_device_module(file).outcome, DeviceProof::Outcome::Passed);
    EXPECT_EQ(run_count(), expected_runs);
}

TEST(VisibleDevices, RepeatsAreDropped) {
    struct Case {
        std::optional<std::string> value;
        std::optional<std::string> expected;
    } cases[] = {{std::nullopt, std::nullopt}, {"0", std::nullopt}, {"0,1", std::nullopt},
                 {"0,0", "0"},                 {"1, 0,1", "1,0"},  {"0,,0", "0"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        test::ScopedEnv env{"GGML_VK_VISIBLE_DEVICES", c.value};
        EXPECT_EQ(deduplicated_visible_devices(), c.expected);
    }
}
