#include "CloudFake/ConnectProxy.h"

#include "Common/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

namespace qh::test {

namespace {

constexpr int pollMillis = 100;

bool sendAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

int connectLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ConnectProxy::~ConnectProxy() {
    stop();
}

void ConnectProxy::start() {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void ConnectProxy::startRelay(int targetPort, uint32_t loopbackAddress) {
    targetPort_ = targetPort;
    in_addr address{htonl(loopbackAddress)};
    char text[INET_ADDRSTRLEN] = {};
    host_ = ::inet_ntop(AF_INET, &address, text, sizeof text);
    listener_ = listenOnLoopback(port_, loopbackAddress);
    acceptor_ = std::thread([this] { acceptLoop(); });
}

void ConnectProxy::stop() {
    stopping_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& thread : connections) thread.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
}

std::string ConnectProxy::url() const {
    return "http://" + host_ + ":" + std::to_string(port_);
}

std::vector<std::string> ConnectProxy::tunnels() const {
    std::lock_guard lock(mutex_);
    return tunnels_;
}

void ConnectProxy::acceptLoop() {
    while (!stopping_) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, pollMillis) <= 0) continue;
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        std::lock_guard lock(mutex_);
        connections_.emplace_back([this, client] { serve(client); });
    }
}

void ConnectProxy::serve(int client) {
    if (targetPort_ > 0) {
        const int upstream = connectLoopback(targetPort_);
        if (upstream >= 0) relay(client, upstream, {});
        else ::close(client);
        return;
    }
    // The request head, up to its empty line.
    std::string head;
    char buffer[16384];
    while (!stopping_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
        pollfd waiting{client, POLLIN, 0};
        if (::poll(&waiting, 1, pollMillis) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<size_t>(n));
    }
    const auto headEnd = head.find("\r\n\r\n");
    const std::string line = head.substr(0, head.find("\r\n"));
    const std::string prefix = "CONNECT 127.0.0.1:";
    int upstream = -1;
    if (headEnd != std::string::npos && line.rfind(prefix, 0) == 0) {
        const std::string authority = line.substr(8, line.find(' ', 8) - 8);
        {
            std::lock_guard lock(mutex_);
            tunnels_.push_back(authority);
        }
        upstream = connectLoopback(std::atoi(authority.substr(authority.find(':') + 1).c_str()));
    }
    if (upstream < 0) {
        const std::string refusal = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        sendAll(client, refusal.data(), refusal.size());
        ::close(client);
        return;
    }
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (sendAll(client, established.data(), established.size())) {
        relay(client, upstream, head.substr(headEnd + 4));
        return;
    }
    ::close(upstream);
    ::close(client);
}

namespace {

// One way through the relay: what was read from one end and not yet written to `to`, written at
// most `rate` bytes a second (0: at once). The rate runs from when bytes began to wait, so that an
// idle connection saves up nothing and waking late costs nothing.
struct Way {
    using Clock = std::chrono::steady_clock;

    int to;
    size_t rate;
    std::string pending = {};
    Clock::time_point since = Clock::now();
    size_t passed = 0;

    // False once `to` is gone.
    bool pass() {
        const auto now = Clock::now();
        if (pending.empty()) {
            since = now;
            passed = 0;
            return true;
        }
        size_t room = pending.size();
        if (rate > 0) {
            const double due = std::chrono::duration<double>(now - since).count() * static_cast<double>(rate);
            room = std::min(room, static_cast<size_t>(std::max(0.0, due - static_cast<double>(passed))));
        }
        if (room == 0) return true;
        if (!sendAll(to, pending.data(), room)) return false;
        pending.erase(0, room);
        passed += room;
        return true;
    }
};

}  // namespace

void ConnectProxy::relay(int client, int upstream, std::string early) {
    // Both ways read what comes at once, so that each end has sent it all, and pass it on at the
    // way's rate.
    Way ways[2] = {{upstream, upstreamRate_, std::move(early)}, {client, downstreamRate_}};
    char buffer[16384];
    bool open = true;
    while (open && !stopping_) {
        for (Way& way : ways) open = open && way.pass();
        const bool waiting = !ways[0].pending.empty() || !ways[1].pending.empty();
        pollfd ends[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
        if (!open || ::poll(ends, 2, waiting ? 5 : pollMillis) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
            if (ends[i].revents == 0) continue;
            const ssize_t n = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            open = n > 0;
            if (!open) break;
            ways[i].pending.append(buffer, static_cast<size_t>(n));
            if (i == 1) downstreamBytes_ += static_cast<size_t>(n);
        }
    }
    ::close(upstream);
    ::close(client);
}

}  // namespace qh::test
