#pragma once
#include <filesystem>
#include <optional>

namespace kesmira::ui {

struct GuiOptions {
    std::optional<std::filesystem::path> open_file;  // picked on the file screen once it can start
};

// Chooses Qt Multimedia's FFmpeg backend unless QT_MEDIA_BACKEND names another; call before the
// QApplication is made: Qt 6.4's GStreamer backend, its default, now and then plays silence
// after a pause and a seek.
void select_media_backend();

// Runs the Qt application loop with the main window; returns the process exit code.
// Start-up (folders, logging) must have run before.
int run_gui(int argc, char** argv, const GuiOptions& options = {});

}  // namespace kesmira::ui
