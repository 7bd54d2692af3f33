// Archive extraction into a folder that already holds files: whatever the archive (any compression,
// any members), nothing lands outside the folder, no link left in it points out of it, a refused
// archive changes nothing, and the files that were there stay unless the archive replaces them.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "fuzz_support.h"
#include "speech/model_manager.h"

namespace fs = std::filesystem;

namespace {

// Every path under `root` (relative), with the file contents for regular files.
std::set<std::pair<std::string, std::string>> snapshot(const fs::path& root) {
    std::set<std::pair<std::string, std::string>> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string content;
        if (it->is_symlink()) {
            content = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_regular_file()) {
            std::ifstream in(it->path(), std::ios::binary);
            content.assign(std::istreambuf_iterator<char>(in), {});
        } else if (it->is_directory()) {
            content = "/";
        } else {
            content = "?";
        }
        out.emplace(it->path().lexically_relative(root).string(), content);
    }
    return out;
}

bool inside(const fs::path& root, const fs::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte holds the rules, the rest is the archive.
    kesmira::speech::ExtractRules rules;
    const uint8_t flags = size > 0 ? data[0] : 0;
    rules.keep_executable_bits = (flags & 1) != 0;
    rules.allow_links_inside = (flags & 2) != 0;
    const std::string bytes = size > 0 ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1) : std::string();

    const fs::path root = kesmira::fuzz::fresh_dir("archive");
    const fs::path archive = root / "input" / "archive.tar";
    const fs::path destination = root / "models";
    const fs::path beside = root / "beside";
    fs::create_directories(archive.parent_path());
    fs::create_directories(destination / "keep");
    fs::create_directories(beside);
    kesmira::fuzz::write_file(archive, bytes);
    kesmira::fuzz::write_file(destination / "keep" / "old.bin", "old");
    kesmira::fuzz::write_file(destination / "a", "old");
    kesmira::fuzz::write_file(beside / "x", "beside");
    const auto root_before = snapshot(root);
    const auto before = snapshot(destination);

    bool refused = false;
    try {
        kesmira::speech::extract_tar_archive(archive, destination, rules);
    } catch (const std::runtime_error&) {
        refused = true;
    }

    // Nothing changed outside the destination.
    auto outside = [&](const std::set<std::pair<std::string, std::string>>& all) {
        std::set<std::pair<std::string, std::string>> kept;
        for (const auto& item : all) {
            if (item.first != "models" && !item.first.starts_with("models/")) kept.insert(item);
        }
        return kept;
    };
    FUZZ_CHECK(outside(snapshot(root)) == outside(root_before));
    const auto after = snapshot(destination);
    if (refused) FUZZ_CHECK(after == before);
    for (const auto& [path, content] : after) {
        FUZZ_CHECK(path.find(".extract.") == std::string::npos || content != "/");  // no staging left behind
        if (content.starts_with("-> ")) {
            const fs::path link = destination / path;
            FUZZ_CHECK(inside(destination, link.parent_path() / content.substr(3)));
        }
    }
    // The files that were there are still there, or replaced by a file of the archive.
    for (const auto& item : before) {
        if (item.second == "/") continue;
        const bool present = std::any_of(after.begin(), after.end(), [&](const auto& now) { return now.first == item.first; });
        FUZZ_CHECK(present);
    }
    return 0;
}
