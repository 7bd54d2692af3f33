// `kesmira doctor` and `kesmira setup` as a user runs them, with a release archive served from
// 127.0.0.1.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "core/sha256.h"
#include "platform/network.h"
#include "platform/process.h"
#include "../llm/fake_ollama.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"
#include "support/tar_writer.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

// Binds a socket to the port without listening: while it is held, no other process can listen
// there and a connection is refused. -1 when the port is taken.
int hold_port(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// The speed measurement the self-test's own test took on this machine (a ctest fixture that runs
// alone, so the test beside it cannot slow it). Tests of the rest of `setup` start from it, as a
// user's second setup does, instead of measuring under whatever else the test run does.
const fs::path& measured_speed_file() {
    static const fs::path file = KESMIRA_TEST_SPEED_MEASUREMENT;
    return file;
}

class SetupCli : public ::testing::Test {
protected:
    // Starts from the measurement the self-test's test kept.
    void store_speed_measurement() {
        ASSERT_TRUE(fs::exists(measured_speed_file()))
            << "no speed measurement at " << measured_speed_file() << ": run the SpeedSelfTest tests first";
        fs::create_directories(speed_file().parent_path());
        fs::copy_file(measured_speed_file(), speed_file(), fs::copy_options::overwrite_existing);
    }
    fs::path speed_file() const { return home / "local" / "Kesmira" / "engine_speed.json"; }
    void SetUp() override {
        // A port below the range the system hands out for bind(0), tried from a start that differs
        // per test process: a port taken with bind(0) and closed again may be handed to a test
        // running beside this one, whose fake engine would then answer here. The port stays held
        // until a test lets its own engine start there, so no other server can take it meanwhile.
        for (int attempt = 0; attempt < 200 && port == 0; ++attempt) {
            const int candidate = 20000 + static_cast<int>((::getpid() * 31L + attempt * 101L) % 12000);
            held_ = hold_port(candidate);
            if (held_ >= 0) port = candidate;
        }
        ASSERT_NE(port, 0) << "no free port for the fake engine";
        fs::create_directories(home / "bin");
        if (measured_first_) store_speed_measurement();
    }
    void TearDown() override {
        release_port();
        // The fake servers the installed runtime started (one per `ollama serve`).
        std::istringstream pids(test::read_file(home / "server.pid"));
        for (int pid = 0; pids >> pid;) ::kill(pid, SIGTERM);
    }
    // Lets the installed runtime's server listen on the port.
    void release_port() {
        if (held_ >= 0) ::close(held_);
        held_ = -1;
    }
    // A release archive as the project ships it today (zstd tar, "./" names) whose bin/ollama
    // serves on OLLAMA_HOST's port and lists the model. Its server ends by itself after a few
    // minutes, so that one outliving a test that never reached its end cannot answer another's.
    std::string make_archive() {
        const auto file = home / "release.tar.zst";
        const std::string program =
            "#!/bin/sh\ncase \"$1\" in\n  list) printf 'NAME\\ngemma4:e2b\\n';;\n"
            "  serve) /usr/bin/timeout 300 /usr/bin/python3 -m http.server \"${OLLAMA_HOST##*:}\" "
            "--bind 127.0.0.1 &\n"
            "         echo $! >> " +
            (home / "server.pid").string() + ";;\nesac\n";
        test::write_tar(file, {{"./", "", 0755, test::TarMember::Kind::Directory},
                               {"./bin/ollama", program, 0755},
                               {"./lib/ollama/libggml-base.so", noise(2 << 20)}});
        return test::read_file(file);
    }
    // Bytes no compressor shrinks, so the download takes a few progress steps.
    static std::string noise(size_t size) {
        std::string bytes(size, '\0');
        std::uint32_t state = 2463534242u;
        for (auto& byte : bytes) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            byte = static_cast<char>(state);
        }
        return bytes;
    }
    void serve(const std::string& archive, const std::string& hash) {
        archive_ = archive;
        checksums_ = hash + "  ./ollama-linux-amd64.tar.zst\n" + hash + "  ./ollama-linux-arm64.tar.zst\n";
        server.server().Get(R"(/release/ollama-linux-(amd64|arm64)\.tar\.zst)", [this](const httplib::Request&, httplib::Response& res) {
            ++archive_requests;
            res.set_content(archive_, "application/zstd");
        });
        server.server().Get("/release/sha256sum.txt", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(checksums_, "text/plain");
        });
    }
    // A self-test on a busy machine takes minutes; it then says so instead of running out of time.
    platform::ProcessResult run(std::vector<std::string> args) {
        return test::run_kesmira(home.path(), std::move(args),
                                 {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
                                  {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                                  {"KESMIRA_OLLAMA_RELEASES_URL", server.url() + "/release"}},
                                 std::nullopt, std::chrono::seconds(measured_first_ ? 120 : 280));
    }
    static std::string sha256(const std::string& data) {
        Sha256 digest;
        digest.update(data);
        return digest.hex();
    }
    test::TempDir home;
    test::HttpTestServer server;
    std::string archive_, checksums_;
    std::atomic<int> archive_requests{0};
    int port = 0;
    int held_ = -1;
    bool measured_first_ = true;
};

