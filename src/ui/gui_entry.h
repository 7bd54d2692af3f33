#pragma once
#include <filesystem>
#include <optional>

namespace kesmira::ui {

struct GuiOptions {
    std::optional<std::filesystem::path> open_file;  // picked on the file screen once it can start
};

// Runs the Qt application loop with the main window; returns the process exit code.
// Start-up (folders, logging) must have run before.
int run_gui(int argc, char** argv, const GuiOptions& options = {});

}  // namespace kesmira::ui
