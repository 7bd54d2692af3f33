// `kesmira doctor` and `kesmira setup` as a user runs them, with a release archive served from
// 127.0.0.1.
#include <gtest/gtest.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "platform/network.h"
#include "platform/process.h"
#include "support/http_test_server.h"
#include "support/media_fixtures.h"
#include "support/test_support.h"

using namespace kesmira;
namespace fs = std::filesystem;

namespace {

class SetupCli : public ::testing::Test {
protected:
    void SetUp() override {
        {
            test::HttpTestServer probe;  // a free port, closed again
            port = std::stoi(probe.url().substr(probe.url().rfind(':') + 1));
        }
        fs::create_directories(home / "bin");
    }
    void TearDown() override {
        // The fake server the installed runtime started.
        if (const auto pid = test::read_file(home / "server.pid"); !pid.empty()) ::kill(std::stoi(pid), SIGTERM);
    }
    // A release archive whose bin/ollama serves on OLLAMA_HOST's port and lists the model.
    std::string make_archive() {
        const auto file = home / "release.tgz";
        const std::string program = "#!/bin/sh\ncase \"$1\" in\n  list) printf 'NAME\\ngemma4:e2b\\n';;\n"
                                    "  serve) /usr/bin/python3 -m http.server \"${OLLAMA_HOST##*:}\" --bind 127.0.0.1 &\n"
                                    "         echo $! > " + (home / "server.pid").string() + ";;\nesac\n";
        test::run_or_fail({"/usr/bin/python3", "-c", R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz") as t:
    data = sys.argv[2].encode()
    info = tarfile.TarInfo("bin/ollama"); info.size = len(data); info.mode = 0o755
    t.addfile(info, io.BytesIO(data))
)", file.string(), program});
        return test::read_file(file);
    }
    void serve(const std::string& archive, const std::string& hash) {
        archive_ = archive;
        checksums_ = hash + "  ollama-linux-amd64.tgz\n";
        server.server().Get("/ollama-linux-amd64.tgz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(archive_, "application/gzip");
        });
        server.server().Get("/sha256sum.txt", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content(checksums_, "text/plain");
        });
    }
    platform::ProcessResult run(std::vector<std::string> args) {
        return test::run_kesmira(home.path(), std::move(args),
                                 {{"PATH", (home / "bin").string() + ":/usr/bin:/bin"},
                                  {"OLLAMA_HOST", "127.0.0.1:" + std::to_string(port)},
                                  {"KESMIRA_OLLAMA_ARCHIVE_URL", server.url() + "/ollama-linux-amd64.tgz"},
                                  {"KESMIRA_OLLAMA_CHECKSUMS_URL", server.url() + "/sha256sum.txt"}});
    }
    static std::string sha256(const std::string& data) {
        Sha256 digest;
        digest.update(data);
        return digest.hex();
    }
    test::TempDir home;
    test::HttpTestServer server;
    std::string archive_, checksums_;
    int port = 0;
};

}  // namespace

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
    EXPECT_EQ(status["local AI engine (Ollama)"], "warning");
    EXPECT_EQ(status.size(), 9u);

    const auto set_up = run({"setup", "--yes"});
    ASSERT_EQ(set_up.exit_code, 0) << set_up.stderr_text;
    EXPECT_NE(set_up.stderr_text.find("AI Engine missing. Installing Ollama (Remote)..."), std::string::npos);
    EXPECT_NE(set_up.stdout_text.find("The local AI engine is ready (gemma4:e2b)."), std::string::npos);
    EXPECT_TRUE(fs::exists(home / "local" / "Kesmira" / "ollama" / "bin" / "ollama"));

    const auto after = nlohmann::json::parse(run({"doctor", "--json"}).stdout_text);
    for (const auto& check : after["checks"]) {
        if (check["name"] == "local AI engine (Ollama)") {
            EXPECT_EQ(check["status"], "ok") << check.dump();
        }
    }
}

TEST_F(SetupCli, ATamperedArchiveIsRefusedAndNothingRuns) {
    const auto archive = make_archive();
    serve(archive + "tampered", sha256(archive));
    const auto set_up = run({"setup", "--yes"});
    EXPECT_EQ(set_up.exit_code, 1);
    EXPECT_NE(set_up.stderr_text.find("Ollama Setup Failed. Please install manually."), std::string::npos) << set_up.stderr_text;
    EXPECT_FALSE(fs::exists(home / "local" / "Kesmira" / "ollama"));
    EXPECT_FALSE(fs::exists(home / "server.pid"));
}
