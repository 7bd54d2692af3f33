#include "app/cli.h"

#ifdef KESMIRA_WITH_GUI
#include "ui/gui_entry.h"
#endif

int main(int argc, char** argv) {
#ifdef KESMIRA_WITH_GUI
    return kesmira::cli::run(argc, argv, kesmira::ui::run_gui);
#else
    return kesmira::cli::run(argc, argv, {});
#endif
}
