/*
 * Runs the model download cache against a local HTTP server that imitates the Hub, so these tests
 * check real requests, redirects and files on disk. The fixture points HF_ENDPOINT at that server
 * and keeps the answers in plain fields, which a test changes before it calls fetch. Each call to
 * cache() builds a new cache object over the same temporary directory, so whatever one call leaves
 * for the next has to be on disk. The last test goes through the transcriber instead, with a
 * backend that records the file path and decodes nothing.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "speech/hub_model_cache.h"
#include "speech/whisper_engine.h"
#include "speech/whisper_transcriber.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

std::string sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    char byte[3];
    for (unsigned char c : digest) {
        // The zero padding keeps bytes below 16 at two digits (0x0a gives "0a"), so the result is
        // always 64 characters; byte holds those two digits plus the terminator.
        std::snprintf(byte, sizeof byte, "%02x", c);
        hex += byte;
    }
    return hex;
}

// Speaks the Hub's resolve protocol: the first answer names the revision and the LFS object and
// redirects to a CDN path that serves the body.
class FakeHub : public ::testing::Test {
protected:
    void SetUp() override {
        // The handlers capture this and read the fields on each request, so a test can still
        // change served, cut_after or the announced values after SetUp has run.
        hub.server().Get(R"(/ggerganov/whisper\.cpp/resolve/main/(.+))", [this](const httplib::Request& req,
                                                                                 httplib::Response& res) {
            ++requests;
            const std::string name = req.matches[1];
            if (name != served) {
                res.status = 404;
                res.set_content("Entry not found", "text/plain");
                return;
            }
            // The commit, hash and size are sent only with this redirect. The CDN answer does not
            // repeat them, so a client that follows the redirect must keep them from the first
            // response.
            res.status = 302;
            res.set_header("X-Repo-Commit", "5359861c739e955e79d9a303bcbc70fb988958b1");
            // The hash is sent in quotes as an ETag, while the blob file is expected under the
            // bare hash.
            res.set_header("X-Linked-Etag", "\"" + announced_sha + "\"");
            res.set_header("X-Linked-Size", std::to_string(announced_size));
            res.set_header("Location", "/cdn/blob");
        });
        hub.server().Get("/cdn/blob", [this](const httplib::Request&, httplib::Response& res) {
            if (cut_after > 0) {
                // Announce the whole length, send part of it, then drop the connection.
                res.set_content_provider(body.size(), "application/octet-stream",
                                         [this](size_t offset, size_t, httplib::DataSink& sink) {
                                             // With cut_after at 100000, the first call at offset
                                             // 0 sends 100000 bytes; the next call starts at
                                             // offset 100000 and returns false, which ends the
                                             // transfer short of the announced 300003 bytes.
                                             if (offset >= cut_after) return false;
                                             sink.write(body.data() + offset, cut_after - offset);
                                             return true;
                                         });
                return;
            }
            res.set_content(body, "application/octet-stream");
        });
    }
    HubModelCache cache() { return HubModelCache(dir / "cache"); }
    void expect_no_partial_files() {
        const auto blobs = dir / "cache/models--ggerganov--whisper.cpp/blobs";
        // directory_iterator throws on a missing directory, and a download that failed early may
        // not have created blobs.
        if (!fs::exists(blobs)) return;
        for (const auto& entry : fs::directory_iterator(blobs)) {
            EXPECT_FALSE(entry.path().string().ends_with(".incomplete") || entry.path().string().ends_with(".part"))
                << entry.path();
        }
    }

    test::TempDir dir;
    test::HttpTestServer hub;
    // Declaration order matters here: the initializer needs hub to exist already, just as
    // announced_sha and announced_size below need body.
    test::ScopedEnv endpoint{"HF_ENDPOINT", hub.url()};
    std::string body = std::string(300000, 'w') + "end";
    std::string announced_sha = sha256_hex(body);
    size_t announced_size = body.size();
    // Zero means the whole body is served.
    size_t cut_after = 0;
    // Counts resolve requests only, not CDN ones. It is atomic because the handlers run on the
    // server's threads while the test reads it.
    std::atomic<int> requests{0};
    std::string served = "ggml-tiny-q8_0.bin";  // the one file the Hub has
};

// An engine that only notes which file it was given.
struct NotingBackend : WhisperBackend {
    std::vector<fs::path> loaded;
    struct Model : WhisperModel {
        DecodeOutput run(const std::vector<float>&, const DecodeOptions&, const std::function<void(const EngineSegment&)>&,
                         const std::atomic<bool>*) override {
            return {};
        }
    };
    std::unique_ptr<WhisperModel> load(const fs::path& file, Device, ComputeType) override {
        loaded.push_back(file);
        return std::make_unique<Model>();
    }
    bool has_gpu_backend() override { return false; }
};

}  // namespace

TEST_F(FakeHub, DownloadWritesTheHubCacheLayoutAndIsReusedAfterwards) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    const auto path = cache().fetch("ggml-tiny-q8_0.bin", [&](auto r, auto t) { progress.emplace_back(r, t); });
    const auto repo = dir / "cache/models--ggerganov--whisper.cpp";
    EXPECT_EQ(path, repo / "snapshots/5359861c739e955e79d9a303bcbc70fb988958b1/ggml-tiny-q8_0.bin");
    EXPECT_TRUE(fs::is_symlink(path));
    // The link is relative to the snapshot directory: two levels up from snapshots/<commit> is the
    // repo directory that holds blobs.
    EXPECT_EQ(fs::read_symlink(path), fs::path("../../blobs") / announced_sha);
    EXPECT_EQ(test::read_file(path), body);
    EXPECT_EQ(test::read_file(repo / "refs/main"), "5359861c739e955e79d9a303bcbc70fb988958b1");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().first, body.size());

    EXPECT_EQ(cache().find("ggml-tiny-q8_0.bin"), path);
    EXPECT_EQ(cache().fetch("ggml-tiny-q8_0.bin"), path);
    // Still one request after a find and a second fetch, so both were answered from disk.
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(FakeHub, BrokenDownloadsNeverAppearUnderTheFinalName) {
    // The cases share the fixture and run in order, so each one first undoes the previous setting:
    // the second clears cut_after and announces 300013 bytes for a 300003-byte body, and the third
    // restores the size and announces a hash that cannot match.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string reason;
    } cases[] = {
        {"interrupted", [&] { cut_after = 100000; }, "ggml-tiny-q8_0.bin"},
        {"wrong size", [&] { cut_after = 0; announced_size = body.size() + 10; }, "incomplete"},
        {"wrong checksum", [&] { announced_size = body.size(); announced_sha = std::string(64, 'a'); }, "checksum"},
    };
    for (const auto& c : cases) {
        c.arrange();
        try {
            cache().fetch("ggml-tiny-q8_0.bin");
            // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const ModelDownloadError& e) {
            EXPECT_NE(std::string(e.what()).find("ggml-tiny-q8_0.bin could not be downloaded"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
        EXPECT_EQ(cache().find("ggml-tiny-q8_0.bin"), std::nullopt) << c.name;
        expect_no_partial_files();
    }
}

TEST_F(FakeHub, MissingFileAndNoNetworkNameTheModel) {
    try {
        cache().fetch("ggml-huge-q8_0.bin");
        FAIL();
    } catch (const ModelDownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("HTTP 404"), std::string::npos) << e.what();
    }
    // Overrides the fixture's endpoint until the end of this test, so the calls below no longer
    // reach the fake Hub.
    test::ScopedEnv offline("HF_ENDPOINT", "http://127.0.0.1:9");  // nothing listens on the discard port
    try {
        cache().fetch("ggml-tiny-q8_0.bin");
        FAIL();
    } catch (const ModelDownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("The model ggml-tiny-q8_0.bin could not be downloaded"), std::string::npos);
    }
    EXPECT_THROW(cache().fetch("../escape.bin"), ModelDownloadError);
}

TEST_F(FakeHub, CancelStopsTheDownload) {
    std::atomic<bool> cancel{false};
    // The flag is raised from inside the progress callback, so the cancel arrives while the fetch
    // is under way. It must surface as TranscriptionCancelled rather than as a download error, and
    // leave neither a finished nor a partial file.
    EXPECT_THROW(cache().fetch("ggml-tiny-q8_0.bin", [&](auto, auto) { cancel = true; }, &cancel),
                 speech::TranscriptionCancelled);
    EXPECT_EQ(cache().find("ggml-tiny-q8_0.bin"), std::nullopt);
    expect_no_partial_files();
}

TEST_F(FakeHub, LargeV3TurboIsFetchedAsItsEightBitFileWithItsSizeInTheProgress) {
    // Must be set before load_model, because the fake Hub answers 404 for any other file name.
    served = "ggml-large-v3-turbo-q8_0.bin";
    // Shared ownership lets the test read the recorded paths after handing the backend to the
    // transcriber.
    auto backend = std::make_shared<NotingBackend>();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    WhisperTranscriber::Options options;
    options.cache_dir = dir / "cache";
    options.backend = backend;
    options.download_progress = [&](std::uint64_t received, std::uint64_t total) { progress.emplace_back(received, total); };
    WhisperTranscriber transcriber(options);
    transcriber.load_model("large-v3-turbo");

    ASSERT_EQ(backend->loaded.size(), 1u);
    EXPECT_EQ(backend->loaded.front().filename(), "ggml-large-v3-turbo-q8_0.bin");
    EXPECT_EQ(test::read_file(backend->loaded.front()), body);
    ASSERT_FALSE(progress.empty());
    // The last report must have received equal to total, here 300003 of 300003, so the total has
    // to be known as well.
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{body.size()}, std::uint64_t{body.size()}));
    EXPECT_EQ(cache().cached_files(), (std::map<std::string, std::uintmax_t>{{"ggml-large-v3-turbo-q8_0.bin", body.size()}}));
    // The transcriber reports the name it was asked for, not the name of the file it resolved to.
    EXPECT_EQ(transcriber.current_model_name(), "large-v3-turbo");
}