// The speed self-test itself: each test here runs alone (RUN_SERIAL), on a machine that has not
// been measured yet.
class SpeedSelfTest : public SetupCli {
protected:
    SpeedSelfTest() { measured_first_ = false; }
};

// Keeps every processor busy while it lives.
class BusyLoops {
public:
    explicit BusyLoops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) {
            loops_.emplace_back([this] {
                volatile std::uint64_t spin = 0;
                while (!stop_.load(std::memory_order_relaxed)) spin = spin + 1;
            });
        }
    }
    ~BusyLoops() {
        stop_ = true;
        for (auto& loop : loops_) loop.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

}  // namespace

TEST_F(SpeedSelfTest, AnUnmeasuredMachineIsMeasuredByTheFirstSetupAndTheMeasurementKept) {
    // A server already running: setup has nothing to install, only the measuring to do.
    test::FakeOllama engine;
    engine.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", engine.url()}).exit_code, 0);
    EXPECT_TRUE(test::doctor_check(run({"doctor", "--json"}).stdout_text, "speech speed").starts_with("warning:"));  // not yet

    const auto set_up = run({"setup"});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.stderr_text;
    EXPECT_NE(set_up.stderr_text.find("Measuring the speech engine's speed on this computer..."), std::string::npos);
    EXPECT_NE(set_up.stderr_text.find("Speech speed measured: a 1-hour meeting takes about "), std::string::npos)
        << set_up.stderr_text;
    // Run alone, nothing else took the processors.
    EXPECT_EQ(set_up.stderr_text.find("busy with other work"), std::string::npos) << set_up.stderr_text;

    const auto after = run({"doctor", "--json"});
    EXPECT_TRUE(test::doctor_check(after.stdout_text, "speech speed").starts_with("ok:")) << after.stdout_text;
    EXPECT_NE(after.stdout_text.find("time per audio time: tiny "), std::string::npos) << after.stdout_text;
    // A second setup measures nothing.
    const auto again = run({"setup"});
    ASSERT_EQ(again.exit_code, 0) << again.stderr_text;
    EXPECT_EQ(again.stderr_text.find("Measuring"), std::string::npos) << again.stderr_text;

    // The other setup tests start from this measurement.
    fs::create_directories(measured_speed_file().parent_path());
    fs::copy_file(speed_file(), measured_speed_file(), fs::copy_options::overwrite_existing);
}

