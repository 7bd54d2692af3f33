// The main of every test program. Started with KESMIRA_TEST_HELPER=NAME it runs that helper
// (a child process some test needs, e.g. a writer to be killed) instead of the tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/test_support.h"

int main(int argc, char** argv) {
    if (const char* helper = std::getenv("KESMIRA_TEST_HELPER"); helper != nullptr) {
        return kesmira::test::run_helper(helper);
    }
    // Tests are offline unless they say otherwise: a model download reaches a fake Hub a test
    // started, never the real one by accident. (The real tiny model's fetch keeps the endpoint
    // the run started with; see real_whisper_model.h.)
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // nothing listens on the discard port
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
