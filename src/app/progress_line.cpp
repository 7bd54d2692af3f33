/*
 * Draws progress on stderr, skipping updates that would not change the visible step.
 */
#include "app/progress_line.h"

#include <cstdio>

#include "platform/environment.h"

namespace kesmira::cli {

ProgressLine::ProgressLine(std::string label) : label_(std::move(label)), terminal_(platform::stderr_is_terminal()) {}

void ProgressLine::update(double fraction, std::uint64_t bytes) {
    const int percent = fraction < 0 ? -1 : static_cast<int>(fraction * 100.0);
    // Off a terminal a step is a tenth: 12 % and 19 % both give 1, so only the first prints.
    const int step = terminal_ ? percent : percent / 10;
    // An unknown total gives -1 and is never skipped, since the byte count still changes.
    if (step == last_step_ && percent >= 0) return;
    last_step_ = step;
    drawn_ = true;
    if (percent < 0) {
        std::fprintf(stderr, terminal_ ? "\r%s: %.1f MB" : "%s: %.1f MB\n", label_.c_str(), static_cast<double>(bytes) / 1e6);
    } else {
        std::fprintf(stderr, terminal_ ? "\r%s: %3d%%" : "%s: %d%%\n", label_.c_str(), percent);
    }
    std::fflush(stderr);
}

void ProgressLine::finish() {
    if (drawn_ && terminal_) std::fprintf(stderr, "\n");
    drawn_ = false;
}

}  // namespace kesmira::cli
