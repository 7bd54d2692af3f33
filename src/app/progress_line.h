#pragma once
// A progress line on standard error: redrawn in place on a terminal, otherwise one line per 10 %.
#include <cstdint>
#include <string>

namespace kesmira::cli {

class ProgressLine {
public:
    explicit ProgressLine(std::string label);
    // fraction in [0, 1], or negative when the total is unknown (then `bytes` is shown).
    void update(double fraction, std::uint64_t bytes = 0);
    // Ends the line if anything was drawn.
    void finish();

private:
    std::string label_;
    bool terminal_;
    bool drawn_ = false;
    int last_step_ = -1;
};

}  // namespace kesmira::cli
