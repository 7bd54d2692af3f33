/*
 * Lets SIGINT and SIGTERM set an atomic flag that the caller owns; only its address is kept, so
 * the flag must outlive the handlers.
 */
#include "platform/interrupt.h"

#include <csignal>

namespace kesmira::platform {
namespace {

std::atomic<std::atomic<bool>*> g_flag{nullptr};

extern "C" void on_interrupt_signal(int) {
    if (auto* flag = g_flag.load()) flag->store(true);
}

}  // namespace

void raise_flag_on_interrupt(std::atomic<bool>& flag) {
    g_flag.store(&flag);
    struct sigaction action{};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace kesmira::platform