TEST_F(SpeedSelfTest, AMeasurementTakenBesideOtherWorkIsToldAndDoesNotReplaceAQuietOne) {
    // One processor for the program and for the other work beside it (both inherit this thread's
    // affinity), so the test does not depend on the machine's size: one engine thread sharing its
    // processor with two busy loops gets a third of it.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = CPU_SETSIZE - 1;
    while (cpu > 0 && !CPU_ISSET(cpu, &allowed)) --cpu;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    struct Restore {
        cpu_set_t mask;
        ~Restore() { ::sched_setaffinity(0, sizeof mask, &mask); }
    } restore{allowed};

    const auto quiet = run({"doctor", "--measure", "--json"});
    ASSERT_EQ(quiet.exit_code, 0) << quiet.stderr_text;
    ASSERT_NE(quiet.stderr_text.find("Measured on "), std::string::npos) << quiet.stderr_text;
    const auto kept = test::read_file(speed_file());

    std::optional<platform::ProcessResult> busy;
    {
        BusyLoops load(2);
        busy = run({"doctor", "--measure", "--json"});
    }
    ASSERT_EQ(busy->exit_code, 0) << busy->stderr_text;
    EXPECT_NE(busy->stderr_text.find("The computer was busy with other work during the measurement"), std::string::npos)
        << busy->stderr_text;
    EXPECT_NE(busy->stderr_text.find("the earlier measurement is kept"), std::string::npos) << busy->stderr_text;
    EXPECT_EQ(test::read_file(speed_file()), kept);
    EXPECT_TRUE(test::doctor_check(busy->stdout_text, "speech speed").starts_with("ok:")) << busy->stdout_text;

    // A measurement kept from a busy machine (as when there was no quiet one) is taken again by
    // the next setup.
    auto stored = nlohmann::json::parse(kept);
    stored["under_load"] = true;
    test::write_file(speed_file(), stored.dump());
    test::FakeOllama engine;
    engine.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", engine.url()}).exit_code, 0);
    const auto set_up = run({"setup"});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.stderr_text;
    EXPECT_NE(set_up.stderr_text.find("Measuring the speech engine's speed on this computer..."), std::string::npos)
        << set_up.stderr_text;
    EXPECT_EQ(nlohmann::json::parse(test::read_file(speed_file()))["under_load"], false);
}

TEST_F(SetupCli, SetupInstallsAVerifiedRuntimeStartsItAndFindsTheModel) {
    const auto archive = make_archive();
    serve(archive, sha256(archive));

    // No terminal and no --yes: nothing is installed.
    const auto refused = run({"setup"});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.stderr_text.find("kesmira setup --yes"), std::string::npos);

    const auto before = nlohmann::json::parse(run({"doctor", "--json"}).stdout_text);
    EXPECT_TRUE(before["ready"].get<bool>());
    std::map<std::string, std::string> status;
    for (const auto& check : before["checks"]) status[check["name"]] = check["status"];
    EXPECT_EQ(status["folders"], "ok");
    EXPECT_EQ(status["media files"], "ok");
    EXPECT_EQ(status["local AI engine (Ollama)"], "warning");
    EXPECT_EQ(status["speech engine"], "ok");
    EXPECT_EQ(status["speech speed"], "ok");  // measured before, as SpeedSelfTest does
    EXPECT_EQ(status.size(), 13u);

    release_port();
    const auto set_up = run({"setup", "--yes"});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.stderr_text;
    EXPECT_NE(set_up.stderr_text.find("AI Engine missing. Installing Ollama (Remote)..."), std::string::npos);
    // Progress in megabytes and percent, a line per 10 % off a terminal.
    EXPECT_NE(set_up.stderr_text.find("Downloading Ollama ("), std::string::npos) << set_up.stderr_text;
    EXPECT_NE(set_up.stderr_text.find("/2.0 MB, 100%)\n"), std::string::npos) << set_up.stderr_text;
    EXPECT_EQ(set_up.stderr_text.find("Preparing to install"), std::string::npos);
    EXPECT_NE(set_up.stdout_text.find("The local AI engine is ready (gemma4:e2b)."), std::string::npos);
    EXPECT_TRUE(fs::exists(home / "local" / "Kesmira" / "ollama" / "bin" / "ollama"));
    // The machine was measured before: nothing is measured again.
    EXPECT_EQ(set_up.stderr_text.find("Measuring"), std::string::npos) << set_up.stderr_text;

    const auto after = nlohmann::json::parse(run({"doctor", "--json"}).stdout_text);
    int checked = 0;
    for (const auto& check : after["checks"]) {
        if (check["name"] == "local AI engine (Ollama)" || check["name"] == "speech speed") {
            EXPECT_EQ(check["status"], "ok") << check.dump();
            ++checked;
        }
        if (check["name"] == "speech speed") {
            EXPECT_NE(check["detail"].get<std::string>().find("time per audio time: tiny "), std::string::npos)
                << check.dump();
        }
    }
    EXPECT_EQ(checked, 2);
}

