/*
 * Tests whether a TCP port accepts connections within a time limit, and finds which user is at the
 * other end of a local socket. Failures come back as false or nullopt, not as exceptions.
 */
#include "platform/network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kesmira::platform {

bool tcp_connects(const std::string& ipv4_address, int port, std::chrono::milliseconds timeout) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    // The range check is needed because the cast above keeps 16 bits: 65616 would pass for port
    // 80.
    if (port <= 0 || port > 65535 || ::inet_pton(AF_INET, ipv4_address.c_str(), &address.sin_addr) != 1) return false;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool connected = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        connected = true;
    } else if (errno == EINPROGRESS) {
        pollfd waiting{fd, POLLOUT, 0};
        int ready = 0;
        do {
            ready = ::poll(&waiting, 1, static_cast<int>(timeout.count()));
        } while (ready < 0 && errno == EINTR);
        int error = 0;
        socklen_t length = sizeof error;
        // poll reports a refused connection as ready too, so SO_ERROR gives the verdict; after a
        // timeout ready is 0.
        connected = ready == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
    ::close(fd);
    return connected;
}

// The uid is the one the kernel recorded when the connection was made, not something the peer
// sends.
std::optional<std::uint32_t> local_socket_peer_uid(std::intptr_t fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (fd < 0 || ::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof credentials) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(credentials.uid);
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace kesmira::platform
