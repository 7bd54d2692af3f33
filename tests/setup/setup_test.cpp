#include <gtest/gtest.h>

#include <csignal>

#include "../llm/fake_ollama.h"
#include "core/config_manager.h"
#include "core/event_bus.h"
#include "core/paths.h"
#include "core/sha256.h"
#include "llm/ollama_api.h"
#include "platform/network.h"
#include "platform/process.h"
#include "setup/local_smart_controller.h"
#include "setup/resource_advisor.h"
#include "setup/setup_helper.h"
#include "setup/setup_manager.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::setup;
namespace fs = std::filesystem;

namespace {

// A machine of our own making: folders, PATH with fake programs first, OLLAMA_HOST on a port.
class SetupEnv : public ::testing::Test {
protected:
    void fake_program(const std::string& name, const std::string& body) { test::write_fake_program(dir / "bin", name, body); }
    // A port nothing listens on.
    static int closed_port() {
        int port = 0;
        {
            test::HttpTestServer server;
            port = std::stoi(server.url().substr(server.url().rfind(':') + 1));
        }
        return port;
    }
    test::TempDir dir;
    test::LogCapture log;
    test::ScopedEnv path{"PATH", (dir / "bin").string() + ":/usr/bin:/bin"};
    test::ScopedEnv appdata{"APPDATA", (dir / "roaming").string()};
    test::ScopedEnv localappdata{"LOCALAPPDATA", (dir / "local").string()};
    test::ScopedEnv no_host{"OLLAMA_HOST", std::nullopt};
};

}  // namespace

TEST(ResourceAdvisorRules, WhisperModelForMemory) {
    struct Case {
        double gb;
        const char* gpu;
        const char* cpu;
    };
    for (const Case& c : {Case{0.1, "tiny", "tiny"}, Case{1.4, "tiny", "tiny"}, Case{1.5, "small", "tiny"},
                          Case{2.9, "small", "tiny"}, Case{3.0, "medium", "tiny"}, Case{4.9, "medium", "tiny"},
                          Case{5.0, "large-v3", "tiny"}, Case{8.0, "large-v3", "tiny"}, Case{9.9, "large-v3", "tiny"},
                          Case{10.0, "large-v3", "base"}, Case{11.0, "large-v3", "small"}, Case{12.0, "large-v3", "small"},
                          Case{13.0, "large-v3", "medium"}, Case{15.0, "large-v3", "large-v3"},
                          Case{16.0, "large-v3", "large-v3"}}) {
        EXPECT_EQ(ResourceAdvisor::_pick_whisper_gpu(c.gb), c.gpu) << c.gb;
        EXPECT_EQ(ResourceAdvisor::_pick_whisper_cpu(c.gb), c.cpu) << c.gb;
    }
    EXPECT_EQ(ResourceAdvisor::recommend_for(32.0, 0.1), (Recommendation{"GPU (tiny)", "tiny", "gemma4:e2b", 32.0, 0.1}));
    EXPECT_EQ(ResourceAdvisor::recommend_for(10.0, 0.0), (Recommendation{"CPU (base)", "base", "gemma4:e2b", 10.0, 0.0}));
}

TEST_F(SetupEnv, GraphicsMemoryFromTheDriverToolOrNone) {
    struct Case {
        const char* script;
        double vram;
    };
    for (const Case& c : {Case{"echo ' 8192, NVIDIA RTX'", 8.0}, Case{"echo 'n/a, NVIDIA'", 0.0}, Case{"exit 1", 0.0}}) {
        fake_program("nvidia-smi", c.script);
        const auto match = ResourceAdvisor::get_best_match();
        EXPECT_EQ(match.vram, c.vram) << c.script;
        EXPECT_EQ(match.tier.substr(0, 3), c.vram > 0 ? "GPU" : "CPU");
        EXPECT_EQ(match.ollama, "gemma4:e2b");
        EXPECT_GT(match.ram, 0.0);
    }
    EXPECT_TRUE(log.has("ResourceAdvisor: Detected specs -> RAM: "));
}

