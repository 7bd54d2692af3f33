// The window program: the command-line program hands it the command line when no command is
// given. It takes the commands too, but is not meant to be run by hand.
#include <filesystem>
#include <optional>

#include "app/cli.h"
#include "core/install_layout.h"
#include "speech/device_proof.h"
#include "speech/speaker_diarization.h"
#include "ui/gui_entry.h"

namespace {

// The command-line program: in the installed prefix's bin folder, or in the same build folder.
std::optional<std::filesystem::path> command_line_program() {
    const auto dir = kesmira::command_line_program_dir();
    if (!dir) return std::nullopt;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(*dir / "kesmira", ec)) return std::nullopt;
    return *dir / "kesmira";
}

}  // namespace

int main(int argc, char** argv) {
    // Workers run in the command-line program, which does not load Qt.
    if (const auto program = command_line_program()) {
        kesmira::speech::set_diarization_worker_program(*program);
        kesmira::speech::set_device_proof_program(*program);
    }
    return kesmira::cli::run(argc, argv,
                             {.run = [](int gui_argc, char** gui_argv, const kesmira::cli::GuiRequest& request) {
                                 return kesmira::ui::run_gui(gui_argc, gui_argv, {.open_file = request.open_file});
                             }});
}
