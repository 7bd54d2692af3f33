// The command-line program. It links no window library: without a command it hands the command
// line to the window program (kesmira-window), so a transcription or a search never loads Qt.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli.h"
#include "core/install_layout.h"
#include "platform/process.h"
#include "setup/engine_speed_cache.h"
#include "speech/device_proof.h"
#include "speech/speaker_diarization.h"

namespace {

#ifdef KESMIRA_WITH_GUI
int hand_over_to_window(int argc, char** argv) {
    const auto window = kesmira::private_file("KESMIRA_WINDOW_PROGRAM", "kesmira-window", KESMIRA_WINDOW_DEFAULT_PATH);
    std::vector<std::string> args{window.string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    const std::string why = kesmira::platform::replace_process(window, args);
    std::fprintf(stderr,
                 "kesmira: the desktop window cannot be started: %s: %s (reinstall kesmira; "
                 "'kesmira --help' lists the commands, which work without it)\n",
                 window.c_str(), why.c_str());
    return 1;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // The diarization worker: a child of ours that reads samples and writes speaker turns.
    if (argc == 2 && std::string_view(argv[1]) == kesmira::speech::DIARIZATION_WORKER_COMMAND) {
        return kesmira::speech::run_diarization_worker();
    }
    // A GPU backend module's proof run: a child of ours, so that a driver's crash ends only it.
    if (argc == 3 && std::string_view(argv[1]) == kesmira::speech::DEVICE_PROOF_COMMAND) {
        return kesmira::speech::run_device_proof(argv[2]);
    }
    // The window's speed self-test, in a child so that its memory goes back when it ends.
    if (argc == 3 && std::string_view(argv[1]) == kesmira::setup::SPEED_TEST_COMMAND) {
        return kesmira::setup::run_speed_test_worker(argv[2]);
    }
#ifdef KESMIRA_WITH_GUI
    return kesmira::cli::run(argc, argv, {.hand_over = hand_over_to_window});
#else
    return kesmira::cli::run(argc, argv, {});
#endif
}
