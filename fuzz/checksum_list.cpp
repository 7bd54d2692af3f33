// The checksum list of a runtime download: any text and any file name. A hash is returned only
// from a line that names the file, and it is 64 lower-case hex digits.
#include <sstream>

#include "core/text.h"
#include "fuzz_support.h"
#include "setup/setup_helper.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kesmira::fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string file_name = input.ConsumeRandomLengthString(64);
    const std::string list = input.ConsumeRemainingBytesAsString();
    const auto hash = kesmira::setup::SetupHelper::checksum_for(list, file_name);
    if (!hash) return 0;
    FUZZ_CHECK(hash->size() == 64);
    FUZZ_CHECK(hash->find_first_not_of("0123456789abcdef") == std::string::npos);
    // The hash stands in the list, in some case, on a line that also holds the name.
    bool found = false;
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);) {
        if (kesmira::to_lower_ascii(line).find(*hash) != std::string::npos && line.find(file_name) != std::string::npos) {
            found = true;
        }
    }
    FUZZ_CHECK(found);
    return 0;
}
