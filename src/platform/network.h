#pragma once
// Plain network probes. Thread-safe; blocks for at most the given time.
#include <chrono>
#include <string>

namespace kesmira::platform {

// True when a TCP connection to the IPv4 address and port opens within `timeout` (it is closed at
// once); false when it is refused, times out or the address is not an IPv4 address.
bool tcp_connects(const std::string& ipv4_address, int port, std::chrono::milliseconds timeout);

}  // namespace kesmira::platform