TEST(SetupHelperText, PullProgressAndChecksumLists) {
    auto [text, fraction] = SetupHelper::describe_pull("gemma4:e2b", {"pulling abc", 250 * 1048576LL, 500 * 1048576LL});
    EXPECT_EQ(text, "Downloading gemma4:e2b: pulling abc (250.0/500.0 MB)");
    EXPECT_DOUBLE_EQ(fraction, 0.5);
    std::tie(text, fraction) = SetupHelper::describe_pull("gemma4:e2b", {"verifying", std::nullopt, std::nullopt});
    EXPECT_EQ(text, "Ollama: verifying");
    EXPECT_EQ(fraction, 0.0);

    const std::string hash(64, 'a');
    const std::string list = "bbbb  other.tgz\n" + hash + "  ./ollama-linux-amd64.tgz\n" + std::string(64, 'C') + " *win.zip\n";
    EXPECT_EQ(SetupHelper::checksum_for(list, "ollama-linux-amd64.tgz"), hash);
    EXPECT_EQ(SetupHelper::checksum_for(list, "win.zip"), std::string(64, 'c'));
    EXPECT_EQ(SetupHelper::checksum_for(list, "other.tgz"), std::nullopt);  // not a SHA-256
    EXPECT_EQ(SetupHelper::checksum_for(list, "missing.tgz"), std::nullopt);
}

TEST_F(SetupEnv, ServerProbeAndModelListing) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(std::string("http://").size()));
    EXPECT_TRUE(SetupHelper::is_ollama_running());
    EXPECT_FALSE(SetupHelper::is_ollama_installed());
    EXPECT_FALSE(SetupHelper::has_model("gemma4:e2b"));  // no program to ask

    fake_program("ollama", "[ \"$1\" = list ] && printf 'NAME ID SIZE\\ngemma4:e2b-it-q4 1 2GB\\n'");
    EXPECT_TRUE(SetupHelper::is_ollama_installed());
    EXPECT_TRUE(SetupHelper::has_model("gemma4:e2b"));  // a substring of the listing
    EXPECT_FALSE(SetupHelper::has_model("llama3"));

    test::ScopedEnv closed("OLLAMA_HOST", "127.0.0.1:" + std::to_string(closed_port()));
    EXPECT_FALSE(SetupHelper::is_ollama_running());
    EXPECT_FALSE(SetupHelper::has_model("gemma4:e2b"));
}

namespace {

// Release archives of our own making, served with their checksum list.
class OllamaInstall : public SetupEnv {
protected:
    // variant: "good", "climbing" (a member "../escaped"), "outside-link" (a link to /etc/passwd)
    std::string make_archive(const std::string& variant) {
        const auto file = dir / ("ollama-" + variant + ".tgz");
        const char* script = R"(
import io, sys, tarfile
out, variant = sys.argv[1], sys.argv[2]
def add(t, name, data, mode=0o644):
    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode
    t.addfile(info, io.BytesIO(data))
with tarfile.open(out, "w:gz") as t:
    add(t, "bin/ollama", b"#!/bin/sh\necho fake ollama \"$@\"\n", 0o755)
    add(t, "lib/ollama/libggml.so.1.2", b"library")
    link = tarfile.TarInfo("lib/ollama/libggml.so.1"); link.type = tarfile.SYMTYPE; link.linkname = "libggml.so.1.2"
    t.addfile(link)
    if variant == "climbing":
        add(t, "../escaped", b"out")
    if variant == "outside-link":
        bad = tarfile.TarInfo("lib/ollama/passwd"); bad.type = tarfile.SYMTYPE; bad.linkname = "/etc/passwd"
        t.addfile(bad)
)";
        test::run_or_fail({"/usr/bin/python3", "-c", script, file.string(), variant});
        return test::read_file(file);
    }
    void serve(const std::string& archive, const std::string& listed_hash, bool cut_short = false) {
        archive_ = archive;
        checksums_ = listed_hash + "  ./ollama-linux-amd64.tgz\n";
        cut_short_ = cut_short;
        auto& s = server_.server();
        s.Get("/ollama-linux-amd64.tgz", [this](const httplib::Request&, httplib::Response& res) {
            if (!cut_short_) {
                res.set_content(archive_, "application/gzip");
                return;
            }
            // Announces the whole length, then the connection drops half-way.
            res.set_content_provider(archive_.size(), "application/gzip",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset >= archive_.size() / 2) return false;
                                         sink.write(archive_.data(), archive_.size() / 2);
                                         return true;
                                     });
        });
        s.Get("/sha256sum.txt", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(checksums_, "text/plain");
        });
    }
    static std::string sha256(const std::string& data) {
        Sha256 digest;
        digest.update(data);
        return digest.hex();
    }
    // Everything our folder holds besides the logs: an install, or leftovers of a failed one.
    std::vector<std::string> local_entries() {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(dir / "local" / "Kesmira", ec)) {
            const auto name = entry.path().filename().string();
            if (name != "models" && name != "temp" && name != "logs") names.push_back(name);
        }
        return names;
    }

    test::HttpTestServer server_;
    std::string archive_, checksums_;
    bool cut_short_ = false;
    test::ScopedEnv archive_url{"KESMIRA_OLLAMA_ARCHIVE_URL", server_.url() + "/ollama-linux-amd64.tgz"};
    test::ScopedEnv checksums_url{"KESMIRA_OLLAMA_CHECKSUMS_URL", server_.url() + "/sha256sum.txt"};
};

}  // namespace

