#pragma once

namespace kesmira::ui {

// Runs the Qt application loop with the main window; returns the process exit code.
// Start-up (folders, logging) must have run before.
int run_gui(int argc, char** argv);

}  // namespace kesmira::ui