TEST_F(SetupCli, ATamperedArchiveIsRefusedAndNothingRuns) {
    const auto archive = make_archive();
    serve(archive + "tampered", sha256(archive));
    const auto set_up = run({"setup", "--yes"});
    EXPECT_EQ(set_up.exit_code, 1);
    EXPECT_NE(set_up.stderr_text.find("kesmira: Ollama Setup Failed: the downloaded archive does not match its published "
                                      "checksum, so nothing was installed."),
              std::string::npos)
        << set_up.stderr_text;
    EXPECT_FALSE(fs::exists(home / "local" / "Kesmira" / "ollama"));
    EXPECT_FALSE(fs::exists(home / "server.pid"));
}

TEST_F(SetupCli, ARunningServerAtTheConfiguredAddressIsUsedAsItIsWithoutAProgram) {
    // A server started elsewhere (a service, a container mapped to another port); no `ollama`
    // on PATH.
    test::FakeOllama engine;
    engine.tags = {{"models", {{{"model", "gemma4:e2b"}, {"size", 7}}}}};
    serve(make_archive(), std::string(64, '0'));
    ASSERT_EQ(run({"config", "set", "providers.ollama_local.base_url", engine.url()}).exit_code, 0);

    const auto doctor = nlohmann::json::parse(run({"doctor", "--json"}).stdout_text);
    bool checked = false;
    for (const auto& check : doctor["checks"]) {
        if (check["name"] != "local AI engine (Ollama)") continue;
        checked = true;
        EXPECT_EQ(check["status"], "ok") << check.dump();
        EXPECT_NE(check["detail"].get<std::string>().find("running at " + engine.url().substr(7)), std::string::npos)
            << check.dump();
    }
    EXPECT_TRUE(checked);
    const auto set_up = run({"setup"});  // no --yes: there is nothing to install
    ASSERT_EQ(set_up.exit_code, 0) << set_up.stderr_text;
    EXPECT_NE(set_up.stdout_text.find("The local AI engine is ready (gemma4:e2b)."), std::string::npos);
    EXPECT_EQ(archive_requests, 0);
    EXPECT_FALSE(fs::exists(home / "local" / "Kesmira" / "ollama"));
}

TEST(DoctorCli, SaysWhetherThePluginsAndEngineBackendsLoad) {
    test::TempDir home;
    const auto not_a_library = home / "not-a-plugin.so";
    test::write_file(not_a_library, "text, not a shared library");
    // A folder with something that looks like a CPU backend but is none.
    const auto no_backends = home / "no-backends";
    test::write_file(no_backends / "libggml-cpu-haswell.so", "text, not a shared library");
    struct Case {
        std::string check;
        test::EnvChanges env;
        std::string status, detail;
        int exit_code;
    } cases[] = {
        {"video frames & screen images", {}, "ok", "image plug-in ready (", 0},
        {"video frames & screen images", {{{"KESMIRA_VISION_PLUGIN", not_a_library.string()}}}, "warning",
         "cannot load the image plug-in " + not_a_library.string(), 0},
        {"media files", {}, "ok", "media plug-in ready (", 0},
        // Without FFmpeg only plain WAVs can be read: the program cannot do its work.
        {"media files", {{{"KESMIRA_MEDIA_PLUGIN", not_a_library.string()}}}, "failure",
         "cannot load the media plug-in " + not_a_library.string(), 1},
        // The engine's CPU backend for this processor, loaded from the build's module folder.
        {"speech engine", {}, "ok", "/libggml-cpu-", 0},
        // Without one nothing can be transcribed.
        {"speech engine", {{{"KESMIRA_GGML_BACKEND_DIR", no_backends.string()}}}, "failure",
         "no CPU backend loads from " + no_backends.string(), 1},
    };
    for (const auto& c : cases) {
        const auto result = test::run_kesmira(home.path(), {"doctor", "--json"}, c.env);
        const auto doctor = nlohmann::json::parse(result.stdout_text);
        bool checked = false;
        for (const auto& check : doctor["checks"]) {
            if (check["name"] != c.check) continue;
            checked = true;
            EXPECT_EQ(check["status"], c.status) << check.dump();
            EXPECT_NE(check["detail"].get<std::string>().find(c.detail), std::string::npos) << check.dump();
        }
        EXPECT_TRUE(checked) << result.stdout_text;
        if (c.exit_code != 0) {
            EXPECT_EQ(result.exit_code, c.exit_code) << result.stdout_text;
        }
    }
}
