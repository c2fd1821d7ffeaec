#include "CloudFake/SlowHTTPServer.h"

#include "Common/LoopbackListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <stdexcept>

namespace qh::test {

SlowHTTPServer::SlowHTTPServer(std::string head, std::string body, std::chrono::milliseconds interval)
    : head_(std::move(head)), body_(std::move(body)), interval_(interval) {
    listener_ = listenOnLoopback(port_);
    acceptor_ = std::jthread([this](std::stop_token stop) { accept(std::move(stop)); });
}

SlowHTTPServer::~SlowHTTPServer() {
    acceptor_.request_stop();
    acceptor_.join();
    std::vector<std::jthread> handlers;
    {
        std::lock_guard lock(mutex_);
        handlers.swap(handlers_);
    }
    handlers.clear();  // each handler sees the stop request within one poll
    ::close(listener_);
}

std::string SlowHTTPServer::baseURL() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

int SlowHTTPServer::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void SlowHTTPServer::accept(std::stop_token stop) {
    while (!stop.stop_requested()) {
        pollfd waiting{listener_, POLLIN, 0};
        if (::poll(&waiting, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex_);
        ++connections_;
        handlers_.emplace_back(
            [this, fd](std::stop_token handlerStop) { serve(fd, std::move(handlerStop)); });
    }
}

void SlowHTTPServer::serve(int fd, std::stop_token stop) {
    // Read the request head (a body, if any, is of no interest).
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && !stop.stop_requested()) {
        pollfd readable{fd, POLLIN, 0};
        if (::poll(&readable, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
    }
    auto sendAll = [&](const char* data, size_t size) {
        return ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    };
    bool open = sendAll(head_.data(), head_.size());
    std::mutex sleepMutex;
    std::condition_variable_any sleeper;
    for (size_t i = 0; open && i < body_.size() && !stop.stop_requested(); ++i) {
        std::unique_lock lock(sleepMutex);
        if (sleeper.wait_for(lock, stop, interval_, [] { return false; })) break;
        if (stop.stop_requested()) break;
        open = sendAll(&body_[i], 1);
    }
    ::close(fd);
}

}  // namespace qh::test
