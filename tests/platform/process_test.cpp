/*
 * Starts small real programs through run_process and spawn_detached and checks what comes back:
 * output, exit code, signal, the flags for time limit and cancelling, and the error text when
 * nothing started. Arguments travel as a list, so a shell takes part only where a test names sh
 * itself. The programs that sleep for 30 seconds are there to be killed.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "platform/environment.h"
#include "platform/process.h"
#include "support/test_support.h"

using namespace kesmira;
using namespace std::chrono_literals;

TEST(RunProcess, CapturesOutputAndExitCodeWithoutAShell) {
    // Shell metacharacters reach the program as plain argument text.
    auto result = platform::run_process({"printf", "%s|%s", "a b", "$(echo no); rm -rf /"});
    ASSERT_TRUE(result.started);
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text, "a b|$(echo no); rm -rf /");

    // A program that ran and returned 3 has started but not succeeded; its message arrives apart
    // from standard output.
    auto failing = platform::run_process({"sh", "-c", "echo oops >&2; exit 3"});
    EXPECT_EQ(failing.exit_code, 3);
    EXPECT_EQ(failing.stderr_text, "oops\n");
    EXPECT_FALSE(failing.succeeded());
}

TEST(RunProcess, MissingProgramIsReportedAsNotStarted) {
    auto result = platform::run_process({"kesmira-no-such-program-xyz"});
    EXPECT_FALSE(result.started);
    EXPECT_NE(result.error.find("kesmira-no-such-program-xyz"), std::string::npos);
}

TEST(RunProcess, HangingProgramIsKilledAtTheTimeLimit) {
    const auto start = std::chrono::steady_clock::now();
    auto result = platform::run_process({"sleep", "30"}, {.timeout = 300ms});
    EXPECT_TRUE(result.timed_out);
    EXPECT_FALSE(result.succeeded());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // generous: only proves it did not wait 30 s
}

TEST(RunProcess, EnvironmentChangesAndStandardInput) {
    test::ScopedEnv inherited("KESMIRA_INHERITED", "yes");
    platform::ProcessOptions options;
    // A nullopt value removes an inherited variable. KESMIRA_ADDED is listed twice on purpose, so
    // the order of the list matters.
    options.environment = {{"KESMIRA_ADDED", "1"}, {"KESMIRA_INHERITED", std::nullopt}, {"KESMIRA_ADDED", "2"}};
    options.stdin_data = "secret line\n";
    // The form ${NAME-unset} prints "unset" only for a variable that does not exist. One that was
    // merely emptied would print nothing, so the two cases are told apart.
    auto result = platform::run_process(
        {"sh", "-c", "read line; echo \"${KESMIRA_ADDED}:${KESMIRA_INHERITED-unset}:$line\""}, options);
    EXPECT_EQ(result.stdout_text, "2:unset:secret line\n");  // the later change of a variable wins
}

TEST(RunProcess, LargeOutputIsReadWithoutDeadlock) {
    // Each stream carries more than a Linux pipe holds by default (64 KiB). A reader that waited
    // for the end of one stream first would leave the program blocked on the other. Output beyond
    // max_output_bytes is dropped, yet the program still runs to its normal end.
    auto result = platform::run_process({"sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"},
                                        {.timeout = 20s, .max_output_bytes = 100000});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.stdout_text.size(), 100000u);
    EXPECT_EQ(result.stderr_text.size(), 100000u);
}

TEST(RunProcess, LargeInputIsFedWhileTheAnswerIsReadAndACancelKillsTheProgram) {
    // cat answers as it reads: with input written before output is read, both pipes fill up.
    std::string input(8u * 1024u * 1024u, 'x');
    input.back() = 'y';
    auto echoed = platform::run_process({"cat"}, {.timeout = 60s, .max_output_bytes = input.size(), .stdin_data = input});
    EXPECT_TRUE(echoed.succeeded());
    EXPECT_EQ(echoed.stdout_text, input);

    // The flag is set before the program starts, so the run has to notice it by itself and not
    // wait out the 30 seconds.
    std::atomic<bool> cancel{true};
    auto cancelled = platform::run_process({"sleep", "30"}, {.timeout = 60s, .cancel = &cancel});
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.succeeded());
    EXPECT_EQ(cancelled.signal, SIGKILL);
}

TEST(SpawnDetached, LeavesNoChildOfOursAndPassesTheEnvironmentToTheProgramOnly) {
    test::TempDir dir;
    const auto out = dir / "out.txt";
    // Unset here, so the value in the output file can only come from the options given to the
    // program.
    test::ScopedEnv unset("KESMIRA_DETACHED_VAR", std::nullopt);
    ASSERT_TRUE(platform::spawn_detached({"sh", "-c", "echo \"var=$KESMIRA_DETACHED_VAR\""},
                                         {.environment = {{"KESMIRA_DETACHED_VAR", "given"}}, .output_file = out}));
    // The program is not our child, so it can never become our zombie.
    int status = 0;
    errno = 0;
    // waitpid(-1) fails with ECHILD only when this process has no children at all. A child still
    // running would give 0, and one that had ended would give its pid.
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // Nobody waits for a detached program, so its output has to be polled for.
    EXPECT_TRUE(test::wait_until([&] { return test::read_file(out) == "var=given\n"; }));
    EXPECT_FALSE(platform::get_env("KESMIRA_DETACHED_VAR"));  // our own environment is untouched

    std::string why;
    EXPECT_FALSE(platform::spawn_detached({"kesmira-no-such-program-xyz"}, {}, &why));
    EXPECT_NE(why.find("kesmira-no-such-program-xyz"), std::string::npos);
    // The file exists but may not be executed, and that failure must reach the caller as well, not
    // only that of an unknown name.
    test::write_file(dir / "not-executable", "#!/bin/sh\n");
    EXPECT_FALSE(platform::spawn_detached({(dir / "not-executable").string()}, {}, &why));
}
