#include "Common/TimeScale.h"
#include "GmailFake/FakeGmailServer.h"
#include "GmailTestSupport.h"
#include "Providers/Gmail/AuthorizingHTTPClient.h"
#include "Providers/Gmail/MailProviderGmail.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace qh {
namespace {

// The test server's own limit on a silent peer, as the HTTP library sets it by default.
constexpr time_t serverIdleSeconds = 5;

// An https server on 127.0.0.1 with a certificate of its own.
class TLSServer {
public:
    explicit TLSServer(const std::string& subjectAltName) {
        char pattern[] = "/tmp/qh-tls-XXXXXX";
        dir_ = mkdtemp(pattern);
        cert_ = test::writeSelfSignedCertificate(dir_, subjectAltName);
        server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), (dir_ + "/key.pem").c_str());
        // The handshake is bounded by the read limit; a slow build needs it scaled.
        server_->set_read_timeout(test::timeScale * serverIdleSeconds);
        server_->set_write_timeout(test::timeScale * serverIdleSeconds);
        server_->Get("/hello", [](const httplib::Request&, httplib::Response& res) { res.set_content("hi", "text/plain"); });
        port_ = server_->bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TLSServer() {
        server_->stop();
        thread_.join();
        std::filesystem::remove_all(dir_);
    }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/hello"; }
    const std::string& certificate() const { return cert_; }

private:
    std::string dir_, cert_;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

HTTPRequest get(const std::string& url) {
    return HTTPRequest{url, "GET", {}, std::nullopt, test::scaledSeconds(10)};
}

// libcurl's code for a peer certificate or host name that fails verification.
constexpr int peerFailedVerification = 60;

int failureCode(const URLSession& session, const std::string& url) {
    try {
        URLSessionHTTPClient(session).send(get(url));
    } catch (const URLError& e) {
        return e.code();
    }
    return 0;
}

TEST(URLSessionTLSTest, VerifiesTheChainAndTheHostName) {
    TLSServer server("IP:127.0.0.1");
    // Not trusted: the system store does not know the test's certificate.
    EXPECT_EQ(failureCode(URLSession(), server.url()), peerFailedVerification);

    URLSession trusting;
    trusting.caFile = server.certificate();
    HTTPResult result = URLSessionHTTPClient(trusting).send(get(server.url()));
    EXPECT_EQ(result.response.statusCode, 200);
    EXPECT_EQ(result.body, "hi");

    // Trusted, but issued for another host.
    TLSServer other("DNS:mail.example.org");
    URLSession trustingOther;
    trustingOther.caFile = other.certificate();
    EXPECT_EQ(failureCode(trustingOther, other.url()), peerFailedVerification);
}

// One trust rule for IMAP and HTTPS: the CAs that SSL_CERT_FILE and SSL_CERT_DIR name are trusted,
// as OpenSSL's default paths trust them for IMAP; libcurl reads neither by itself.
TEST(URLSessionTLSTest, TrustsTheCAsThatTheEnvironmentNames) {
    TLSServer server("IP:127.0.0.1");
    TLSServer stranger("IP:127.0.0.1");
    char pattern[] = "/tmp/qh-cadir-XXXXXX";
    const std::string trustedDir = mkdtemp(pattern);
    const std::string strangerDir = trustedDir + "/stranger";
    std::filesystem::create_directory(strangerDir);
    std::filesystem::copy_file(server.certificate(), trustedDir + "/ca.pem");
    std::filesystem::copy_file(stranger.certificate(), strangerDir + "/ca.pem");

    struct Case {
        std::string name;
        std::map<std::string, std::string> environment;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"neither variable", {}, false},
        {"SSL_CERT_FILE names the CA", {{"SSL_CERT_FILE", server.certificate()}}, true},
        {"SSL_CERT_DIR holds the CA", {{"SSL_CERT_DIR", trustedDir}}, true},
        {"both name it", {{"SSL_CERT_FILE", server.certificate()}, {"SSL_CERT_DIR", trustedDir}}, true},
        {"SSL_CERT_FILE names another CA", {{"SSL_CERT_FILE", stranger.certificate()}}, false},
        {"SSL_CERT_DIR holds another CA", {{"SSL_CERT_DIR", strangerDir}}, false},
        {"empty values", {{"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}}, false},
        {"other variables", {{"CURL_CA_BUNDLE", server.certificate()}, {"SSL_CERT", server.certificate()}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        URLSession session;
        session.trust = TrustAnchors::fromEnvironment([&](const std::string& name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end()) return std::nullopt;
            return found->second;
        });
        EXPECT_EQ(failureCode(session, server.url()), c.trusted ? 0 : peerFailedVerification);
    }
    std::filesystem::remove_all(trustedDir);
}

// The requests of one poll travel over one kept-alive connection: one TCP and TLS handshake.
TEST(URLSessionTLSTest, APollKeepsOneConnectionAlive) {
    test::FakeGmailServer server;
    server.startTLS();
    URLSession session;
    session.caFile = server.certificateFile();
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::gmail;
    auto clock = std::make_shared<test::ManualClock>();
    auto store = std::make_shared<InMemoryTokenStore>();
    store->save({"ya29.token", "1//refresh", clock->now() + 3600.0}, account.id);
    auto http = std::make_shared<AuthorizingHTTPClient>(
        std::make_shared<URLSessionHTTPClient>(session), store, account.id,
        [](const TokenSet&) -> TokenSet { throw std::runtime_error("no refresh expected"); }, clock);
    MailProviderGmail provider(account, http, 50, server.apiBase());
    SyncCursor cursor = provider.fetchNewMessages(std::nullopt).newCursor;
    for (int i = 0; i < 7; ++i)
        server.deliver(test::FakeMessageSpec{"a@b.example", "me@example.com", "s" + std::to_string(i), "text", std::nullopt, i});
    server.clearRequests();

    EXPECT_EQ(provider.fetchNewMessages(cursor).messages.size(), 7u);
    std::set<int> clientPorts;
    for (const auto& request : server.requests()) clientPorts.insert(request.remotePort);
    EXPECT_EQ(server.requests().size(), 8u);
    EXPECT_EQ(clientPorts.size(), 1u);
}

} // namespace
} // namespace qh
