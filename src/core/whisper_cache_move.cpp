/*
 * Moves a model cache from one folder to another and switches the stored setting through the
 * caller's store_mode callback. The order is fixed: list and measure the entries, copy them, call
 * store_mode, and only then delete the originals. A filesystem error while listing or copying
 * therefore returns before the setting changes and leaves the old folder in place. When there is
 * nothing to move, only the setting is stored.
 */
#include "core/whisper_cache_move.h"

#include <algorithm>
#include <vector>

#include "core/logging.h"

namespace fs = std::filesystem;

namespace kesmira {
namespace {

// Links count as 0, so a 100-byte blob with a snapshot link to it adds 100 to the total, not 200.
std::uint64_t tree_size(const fs::path& path) {
    if (fs::is_symlink(path)) return 0;
    if (fs::is_regular_file(path)) return fs::file_size(path);
    std::uint64_t total = 0;
    if (fs::is_directory(path)) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            if (!entry.is_symlink() && entry.is_regular_file()) total += entry.file_size();
        }
    }
    return total;
}

// Copies a file or folder over `target`, merging folders and replacing files; keeps modification
// times and copies links as links (the Hub cache links snapshots to blobs with relative links).
void copy_tree(const fs::path& source, const fs::path& target) {
    const auto status = fs::symlink_status(source);
    if (fs::is_symlink(status)) {
        // Checking the link itself also finds a dangling one, which a plain exists() would miss;
        // copy_symlink fails if the name is already taken.
        if (fs::exists(fs::symlink_status(target))) fs::remove(target);
        fs::copy_symlink(source, target);
    } else if (fs::is_directory(status)) {
        fs::create_directories(target);
        for (const auto& entry : fs::directory_iterator(source)) copy_tree(entry.path(), target / entry.path().filename());
        // Set after the children are copied, because creating entries in a folder updates its
        // modification time.
        fs::last_write_time(target, fs::last_write_time(source));
    } else {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
        fs::last_write_time(target, fs::last_write_time(source));
    }
}

}  // namespace

// Each slash becomes two hyphens: "org/name" gives "models--org--name".
std::string hub_repo_folder_name(const std::string& repo_id) {
    std::string folder = "models--";
    for (const char c : repo_id) {
        if (c == '/') folder += "--";
        else folder += c;
    }
    return folder;
}

CacheMigrationResult move_whisper_cache(const fs::path& old_dir, const fs::path& new_dir, CacheScope scope,
                                        const std::function<void()>& store_mode, const CacheMigrationProgress& progress) {
    auto report = [&](const std::string& status, std::uint64_t copied, std::uint64_t total) {
        if (progress) progress(status, copied, total);
    };
    std::error_code ec;
    // If equivalent() fails, for instance because the new folder does not exist yet, it returns
    // false through ec and the move goes on.
    if (old_dir == new_dir || fs::equivalent(old_dir, new_dir, ec)) {
        store_mode();
        return {true, "設定のみ変更（同一ディレクトリ）", false, false};
    }
    if (!fs::exists(old_dir, ec)) {
        store_mode();
        return {true, "キャッシュなし、設定のみ変更", false, false};
    }

    // In this scope the old folder also holds entries that are not ours, so both the copy and the
    // deletion are limited to the selected ones.
    const bool leaving_shared = scope == CacheScope::OurRepositories;
    auto ours = [&](const fs::path& entry) {
        return !leaving_shared || entry.filename() == hub_repo_folder_name(WHISPER_HUB_REPO_ID) ||
               entry.filename() == IMPORTED_MODELS_FOLDER;
    };
    std::vector<fs::path> entries;
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    try {
        fs::create_directories(new_dir);
        for (const auto& entry : fs::directory_iterator(old_dir)) {
            if (ours(entry.path())) entries.push_back(entry.path());
        }
        // Directory iteration has no defined order; sorting makes the copy and its progress
        // reports repeatable. The sizes are collected afterwards so that sizes[i] belongs to
        // entries[i].
        std::sort(entries.begin(), entries.end(),
                  [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
        for (const auto& entry : entries) {
            sizes.push_back(tree_size(entry));
            total += sizes.back();
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("Whisper cache migration copy failed: {}: {}", old_dir.string(), e.what());
        return {false,
                fmt::format("コピー失敗: {} - {}\n\n手動で以下の操作を行ってください:\n1. {} の内容を {} にコピー\n2. "
                            "設定画面からキャッシュモードを切り替え",
                            old_dir.filename().string(), e.what(), old_dir.string(), new_dir.string()),
                false, false};
    }
    if (entries.empty()) {
        store_mode();
        return {true, "空のキャッシュ、設定のみ変更", false, false};
    }

    report("コピー開始...", 0, total);
    std::uint64_t copied = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const auto& item = entries[i];
        const std::string name = item.filename().string();
        try {
            copy_tree(item, new_dir / item.filename());
            // Progress advances by whole entries: sizes 30 and 70 report 0, 30, then 100 of 100.
            copied += sizes[i];
            report("コピー中: " + name, copied, total);
        } catch (const std::exception& e) {
            KLOG_ERROR("Whisper cache migration copy failed: {}: {}", name, e.what());
            // Entries copied so far stay in the new folder; another run merges into them and
            // replaces their files.
            return {false,
                    fmt::format("コピー失敗: {} - {}\n\n手動で以下の操作を行ってください:\n1. {} の内容を {} "
                                "にコピー\n2. 設定画面からキャッシュモードを切り替え",
                                name, e.what(), old_dir.string(), new_dir.string()),
                    false, false};
        }
    }

    // Must stay between copying and deleting: if it throws, the exception reaches the caller with
    // the originals still present.
    store_mode();
    report("元のキャッシュを削除中...", total, total);
    try {
        if (leaving_shared) {
            for (const auto& entry : entries) fs::remove_all(entry);
        } else {
            fs::remove_all(old_dir);
        }
        KLOG_INFO("Deleted old whisper cache: {}", old_dir.string());
    } catch (const std::exception& e) {
        KLOG_WARNING("Failed to delete old cache: {} - {}", old_dir.string(), e.what());
        // Still a success, since the copy is complete and the setting stored; the last flag is
        // true only here, and part of the old cache may already be gone.
        return {true,
                fmt::format("移行完了しましたが、元のキャッシュ削除に失敗しました: {}\n\n"
                            "手動で削除する場合は以下のフォルダを削除してください:\n{}",
                            e.what(), old_dir.string()),
                true, true};
    }
    report("移行完了", total, total);
    return {true, "移行完了", true, false};
}

}  // namespace kesmira
