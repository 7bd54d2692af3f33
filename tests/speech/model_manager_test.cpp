/*
 * Runs ModelManager against a local HTTP server that stands in for the model releases, and checks
 * what ends up in the models folder, in the log and in the return value. The fixture points
 * KESMIRA_MODEL_RELEASES_URL at that server, which serves a fixed embedding model and whatever
 * bytes the archive member holds at the time of the request. Tests therefore steer a download by
 * changing archive first, mostly through make_tar_bz2, and then calling the manager. Request
 * counts show when the manager went to the network and when it made do with the files on disk.
 */
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include "core/logging.h"
#include "speech/model_manager.h"
#include "support/http_test_server.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace kesmira::speech;
namespace fs = std::filesystem;

namespace {

// One archive entry. For File the content is written; for the two link kinds only target matters.
// Left out, kind means File, so {"name", "content"} is enough for a plain file.
struct Member {
    std::string name;
    std::string content;
    enum { File, Dir, Symlink, Hardlink } kind = File;
    std::string target;
};

// Builds a .tar.bz2 in memory with libarchive (so the test controls every member).
std::string make_tar_bz2(const std::vector<Member>& members) {
    // libarchive writes straight into this fixed 4 MiB block and keeps pointers to it and to used,
    // so both have to live until the archive is closed.
    std::vector<char> buffer(4 << 20);
    size_t used = 0;
    archive* a = archive_write_new();
    archive_write_add_filter_bzip2(a);
    archive_write_set_format_pax_restricted(a);
    archive_write_open_memory(a, buffer.data(), buffer.size(), &used);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, m.name.c_str());
        switch (m.kind) {
            case Member::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(m.content.size()));
                break;
            case Member::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
            case Member::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, m.target.c_str());
                break;
            case Member::Hardlink:
                // A hard link is a regular entry that names an earlier member as its target and
                // carries no data of its own.
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, m.target.c_str());
                break;
        }
        archive_entry_set_perm(e, 0644);
        archive_write_header(a, e);
        // Only files have a body; the header just written has already announced its exact size.
        if (m.kind == Member::File) archive_write_data(a, m.content.data(), m.content.size());
        archive_entry_free(e);
    }
    // Closing flushes the last bzip2 block and the end of the tar, so used is final only after
    // this.
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

class Manager : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler captures the fixture and reads archive on each request, so a test may swap
        // the archive between two downloads.
        releases.server().Get(R"(/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            const std::string tag = req.matches[1], asset = req.matches[2];
            // Counted before the asset is looked up, so requests answered with 404 count as well.
            ++requests[asset];
            if (asset == "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2" && tag == "speaker-segmentation-models" &&
                !archive.empty()) {
                res.set_content(archive, "application/x-bzip2");
            } else if (asset == "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx" && tag == "speaker-recongition-models") {
                res.set_content("embedding-model", "application/octet-stream");
            } else {
                res.status = 404;
            }
        });
    }

    // Declaration order matters: base is built from dir, and url asks releases for its address, so
    // dir and releases must come first.
    test::TempDir dir;
    test::LogCapture log;
    test::HttpTestServer releases;
    test::ScopedEnv url{"KESMIRA_MODEL_RELEASES_URL", releases.url()};
    fs::path base = dir / "models";
    std::string archive = make_tar_bz2({{"sherpa-onnx-pyannote-segmentation-3-0", "", Member::Dir},
                                        {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "segmentation-model"},
                                        {"sherpa-onnx-pyannote-segmentation-3-0/README.md", "readme"}});
    std::map<std::string, int> requests;
};

}  // namespace