TEST_F(OllamaInstall, AVerifiedArchiveIsInstalledWithItsProgramAndLinks) {
    const auto archive = make_archive("good");
    serve(archive, sha256(archive));
    std::uint64_t last_received = 0;
    ASSERT_TRUE(SetupHelper::install_ollama_remote([&](std::uint64_t received, std::uint64_t) { last_received = received; }));
    EXPECT_EQ(last_received, archive.size());
    const auto installed = llm::ollama_program::own_install_dir();
    EXPECT_TRUE(SetupHelper::is_ollama_installed());
    EXPECT_EQ(llm::ollama_program::executable(), installed / "bin" / "ollama");
    EXPECT_EQ(fs::read_symlink(installed / "lib/ollama/libggml.so.1"), "libggml.so.1.2");
    const auto ran = platform::run_process({(installed / "bin" / "ollama").string(), "--version"});
    EXPECT_EQ(ran.stdout_text, "fake ollama --version\n");
    EXPECT_EQ(local_entries(), std::vector<std::string>{"ollama"});  // no download or staging left
}

TEST_F(OllamaInstall, TamperedClimbingOrCutArchivesInstallNothing) {
    struct Case {
        const char* what;
        std::string archive;
        bool wrong_hash;
        bool cut_short;
    };
    const auto good = make_archive("good");
    for (const Case& c : {Case{"wrong checksum", good, true, false}, Case{"climbing member", make_archive("climbing"), false, false},
                          Case{"link out of the tree", make_archive("outside-link"), false, false},
                          Case{"interrupted download", good, false, true}}) {
        SCOPED_TRACE(c.what);
        serve(c.archive, c.wrong_hash ? std::string(64, '0') : sha256(c.archive), c.cut_short);
        EXPECT_FALSE(SetupHelper::install_ollama_remote());
        EXPECT_FALSE(SetupHelper::is_ollama_installed());
        EXPECT_TRUE(local_entries().empty()) << local_entries().front();
        EXPECT_FALSE(fs::exists(dir / "local" / "escaped"));
    }
    EXPECT_TRUE(log.has("Ollama installation failed: the archive's SHA-256"));
}

namespace {

class Manager : public SetupEnv {
protected:
    std::unique_ptr<SetupManager> make(std::function<void(std::chrono::milliseconds)> sleep = [](auto) {}) {
        return std::make_unique<SetupManager>(SetupManager::Options{
            .bus = &bus, .sleep = std::move(sleep), .recommend_model = [] { return std::string("gemma4:e2b"); }});
    }
    void listing(const std::string& models) {
        fake_program("ollama", "case \"$1\" in list) printf 'NAME\\n" + models + "\\n';; serve) " + serve_body + ";; esac");
    }
    std::string serve_body = "exit 0";
    std::vector<std::string> statuses;
    std::mutex statuses_mutex;
    std::function<void(const std::string&)> on_status = [this](const std::string& s) {
        std::lock_guard lock(statuses_mutex);
        statuses.push_back(s);
    };
    bool saw(const std::string& text) {
        std::lock_guard lock(statuses_mutex);
        return std::find(statuses.begin(), statuses.end(), text) != statuses.end();
    }
    EventBus registry;
    AppEventBus bus{registry};
};

}  // namespace

