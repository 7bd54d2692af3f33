#include <string_view>

#include "app/cli.h"
#include "speech/speaker_diarization.h"

#ifdef KESMIRA_WITH_GUI
#include "ui/gui_entry.h"
#endif

int main(int argc, char** argv) {
    // The diarization worker: a child of ours that reads samples and writes speaker turns.
    if (argc == 2 && std::string_view(argv[1]) == kesmira::speech::DIARIZATION_WORKER_COMMAND) {
        return kesmira::speech::run_diarization_worker();
    }
#ifdef KESMIRA_WITH_GUI
    return kesmira::cli::run(argc, argv, [](int gui_argc, char** gui_argv, const kesmira::cli::GuiRequest& request) {
        return kesmira::ui::run_gui(gui_argc, gui_argv, {.open_file = request.open_file});
    });
#else
    return kesmira::cli::run(argc, argv, {});
#endif
}
