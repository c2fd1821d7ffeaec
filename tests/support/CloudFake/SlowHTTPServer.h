#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qh::test {

// An HTTP server on 127.0.0.1 (port chosen by the system) that answers every request with the
// same head at once and then its body one byte per `interval`, as a server at the end of a
// trickling link does. Each connection has a thread of its own; writing stops when the client
// goes away or the server stops.
class SlowHTTPServer {
  public:
    SlowHTTPServer(std::string head, std::string body, std::chrono::milliseconds interval);
    ~SlowHTTPServer();
    SlowHTTPServer(const SlowHTTPServer&) = delete;
    SlowHTTPServer& operator=(const SlowHTTPServer&) = delete;

    std::string baseURL() const;
    // Connections accepted so far.
    int connections() const;

  private:
    void accept(std::stop_token stop);
    void serve(int fd, std::stop_token stop);

    const std::string head_;
    const std::string body_;
    const std::chrono::milliseconds interval_;
    int listener_ = -1;
    int port_ = 0;
    mutable std::mutex mutex_;
    int connections_ = 0;
    std::vector<std::jthread> handlers_;
    std::jthread acceptor_;
};

}  // namespace qh::test
