#pragma once
// Moves data that older versions kept in "data" and "logs" beside the program's executable into
// the application folders. Never overwrites: where a name exists at the destination, the destination
// stays in use and the legacy entry stays where it is, to be visited again at the next start.
#include <filesystem>

#include "core/paths.h"

namespace kesmira {

void migrate_legacy_data();
void migrate_legacy_data(const std::filesystem::path& install_dir, const AppPaths& paths);

// Moves the entries of `source` into `destination` by the rules above; an entry that fails is
// logged and skipped.
void move_folder_contents(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kesmira
