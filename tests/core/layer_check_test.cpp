// The build's layer check, on a small tree with every way an include can be written.
#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/test_support.h"

using namespace kesmira;

// Each case becomes a file holding one include line, and the script runs once over the whole tree.
// Its output is then searched case by case, so an allowed include that gets reported fails the
// test just as a missed one does.
TEST(LayerCheck, EveryFormOfAnIncludeThatPointsUpOrSidewaysIsFound) {
    test::TempDir dir;
    const auto src = dir / "src";
    test::write_file(src / "pipeline" / "service.h", "");
    test::write_file(src / "speech" / "engine.h", "");
    test::write_file(src / "core" / "text.h", "");
    test::write_file(src / "store" / "internal" / "rows.h", "");
    struct Case {
        std::string file, line;
        bool reported;
    } cases[] = {
        {"store/quoted.cpp", "#include \"pipeline/service.h\"", true},
        {"store/angled.cpp", "#include <pipeline/service.h>", true},
        {"store/internal/relative.h", "#include \"../../pipeline/service.h\"", true},
        {"store/c_file.c", "  #  include \"speech/engine.h\"", true},  // a layer on the same floor
        {"store/qt.cpp", "#include <QString>", true},
        {"store/down.cpp", "#include \"core/text.h\"", false},
        {"store/own.cpp", "#include \"internal/rows.h\"", false},
        {"store/system.cpp", "#include <vector>", false},
        {"ui/qt.cpp", "#include <QWidget>", false},
    };
    for (const auto& c : cases) test::write_file(src / c.file, c.line + "\n");
    const auto result = platform::run_process({"bash", (test::source_dir() / "tools" / "check_layers.sh").string(), src.string()},
                                              {.timeout = std::chrono::seconds(60)});
    // The exit code covers the whole tree and can't tell which files were reported, hence the
    // search for each case below.
    EXPECT_EQ(result.exit_code, 1) << result.stdout_text << result.stderr_text;
    for (const auto& c : cases) {
        EXPECT_EQ(result.stdout_text.find(c.file + ":1:") != std::string::npos, c.reported) << c.file << "\n"
                                                                                              << result.stdout_text;
    }
}
