#pragma once

#include "Providers/Gmail/GmailProviderError.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace qh {

// The one-shot loopback HTTP listener of a sign-in, on a POSIX socket bound to 127.0.0.1 on a port
// the system chooses. It answers every request with a short page; only a redirect that carries the
// sign-in's own state is handed over, anything else is answered and ignored.
class CallbackListener {
public:
    struct Captured {
        std::string code;
        std::string state;
        friend bool operator==(const Captured&, const Captured&) = default;
    };

    explicit CallbackListener(std::string expectedState);
    ~CallbackListener();
    CallbackListener(const CallbackListener&) = delete;
    CallbackListener& operator=(const CallbackListener&) = delete;

    // Binds and starts accepting; afterwards port() is the bound port.
    void start();
    uint16_t port() const { return port_; }

    // Waits for the result. Throws the delivered error, oauthCancelled when stop is requested,
    // or oauthFailed when the timeout passes first.
    Captured awaitCallback(std::stop_token stop, std::chrono::milliseconds timeout);

    // Closes the socket; later connections are refused.
    void stop();

    static const std::string& replyPage();

private:
    using Result = std::variant<Captured, GmailProviderError>;

    struct Connection {
        int fd; // -1 once closed
        std::chrono::steady_clock::time_point acceptedAt;
    };

    void run(std::stop_token stop);
    void serve(std::stop_token stop, std::vector<Connection>& connections);
    void handleRequest(int fd, const std::string& bytes);
    void deliver(Result result);
    // Unlike deliver, never replaces a result that is waiting.
    void deliverFailure(GmailProviderError error);

    std::string expectedState_;
    int listenFd_ = -1;
    int wakeFd_ = -1;
    uint16_t port_ = 0;
    std::jthread thread_;

    std::mutex lock_;
    std::condition_variable_any resultReady_;
    std::optional<Result> pendingResult_;
};

} // namespace qh
