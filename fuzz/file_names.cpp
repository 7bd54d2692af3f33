// File and project names made from a user's text: never climbing out ("/", "." or ".."), at most
// 255 bytes (MAX_NAME_PART_BYTES for a name part), valid UTF-8 cut between characters, no control
// characters; a project name is never empty. Cleaning twice changes nothing.
#include "fuzz_support.h"
#include "pipeline/transcription_service.h"

namespace {

void check_name(const std::string& name) {
    FUZZ_CHECK(name != "." && name != "..");
    FUZZ_CHECK(name.find('/') == std::string::npos);
    FUZZ_CHECK(name.find('\0') == std::string::npos);
    FUZZ_CHECK(name.size() <= kesmira::pipeline::MAX_NAME_PART_BYTES);
    FUZZ_CHECK(name.size() <= 255);
    FUZZ_CHECK(kesmira::fuzz::valid_utf8(name));
    for (const char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::string name = kesmira::pipeline::sanitize_filename(text);
    check_name(name);
    FUZZ_CHECK(kesmira::pipeline::sanitize_filename(name) == name);
    const std::string project = kesmira::pipeline::clean_project_name(text);
    check_name(project);
    FUZZ_CHECK(!project.empty());
    FUZZ_CHECK(kesmira::pipeline::clean_project_name(project) == project);
    return 0;
}
