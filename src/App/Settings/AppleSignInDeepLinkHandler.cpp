#include "App/Settings/AppleSignInDeepLinkHandler.h"

#include <QCoreApplication>
#include <QPointer>
#include <QUrlQuery>

#include <openssl/crypto.h>

#include "Features/Backend/AppLog.h"
#include "Features/Cloud/CloudBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

// The first query item of that name, decoded; none when there is none.
std::optional<std::string> firstQueryItem(const QUrlQuery& query, const QString& name) {
    for (const auto& [key, value] : query.queryItems(QUrl::FullyDecoded))
        if (key == name) return value.toStdString();
    return std::nullopt;
}

bool sameState(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

void PendingAppleSignIn::begin(std::string state) {
    state_ = std::move(state);
    startedAt_ = clock_();
}

bool PendingAppleSignIn::accept(const std::string& state) {
    if (!state_ || state.empty()) return false;
    if (clock_() - startedAt_ > timeLimit) {
        state_.reset();
        return false;
    }
    if (!sameState(*state_, state)) return false;
    state_.reset();
    return true;
}

PendingAppleSignIn& pendingAppleSignIn() {
    static PendingAppleSignIn pending;
    return pending;
}

std::string loggableURL(const QUrl& url) {
    return url.toString(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toStdString();
}

QFuture<void> handleAppleSignInDeepLink(const QString& urlText, AppEnvironment* env,
                                        std::function<std::shared_ptr<CloudBackend>()> sharedCloudBackend) {
    const auto& log = AppLog::oauth();
    const QUrl url(urlText, QUrl::StrictMode);
    const QUrlQuery query(url);
    const auto token = firstQueryItem(query, "token");
    const auto state = firstQueryItem(query, "state");
    // QUrl lowers the case of scheme and host; the written text must already be exact.
    const bool wellFormed = urlText.startsWith("quillharbor://auth/") && url.isValid() &&
                            url.scheme() == "quillharbor" && url.host() == "auth" && url.port() == -1 &&
                            url.path() == "/apple/callback" && token && !token->empty();
    if (!wellFormed || !pendingAppleSignIn().accept(state.value_or(""))) {
        log.error("ignoring unexpected URL scheme open: {}", loggableURL(url));
        return succeededFuture();
    }

    // In local mode the side backend takes the session, so that migration to the cloud can start.
    auto cloud = env->cloudBackend();
    if (!cloud && sharedCloudBackend) cloud = sharedCloudBackend();
    if (!cloud) {
        log.error("Apple sign-in deep link arrived but app is not in cloud mode");
        return succeededFuture();
    }
    const bool running = cloud == env->backend();

    Promise<void> done;
    auto applied = runBlocking([cloud, token = *token] { return cloud->applySessionToken(token); });
    whenDone(env, applied, [env, running, done](Outcome<APIClient::UserResponse> outcome) {
        if (outcome.failed()) {
            AppLog::oauth().error("applySessionToken failed: {}", describe(outcome.error()));
            done.succeed();
            return;
        }
        // The user and the account list belong to the running mode's backend only.
        if (!running) {
            done.succeed();
            return;
        }
        env->setCurrentUser(outcome.value());
        whenDone(env, env->reload(), [done](const Outcome<void>&) { done.succeed(); });
    });
    return done.future();
}

}  // namespace qh
