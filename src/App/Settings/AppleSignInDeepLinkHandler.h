#pragma once

#include <QFuture>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qh {

class AppEnvironment;
class CloudBackend;

// The browser sign-in that this application started and still waits for. A callback is taken
// only while one is pending, once, within the time limit, and only with the server's `state` of
// that sign-in: any other program can open a quillharbor: address.
class PendingAppleSignIn {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes timeLimit{10};

    explicit PendingAppleSignIn(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

    // A sign-in started with this state; it replaces one still pending.
    void begin(std::string state);
    // True exactly once for the pending sign-in's state within the time limit; ends the wait.
    bool accept(const std::string& state);
    bool isPending() const { return state_.has_value(); }

private:
    Clock clock_;
    std::optional<std::string> state_;
    std::chrono::steady_clock::time_point startedAt_;
};

// The process's pending sign-in, on the GUI thread.
PendingAppleSignIn& pendingAppleSignIn();

// The scheme, host and path of an address, without its query, which can hold a token.
std::string loggableURL(const QUrl& url);

// Completes a browser sign-in from the application's callback address, as the desktop gave it
// (scheme and host are compared in the case they were written in)
// "quillharbor://auth/apple/callback?token=…&state=…": hands the token to the running cloud
// backend, or in local mode to the side cloud backend that migration uses, then makes the
// returned user the current one and reloads. Anything else is logged and ignored. Never fails.
QFuture<void> handleAppleSignInDeepLink(const QString& urlText, AppEnvironment* env,
                                        std::function<std::shared_ptr<CloudBackend>()> sharedCloudBackend);

}  // namespace qh
