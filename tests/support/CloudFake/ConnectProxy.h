#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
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

    // Toward the server at most this many bytes a second, while what the client sends is all
    // taken at once, as a proxy that holds an upload whole and passes it on over a slow link
    // does. 0, as at first: as fast as it comes. Set before starting.
    void setUpstreamRate(size_t bytesPerSecond) { upstreamRate_ = bytesPerSecond; }
    // The same toward the client: the server has sent its answer long before the client has it.
    void setDownstreamRate(size_t bytesPerSecond) { downstreamRate_ = bytesPerSecond; }

    void start();
    // Instead of start(): relays every connection to 127.0.0.1:`targetPort` as it is, without
    // CONNECT, as a proxy in the way does; it listens on `loopbackAddress` (host order) of 127.0.0.0/8.
    void startRelay(int targetPort, uint32_t loopbackAddress);
    void stop();
    // "http://127.0.0.1:port", or the relay's own address.
    std::string url() const;
    // The "host:port" of every tunnel asked for, in order.
    std::vector<std::string> tunnels() const;
    int port() const { return port_; }
    // Bytes passed on toward the clients so far, all connections together.
    size_t downstreamBytes() const { return downstreamBytes_; }

  private:
    void acceptLoop();
    void serve(int client);
    // Relays bytes both ways until either end closes or the proxy stops.
    void relay(int client, int upstream, std::string early);

    int listener_ = -1;
    int port_ = 0;
    size_t upstreamRate_ = 0;
    size_t downstreamRate_ = 0;
    // Of the relay mode; 0: the CONNECT mode.
    int targetPort_ = 0;
    std::string host_ = "127.0.0.1";
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> downstreamBytes_{0};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::vector<std::string> tunnels_;
};

}  // namespace qh::test
