// The window program: the command-line program hands it the command line when no command is
// given. It takes the commands too, but is not meant to be run by hand.
#include <filesystem>
#include <optional>

#include "app/cli.h"
#include "core/install_layout.h"
#include "platform/environment.h"
#include "speech/speaker_diarization.h"
#include "ui/gui_entry.h"

namespace {

// The command-line program beside us: in the installed prefix's bin folder, or in the same build
// folder.
std::optional<std::filesystem::path> command_line_program() {
    if (auto installed = kesmira::installed_entry(std::filesystem::path(kesmira::INSTALLED_PROGRAM_DIR) / "kesmira")) {
        return installed;
    }
    if (const auto dir = kesmira::platform::executable_dir()) {
        std::error_code ec;
        if (std::filesystem::is_regular_file(*dir / "kesmira", ec)) return *dir / "kesmira";
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    // Workers run in the command-line program, which does not load Qt.
    if (const auto program = command_line_program()) kesmira::speech::set_diarization_worker_program(*program);
    return kesmira::cli::run(argc, argv,
                             {.run = [](int gui_argc, char** gui_argv, const kesmira::cli::GuiRequest& request) {
                                 return kesmira::ui::run_gui(gui_argc, gui_argv, {.open_file = request.open_file});
                             }});
}
