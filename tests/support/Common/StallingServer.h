#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Common/LoopbackListener.h"

namespace qh::test {

// A server on 127.0.0.1 that accepts every connection and then plays a part on it: by default it
// never answers. Its connections are shut down when it goes, which also frees a client that
// would otherwise wait on it for ever.
class StallingServer {
public:
    // Runs on a thread of its own per connection; it should return soon once `stopping` is set.
    using Part = std::function<void(int peer, const std::atomic<bool>& stopping)>;

    explicit StallingServer(Part part = {}) : part_(std::move(part)), listener_(listenOnLoopback(port_)) {
        acceptor_ = std::thread([this] { acceptAll(); });
    }
    ~StallingServer() {
        stopping_ = true;
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (const int peer : peers_) ::shutdown(peer, SHUT_RDWR);
        }
        for (std::thread& thread : parts_) thread.join();
        for (const int peer : peers_) ::close(peer);
        ::close(listener_);
    }
    StallingServer(const StallingServer&) = delete;
    StallingServer& operator=(const StallingServer&) = delete;

    int port() const { return port_; }
    int accepted() const {
        std::lock_guard lock(mutex_);
        return static_cast<int>(peers_.size());
    }

    // Sleeps for `duration`, or less once the server is stopping; false then.
    static bool pause(std::chrono::milliseconds duration, const std::atomic<bool>& stopping) {
        const auto end = std::chrono::steady_clock::now() + duration;
        while (!stopping && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !stopping;
    }
    // The next line the client sends, without its line end; empty once the peer or the server ends.
    static std::string readLine(int peer, const std::atomic<bool>& stopping) {
        std::string line;
        char byte = 0;
        while (!stopping) {
            pollfd readable{peer, POLLIN, 0};
            if (::poll(&readable, 1, 20) <= 0) continue;
            if (::recv(peer, &byte, 1, 0) != 1) return {};
            if (byte == '\n') break;
            if (byte != '\r') line += byte;
        }
        return line;
    }
    static void send(int peer, const std::string& text) { (void)!::send(peer, text.data(), text.size(), MSG_NOSIGNAL); }

private:
    void acceptAll() {
        while (!stopping_) {
            pollfd incoming{listener_, POLLIN, 0};
            if (::poll(&incoming, 1, 20) <= 0) continue;
            const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) continue;
            std::lock_guard lock(mutex_);
            peers_.push_back(peer);
            if (part_) parts_.emplace_back([this, peer] { part_(peer, stopping_); });
        }
    }

    Part part_;
    int port_ = 0;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<int> peers_;
    std::vector<std::thread> parts_;
    std::thread acceptor_;
};

}  // namespace qh::test