TEST_F(Manager, EverythingPresentCompletesAtOnceWithoutAThread) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("gemma4:e2b");
    auto manager = make();
    bool completed = false;
    manager->start_background_setup(on_status, [&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_FALSE(manager->is_working());
    EXPECT_TRUE(manager->is_fully_ready());
}

TEST_F(Manager, ASleepingServerIsWokenAndAMissingModelPulledWithProgress) {
    // The fake `ollama serve` starts a real listener on the port OLLAMA_HOST names.
    const int port = closed_port();
    test::ScopedEnv host("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port));
    const auto pid_file = dir / "server.pid";
    serve_body = "exec /usr/bin/python3 -m http.server " + std::to_string(port) + " --bind 127.0.0.1 & echo $! > " +
                 pid_file.string();
    listing("gemma4:e2b");
    auto manager = make([&](std::chrono::milliseconds) {
        test::wait_until([&] { return platform::tcp_connects("127.0.0.1", port, std::chrono::milliseconds(200)); });
    });
    std::atomic<bool> completed{false};
    manager->start_background_setup(on_status, [&] { completed = true; });
    manager->wait();
    EXPECT_TRUE(completed);
    EXPECT_TRUE(saw("AI Engine is sleeping. Waking up..."));
    EXPECT_TRUE(manager->is_fully_ready());
    EXPECT_FALSE(manager->is_working());
    if (const auto pid = test::read_file(pid_file); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);

    // A running server without the model: a streamed pull, its fractions on the bus.
    test::FakeOllama server;
    test::ScopedEnv real_host("OLLAMA_HOST", server.url().substr(7));
    listing("llama3:8b");
    server.pull_stream = R"({"status":"pulling","completed":262144000,"total":524288000})" "\n" R"({"status":"success"})" "\n";
    std::vector<double> fractions;
    auto progress = bus.on_progress([&](double f) { fractions.push_back(f); });
    auto second = make();
    second->start_background_setup(on_status, [] {});
    second->wait();
    EXPECT_TRUE(saw("Downloading gemma4:e2b: pulling (250.0/500.0 MB)"));
    EXPECT_EQ(fractions, (std::vector<double>{0.5, 0.0}));
    EXPECT_TRUE(second->is_fully_ready());
}

TEST_F(Manager, AFailedPullEndsTheThreadAndTheNextStartChecksAgain) {
    test::FakeOllama server;
    test::ScopedEnv host("OLLAMA_HOST", server.url().substr(7));
    listing("llama3:8b");
    server.pull_stream = R"({"error":"pull model manifest: file does not exist"})" "\n";
    auto manager = make();
    manager->start_background_setup(on_status, [] {});
    manager->wait();
    EXPECT_TRUE(saw("Failed to pull AI model: gemma4:e2b"));
    EXPECT_FALSE(manager->is_fully_ready());
    EXPECT_FALSE(manager->is_working());

    listing("gemma4:e2b");
    bool completed = false;
    manager->start_background_setup(on_status, [&] { completed = true; });
    EXPECT_TRUE(completed);
}

namespace {

struct FakeSelector : SelectorControl {
    std::string current;
    std::vector<std::string> options;
    bool enabled = true;
    std::string value() const override { return current; }
    void set_value(const std::string& v) override { current = v; }
    void set_options(const std::vector<std::string>& o) override { options = o; }
    void set_enabled(bool e) override { enabled = e; }
};

struct FakeStatus : StatusControl {
    std::string text;
    StatusColor color = StatusColor::Default;
    int refreshes = 0;
    void show(const std::string& t, StatusColor c) override {
        text = t;
        color = c;
    }
    bool on_page() const override { return true; }
    void refresh_page() override { ++refreshes; }
};

class LocalSmart : public ::testing::Test {
protected:
    std::unique_ptr<LocalSmartController> make(std::vector<std::string> installed,
                                               std::function<void(const std::string&)> pull = [](const std::string&) {}) {
        installed_ = std::move(installed);
        return std::make_unique<LocalSmartController>(
            config, LocalSmartController::Options{
                        .recommend = [] { return Recommendation{"CPU (base)", "base", "gemma4:e2b", 10.0, 0.0}; },
                        .list_local_models = [this] { return installed_; },
                        .pull = [this, pull](const std::string& model) {
                            pull(model);
                            installed_.push_back(model);
                        }});
    }
    test::TempDir dir;
    test::LogCapture log;
    ConfigManager config{ConfigManager::Options{.config_path = dir / "config.json",
                                                .secret_store = std::make_shared<test::FakeSecretStore>()}};
    std::vector<std::string> installed_;
    std::shared_ptr<FakeSelector> provider = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeSelector> model = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeSelector> whisper = std::make_shared<FakeSelector>();
    std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
};

}  // namespace

TEST_F(LocalSmart, AnInstalledModelOfTheFamilyIsUsedAndEverythingLocks) {
    config.set_active_provider("gemini_api");
    auto controller = make({"gemma4:latest", "llama3:8b"});
    controller->apply_optimization(provider, model, status, whisper);
    EXPECT_EQ(model->current, "gemma4:latest");
    EXPECT_EQ(model->options, (std::vector<std::string>{"gemma4:latest", "llama3:8b"}));
    EXPECT_EQ(status->text, "Local Smart: CPU (base) 構成 (既存 gemma4:latest) を適用");
    EXPECT_EQ(provider->current, "ollama_local");
    EXPECT_EQ(whisper->current, "base");
    for (const auto& s : {provider, model, whisper}) EXPECT_FALSE(s->enabled);
    EXPECT_EQ(config.get_active_provider(), "ollama_local");
    EXPECT_EQ(config.get_whisper_model(), "base");
    EXPECT_EQ(config.get_last_model("ollama_local"), "gemma4:latest");

    // Off again: unlocked, grey, the choices kept; no provider selector means no reload.
    bool refreshed = false;
    controller->restore_manual_mode(nullptr, model, status, nullptr, [&](const std::string&) { refreshed = true; });
    EXPECT_TRUE(model->enabled);
    EXPECT_EQ(status->text, "マニュアル設定モードに戻りました。");
    EXPECT_EQ(status->color, StatusColor::Grey);
    EXPECT_FALSE(refreshed);
    EXPECT_EQ(model->current, "gemma4:latest");
}

TEST_F(LocalSmart, NoModelOfTheFamilyIsDownloadedThenSelected) {
    auto controller = make({});
    controller->apply_optimization(nullptr, model, status);  // a screen without provider and Whisper selectors
    controller->wait();
    EXPECT_EQ(model->current, "gemma4:e2b");
    EXPECT_EQ(status->text, "Local Smart: CPU (base) 構成の準備が完了しました");
    EXPECT_EQ(status->color, StatusColor::Green);
    EXPECT_EQ(config.get_active_provider(), "ollama_local");
    EXPECT_EQ(config.get_whisper_model(), "base");
    EXPECT_EQ(config.get_last_model("ollama_local"), "gemma4:e2b");
    EXPECT_TRUE(log.has("LocalSmart: Successfully pulled and applied gemma4:e2b"));
}

TEST_F(LocalSmart, AFailedDownloadSaysWhatToDo) {
    struct Case {
        const char* error;
        const char* shown;
    };
    for (const Case& c : {Case{"Failed to connect to Ollama at http://127.0.0.1:11434", "⚠️ Ollamaが起動していません。Ollamaアプリを起動してください。"},
                          Case{"disk full", "⚠️ モデルの取得に失敗しました: disk full"}}) {
        auto controller = make({}, [&](const std::string&) { throw std::runtime_error(c.error); });
        controller->apply_optimization(provider, model, status);
        controller->wait();
        EXPECT_EQ(status->text, c.shown);
        EXPECT_EQ(status->color, StatusColor::Red);
        EXPECT_FALSE(model->enabled);  // stays locked
    }
}
