#include "core/legacy_migrator.h"

#include <algorithm>
#include <vector>

#include "core/install_layout.h"
#include "core/logging.h"

namespace fs = std::filesystem;

namespace kesmira {
namespace {

bool entry_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_real_directory(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(fs::symlink_status(path, ec));
}

// rename() cannot cross file systems; then copy and remove the source. A failed copy removes
// its partial result so the source stays the only, complete copy.
void move_entry(const fs::path& source, const fs::path& target) {
    std::error_code ec;
    fs::rename(source, target, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link) throw fs::filesystem_error("rename", source, target, ec);
    try {
        fs::copy(source, target, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(target, ignored);
        throw;
    }
    fs::remove_all(source);
}

void remove_if_empty(const fs::path& path) {
    try {
        if (is_real_directory(path) && fs::is_empty(path)) fs::remove(path);
    } catch (const std::exception& e) {
        KLOG_DEBUG("Migrator: Failed to remove empty dir {}: {}", path.string(), e.what());
    }
}

std::vector<fs::path> sorted_entries(const fs::path& folder) {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(folder)) entries.push_back(entry.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

void move_contents(const fs::path& source, const fs::path& destination, const fs::path& skip_name) {
    if (!is_real_directory(source)) return;
    fs::create_directories(destination);
    std::error_code ec;
    if (fs::equivalent(source, destination, ec)) return;  // already the application folder

    std::vector<fs::path> entries;
    try {
        entries = sorted_entries(source);
    } catch (const std::exception& e) {
        KLOG_ERROR("Migrator: Failed to move {}: {}", source.string(), e.what());
        return;
    }
    for (const auto& item : entries) {
        const auto name = item.filename();
        if (!skip_name.empty() && name == skip_name) continue;
        try {
            const auto target = destination / name;
            if (is_real_directory(item)) {
                if (!entry_exists(target)) {
                    move_entry(item, target);
                } else if (is_real_directory(target)) {
                    move_contents(item, target, {});
                    remove_if_empty(item);
                } else {
                    continue;  // a file holds the name: keep both, nothing moved
                }
            } else {
                if (entry_exists(target)) continue;  // the destination's file stays in use
                move_entry(item, target);
            }
            KLOG_DEBUG("Migrator: Moved {} to {}", name.string(), destination.string());
        } catch (const std::exception& e) {
            KLOG_ERROR("Migrator: Failed to move {}: {}", item.string(), e.what());
        }
    }
}

}  // namespace

void move_folder_contents(const fs::path& source, const fs::path& destination) {
    move_contents(source, destination, {});
}

void migrate_legacy_data() {
    // Older builds kept their folders beside the program. The caller's working folder belongs to
    // the caller: its data/ and logs/ may be anything.
    if (const auto install_dir = command_line_program_dir()) migrate_legacy_data(*install_dir, app_paths());
}

void migrate_legacy_data(const fs::path& install_dir, const AppPaths& paths) {
    const auto legacy_data = install_dir / "data";
    const auto legacy_logs = install_dir / "logs";
    if (!is_real_directory(legacy_data) && !is_real_directory(legacy_logs)) return;

    KLOG_INFO("Migrator: Legacy data found. Starting migration to AppData...");
    try {
        if (is_real_directory(legacy_logs)) {
            move_folder_contents(legacy_logs, paths.LOGS_DIR);
            remove_if_empty(legacy_logs);
        }
        const auto legacy_models = legacy_data / "models";
        if (is_real_directory(legacy_models)) {
            move_folder_contents(legacy_models, paths.MODELS_DIR);
            remove_if_empty(legacy_models);
        }
        if (is_real_directory(legacy_data)) {
            // Models left behind by a name conflict stay for the next start; they belong to the
            // local folder, never to the roaming one.
            move_contents(legacy_data, paths.APP_DATA_DIR, "models");
            remove_if_empty(legacy_data);
        }
    } catch (const std::exception& e) {
        KLOG_ERROR("Migrator: Failed to move {}: {}", install_dir.string(), e.what());
        return;
    }
    KLOG_INFO("Migrator: Data migration completed successfully.");
}

}  // namespace kesmira
