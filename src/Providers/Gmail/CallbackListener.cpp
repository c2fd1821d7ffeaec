#include "Providers/Gmail/CallbackListener.h"

#include "Providers/Gmail/HTTPClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace qh {

namespace {

constexpr auto idleConnectionLimit = std::chrono::seconds(10);

bool isValidTarget(std::string_view target) {
    if (target.empty() || target.front() != '/') return false;
    for (size_t i = 0; i < target.size(); ++i) {
        auto c = static_cast<unsigned char>(target[i]);
        if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}')
            return false;
        if (c == '%') {
            if (i + 2 >= target.size() || std::isxdigit(static_cast<unsigned char>(target[i + 1])) == 0 ||
                std::isxdigit(static_cast<unsigned char>(target[i + 2])) == 0)
                return false;
        }
    }
    return true;
}

std::optional<std::string> firstQueryValue(const std::vector<std::pair<std::string, std::string>>& items,
                                           std::string_view name) {
    for (const auto& [n, v] : items)
        if (n == name) return v;
    return std::nullopt;
}

struct SocketCloser {
    explicit SocketCloser(int socket) : fd(socket) {}
    ~SocketCloser() { ::close(fd); }
    SocketCloser(const SocketCloser&) = delete;
    SocketCloser& operator=(const SocketCloser&) = delete;
    const int fd;
};

void sendAll(int fd, const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

} // namespace

const std::string& CallbackListener::replyPage() {
    static const std::string page = [] {
        std::string body = "<html><body><h2>quillharbor</h2><p>You can close this window.</p></body></html>";
        return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    }();
    return page;
}

CallbackListener::CallbackListener(std::string expectedState) : expectedState_(std::move(expectedState)) {}

CallbackListener::~CallbackListener() { stop(); }

void CallbackListener::start() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw GmailProviderError::oauthFailed(std::string("NWListener failed: ") + std::strerror(errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        int err = errno;
        ::close(fd);
        throw GmailProviderError::oauthFailed(std::string("NWListener failed: ") + std::strerror(err));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        ::close(fd);
        throw GmailProviderError::oauthFailed(std::string("NWListener failed: ") + std::strerror(err));
    }
    listenFd_ = fd;
    wakeFd_ = wake;
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

void CallbackListener::stop() {
    if (thread_.joinable()) {
        thread_.request_stop();
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
    listenFd_ = -1;
    wakeFd_ = -1;
}

void CallbackListener::run(std::stop_token stop) {
    std::vector<Connection> connections;
    try {
        serve(stop, connections);
    } catch (...) {
        // Leaving the thread with an exception would end the process: the sign-in fails instead.
        try {
            deliverFailure(GmailProviderError::oauthFailed("Sign-in listener failed: " + describeCurrentException()));
        } catch (...) {
        }
    }
    for (const auto& c : connections)
        if (c.fd >= 0) ::close(c.fd);
}

void CallbackListener::serve(std::stop_token stop, std::vector<Connection>& connections) {
    while (!stop.stop_requested()) {
        std::vector<pollfd> fds;
        fds.push_back({wakeFd_, POLLIN, 0});
        fds.push_back({listenFd_, POLLIN, 0});
        for (const auto& c : connections) fds.push_back({c.fd, POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), 500);
        if (n < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
        if (stop.stop_requested()) break;
        std::vector<Connection> keep;
        auto now = std::chrono::steady_clock::now();
        for (size_t i = 0; i < connections.size(); ++i) {
            auto& c = connections[i];
            short revents = fds[i + 2].revents;
            if (revents != 0) {
                // The connection gives up its socket first, so that a failure closes it exactly once.
                SocketCloser socket{std::exchange(c.fd, -1)};
                // Only the first chunk is read; a request line split over packets is not waited for.
                std::string bytes(8192, '\0');
                ssize_t got = ::recv(socket.fd, bytes.data(), bytes.size(), 0);
                bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
                handleRequest(socket.fd, bytes);
            } else if (now - c.acceptedAt > idleConnectionLimit) {
                ::close(std::exchange(c.fd, -1)); // a browser's speculative connection that never sent a request
            } else {
                keep.push_back(c);
            }
        }
        connections = std::move(keep);
        if ((fds[1].revents & POLLIN) != 0) {
            int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                try {
                    connections.push_back({client, now});
                } catch (...) {
                    ::close(client);
                    throw;
                }
            }
        }
    }
}

void CallbackListener::handleRequest(int fd, const std::string& bytes) {
    if (bytes.empty() || !isValidUTF8(bytes)) return;
    std::vector<std::string_view> lines;
    std::string_view rest(bytes);
    while (!rest.empty()) {
        auto pos = rest.find("\r\n");
        std::string_view line = rest.substr(0, pos);
        if (!line.empty()) lines.push_back(line);
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 2);
    }
    if (lines.empty()) return;
    std::vector<std::string_view> pieces;
    std::string_view first = lines.front();
    size_t i = 0;
    while (i < first.size()) {
        while (i < first.size() && first[i] == ' ') ++i;
        size_t start = i;
        while (i < first.size() && first[i] != ' ') ++i;
        if (i > start) pieces.push_back(first.substr(start, i - start));
    }
    if (pieces.size() < 2) return;
    std::string_view target = pieces[1];
    if (!isValidTarget(target)) return;

    sendAll(fd, replyPage());

    std::vector<std::pair<std::string, std::string>> items;
    if (auto q = target.find('?'); q != std::string_view::npos) {
        std::string_view query = target.substr(q + 1);
        query = query.substr(0, query.find('#'));
        // Redirect queries keep "+" as it is; only form bodies read it as a blank.
        items = decodeQuery(query, false);
    }
    auto code = firstQueryValue(items, "code");
    auto state = firstQueryValue(items, "state");
    auto error = firstQueryValue(items, "error");

    // A request without this sign-in's state did not come from the provider's redirect: ignore it.
    if (!state || *state != expectedState_) return;
    if (error) {
        deliver(GmailProviderError::oauthFailed("OAuth returned error: " + *error));
    } else if (!code) {
        deliver(GmailProviderError::oauthFailed("OAuth callback missing code or state"));
    } else {
        deliver(Captured{*code, *state});
    }
}

void CallbackListener::deliverFailure(GmailProviderError error) {
    {
        std::lock_guard guard(lock_);
        if (pendingResult_) return; // a redirect already arrived; it stands
        pendingResult_ = std::move(error);
    }
    resultReady_.notify_all();
}

void CallbackListener::deliver(Result result) {
    {
        std::lock_guard guard(lock_);
        pendingResult_ = std::move(result);
    }
    resultReady_.notify_all();
}

CallbackListener::Captured CallbackListener::awaitCallback(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    bool ready = resultReady_.wait_for(guard, stop, timeout, [&] { return pendingResult_.has_value(); });
    if (!ready) {
        if (stop.stop_requested()) throw GmailProviderError::oauthCancelled();
        throw GmailProviderError::oauthFailed("Timed out waiting for the browser sign-in");
    }
    Result result = std::move(*pendingResult_);
    pendingResult_.reset();
    if (auto* captured = std::get_if<Captured>(&result)) return *captured;
    throw std::get<GmailProviderError>(result);
}

} // namespace qh
