#pragma once
// Plain network probes. Thread-safe; blocks for at most the given time.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kesmira::platform {

// True when a TCP connection to the IPv4 address and port opens within `timeout` (it is closed at
// once); false when it is refused, times out or the address is not an IPv4 address.
bool tcp_connects(const std::string& ipv4_address, int port, std::chrono::milliseconds timeout);

// The user id of the process at the other end of a connected local (Unix-domain) socket, as the
// kernel recorded it when the connection was made; nothing when `fd` is no such socket.
std::optional<std::uint32_t> local_socket_peer_uid(std::intptr_t fd);

// The user id this process runs as.
std::uint32_t current_uid();

}  // namespace kesmira::platform
