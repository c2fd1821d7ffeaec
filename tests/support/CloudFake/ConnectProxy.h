#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::test {

// A forward proxy on 127.0.0.1 (port chosen by the system) that only tunnels: it answers
// "CONNECT 127.0.0.1:port" with "HTTP/1.1 200 Connection established" and then relays bytes both
// ways, as HTTPS proxies do. Other requests, and targets off loopback, get 403.
class ConnectProxy {
  public:
    ConnectProxy() = default;
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    void start();
    void stop();
    // "http://127.0.0.1:port"
    std::string url() const;
    // The "host:port" of every tunnel asked for, in order.
    std::vector<std::string> tunnels() const;

  private:
    void acceptLoop();
    void serve(int client);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> tunnels_;
};

}  // namespace qh::test