TEST_F(Manager, EnsureModelsDownloadsExtractsAndRenames) {
    ModelManager manager(base);
    EXPECT_TRUE(manager.ensure_models());
    EXPECT_EQ(test::read_file(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"), "segmentation-model");
    EXPECT_EQ(test::read_file(base / "cam++_voxceleb_common.onnx"), "embedding-model");
    // The embedding model is served under its release name but kept under another, and the release
    // name must not stay behind as a second copy.
    EXPECT_FALSE(fs::exists(base / "3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"));
    EXPECT_FALSE(fs::exists(base / "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"));  // the archive is deleted
    EXPECT_EQ(log.lines_with("Extraction complete.").size(), 1u);

    // Both present: only the two "already exists" lines, no request.
    log.clear();
    EXPECT_TRUE(manager.ensure_models());
    EXPECT_EQ(log.lines_with("already exists at").size(), 2u);
    // Still the one request from the first call.
    EXPECT_EQ(requests["3dspeaker_speech_campplus_sv_en_voxceleb_16k.onnx"], 1);

    // Only model.onnx gone: the archive is fetched and extracted again over the folder.
    fs::remove(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx");
    manager.ensure_models();
    EXPECT_TRUE(fs::exists(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"));
    EXPECT_EQ(requests["sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"], 2);
}

TEST_F(Manager, NotFoundIsOneErrorAndTheOtherModelStillArrives) {
    // An empty archive makes the server answer 404 for the segmentation model only.
    archive.clear();
    ModelManager manager(base);
    EXPECT_FALSE(manager.download_model("pyannote-segmentation-3.0"));
    EXPECT_EQ(log.lines_with("| ERROR |").size(), 1u);
    // ensure_models returns true although the segmentation model is still not available, so its
    // result does not tell whether both models are present.
    EXPECT_TRUE(manager.ensure_models());
    EXPECT_TRUE(fs::exists(base / "cam++_voxceleb_common.onnx"));
    EXPECT_FALSE(manager.download_model("no-such-model"));
    EXPECT_EQ(log.lines_with("Model no-such-model not in manifest.").size(), 1u);
}

TEST_F(Manager, HostileArchivesWriteNothing) {
    // In the first and last rows a harmless member comes before the refused one, so an extractor
    // that writes as it reads would leave model.onnx or real.txt behind. The second row climbs two
    // levels from inside the model's folder:
    // models/sherpa-onnx-pyannote-segmentation-3-0/../../outside.txt is outside.txt beside models,
    // the same place the first row aims at.
    const std::vector<std::vector<Member>> hostile = {
        {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "x"}, {"../outside.txt", "escaped"}},
        {{"sherpa-onnx-pyannote-segmentation-3-0/../../outside.txt", "escaped"}},
        {{"/tmp/kesmira-absolute-escape.txt", "escaped"}},
        {{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "", Member::Symlink, "/etc/passwd"}},
        {{"real.txt", "x"}, {"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "", Member::Hardlink, "real.txt"}},
    };
    for (const auto& members : hostile) {
        archive = make_tar_bz2(members);
        log.clear();
        ModelManager manager(base);
        EXPECT_FALSE(manager.download_model("pyannote-segmentation-3.0"));
        EXPECT_EQ(log.lines_with("Failed to extract sherpa-onnx-pyannote-segmentation-3-0.tar.bz2").size(), 1u);
        EXPECT_FALSE(fs::exists(dir / "outside.txt"));
        EXPECT_FALSE(fs::exists("/tmp/kesmira-absolute-escape.txt"));
        // exists follows symbolic links, and the link's target is a file found on any usual Linux
        // system, so a link that had been created would show up here.
        EXPECT_FALSE(fs::exists(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"));
        EXPECT_FALSE(fs::exists(base / "real.txt"));
        EXPECT_TRUE(fs::exists(base / "sherpa-onnx-pyannote-segmentation-3-0.tar.bz2"));  // left for inspection
        // Names beginning with .extract would be remains of an unfinished extraction, which must
        // be cleared away on failure too.
        for (const auto& entry : fs::directory_iterator(base)) {
            EXPECT_FALSE(entry.path().filename().string().starts_with(".extract")) << entry.path();
        }
    }
}

TEST_F(Manager, AnArchiveReplacesOnlyTheFilesItHolds) {
    // What already lives in the models folder: the Whisper cache and an older model version.
    test::write_file(base / "whisper/models--ggerganov--whisper.cpp/blobs/abc", "a Whisper model");
    test::write_file(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "old");
    test::write_file(base / "sherpa-onnx-pyannote-segmentation-3-0/LICENSE", "kept");
    // Both top folders of this archive exist already. Replacing a folder as a whole would lose
    // LICENSE and the cached blob, so files have to be merged in one at a time.
    archive = make_tar_bz2({{"sherpa-onnx-pyannote-segmentation-3-0/model.onnx", "new"},
                            {"whisper/README.md", "an archive that also carries a whisper/ folder"}});
    ModelManager manager(base);
    EXPECT_TRUE(manager.download_model("pyannote-segmentation-3.0"));
    EXPECT_EQ(test::read_file(base / "sherpa-onnx-pyannote-segmentation-3-0/model.onnx"), "new");
    EXPECT_EQ(test::read_file(base / "sherpa-onnx-pyannote-segmentation-3-0/LICENSE"), "kept");
    EXPECT_EQ(test::read_file(base / "whisper/models--ggerganov--whisper.cpp/blobs/abc"), "a Whisper model");
    EXPECT_TRUE(fs::exists(base / "whisper/README.md"));
}

TEST_F(Manager, RegistryAndNotices) {
    ModelManager manager(base);
    int first = 1, second = 2;
    manager.register_client("whisper", &first);
    // A second registration under the same name is accepted and logged like the first. The
    // integers serve only as two distinct addresses.
    manager.register_client("whisper", &second);
    EXPECT_TRUE(manager.has_client("whisper"));
    // No client of this name was registered here; the request is logged all the same.
    manager.request_vram("llm_local");
    EXPECT_EQ(log.lines_with("ModelManager: Registered client 'whisper'").size(), 2u);
    EXPECT_EQ(log.lines_with("ModelManager: VRAM requested by 'llm_local'").size(), 1u);
}

TEST_F(Manager, NetworkErrorsThrowAndLeaveNoFile) {
    // Nothing is expected to listen on this port, so the connection is refused. Unlike a 404,
    // which gives false, that must throw.
    test::ScopedEnv offline("KESMIRA_MODEL_RELEASES_URL", "http://127.0.0.1:9");
    ModelManager manager(base);
    EXPECT_ANY_THROW(manager.download_model("cam++_voxceleb_common.onnx"));
    // is_empty throws for a path that does not exist, so the models folder has to be there and
    // hold no partial download.
    EXPECT_TRUE(fs::is_empty(base));
}
