#include "GmailTestSupport.h"

#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qh::test {

namespace {
// libcurl is initialised before main, while the process has one thread.
[[maybe_unused]] const bool curlReady = [] {
    URLSessionHTTPClient::initializeGlobally();
    return true;
}();

int connectTo(uint16_t port, const std::string& host) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}
} // namespace

std::string rawExchange(uint16_t port, const std::string& bytes, const std::string& host) {
    int fd = connectTo(port, host);
    if (fd < 0) throw std::runtime_error("connect failed");
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        answer.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return answer;
}

bool canConnect(uint16_t port, const std::string& host) {
    int fd = connectTo(port, host);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

} // namespace qh::test
