// A server that stalls anywhere between the TCP connect and the answer to LOGIN costs one limit,
// not one per step or per read.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "Common/StallingServer.h"
#include "Common/TempDir.h"
#include "MailProviderIMAP/FolderDiscovery.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "ScriptedIMAPServer.h"

namespace qh {
namespace {

using namespace std::chrono_literals;
using test::StallingServer;
using test::TLSServerEnd;

// Short, so that the steps below fit several times into what the old per-read timeout allowed.
constexpr int limitSeconds = 2;
constexpr auto limit = std::chrono::seconds(limitSeconds);
// Each step of the slow servers comes just inside the limit, which a per-read timeout never catches.
constexpr auto slowStep = limit * 3 / 4;
// What the test allows beyond the limit for threads to wake and the failure to come back.
constexpr auto slack = 1s;

std::string tagOf(const std::string& line) { return line.substr(0, line.find(' ')); }

// A plaintext server that answers slowly and then never completes the TLS handshake STARTTLS asks for.
void slowUntilStartTLS(int peer, const std::atomic<bool>& stopping) {
    if (!StallingServer::pause(slowStep, stopping)) return;
    StallingServer::send(peer, "* OK [CAPABILITY IMAP4rev1 STARTTLS] ready\r\n");
    for (std::string line; !(line = StallingServer::readLine(peer, stopping)).empty();) {
        if (!StallingServer::pause(slowStep, stopping)) return;
        if (line.find("STARTTLS") != std::string::npos) {
            StallingServer::send(peer, tagOf(line) + " OK begin TLS\r\n");
            return;  // and no handshake follows
        }
        StallingServer::send(peer, "* CAPABILITY IMAP4rev1 STARTTLS\r\n" + tagOf(line) + " OK done\r\n");
    }
}

// Part of a greeting, a byte at a time, never a whole line.
void dribble(int peer, const std::atomic<bool>& stopping) {
    StallingServer::send(peer, "* OK ");
    while (StallingServer::pause(300ms, stopping)) StallingServer::send(peer, "x");
}

// A TLS server with its own certificate: a slow greeting, a slow CAPABILITY, and LOGIN never answered.
class SlowTLSLogin {
public:
    explicit SlowTLSLogin(const std::string& folder) : tls_(folder), certificate(tls_.certificate) {}
    void operator()(int peer, const std::atomic<bool>& stopping) const {
        // Blocks; the server's end shuts the connection down, which ends it.
        auto tls = tls_.accept(peer);
        if (!tls || !StallingServer::pause(slowStep, stopping)) return;
        TLSServerEnd::write(tls.get(), "* OK [CAPABILITY IMAP4rev1] ready\r\n");
        for (std::string line; !(line = TLSServerEnd::readLine(tls.get())).empty();) {
            if (line.find("LOGIN") != std::string::npos) {
                while (StallingServer::pause(100ms, stopping)) {
                }
                return;
            }
            if (!StallingServer::pause(slowStep, stopping)) return;
            TLSServerEnd::write(tls.get(), "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n" + tagOf(line) + " OK done\r\n");
        }
    }

private:
    TLSServerEnd tls_;

public:
    const std::string certificate;
};

TEST(IMAPConnectLimitTest, AStallAnywhereBeforeLoginEndsTheAttemptWithinOneLimit) {
    test::TempDir folder("qh-imap-limit");
    const SlowTLSLogin slowLogin(folder.path().string());
    struct Case {
        std::string label;
        IMAPSecurity security;
        StallingServer::Part part;
        std::string caFile;
    };
    const std::vector<Case> cases{
        {"TLS: accepts and never answers", IMAPSecurity::tls, {}, {}},
        {"STARTTLS: accepts and never greets", IMAPSecurity::startTLS, {}, {}},
        {"STARTTLS: a greeting that never ends", IMAPSecurity::startTLS, dribble, {}},
        {"STARTTLS: slow steps, then no handshake", IMAPSecurity::startTLS, slowUntilStartTLS, {}},
        {"TLS: slow greeting and capabilities, then LOGIN unanswered", IMAPSecurity::tls,
         [&slowLogin](int peer, const std::atomic<bool>& stopping) { slowLogin(peer, stopping); }, slowLogin.certificate},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto server = std::make_unique<StallingServer>(c.part);
        auto client = std::make_shared<PostlynIMAPClient>(
            "127.0.0.1", server->port(), IMAPConnectionOptions{c.security, c.caFile, limitSeconds});
        const auto start = std::chrono::steady_clock::now();
        auto attempt = std::async(std::launch::async, [client] {
            client->connect();
            client->login("alice", "s3cret");
        });
        const bool ended = attempt.wait_for(limit + slack) == std::future_status::ready;
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_TRUE(ended) << "still connecting after "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
        server.reset();  // frees an attempt still waiting
        try {
            attempt.get();
            ADD_FAILURE() << "connected and logged in";
        } catch (const IMAPLibraryError& e) {
            if (ended) {
                EXPECT_NE(e.description().find("within " + std::to_string(limitSeconds) + " s"), std::string::npos)
                    << e.description();
                EXPECT_EQ(e.description().find("s3cret"), std::string::npos) << e.description();
            }
        }
    }
}

// At start the poll, the inbox and the badges all ask a stalled account at once; the provider takes
// them one after the other. The first attempt's wait is the only one: the calls that queued behind
// it fail at once, until one more limit has passed.
TEST(IMAPConnectLimitTest, CallsQueuedBehindAnAttemptThatRanOutOfTimeFailWithIt) {
    auto server = std::make_unique<StallingServer>();
    const int port = server->port();
    IMAPConnectionOptions options;
    options.security = IMAPSecurity::tls;
    options.timeoutSeconds = limitSeconds;
    auto client = std::make_shared<PostlynIMAPClient>("127.0.0.1", port, options);
    Account account;
    account.id = UUID::random();
    account.provider = ProviderKind::imap;
    auto provider = std::make_shared<IMAPMailProvider>(account, IMAPCredentials{"127.0.0.1", port, "alice", "s3cret"},
                                                       client, 50);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::future<void>> calls;
    for (int i = 0; i < 3; ++i)
        calls.push_back(std::async(std::launch::async, [provider] { (void)provider->listInbox(); }));
    for (auto& call : calls) {
        EXPECT_EQ(call.wait_until(start + limit + slack), std::future_status::ready) << "waited for an attempt of its own";
    }
    const int connections = server->accepted();
    server.reset();  // frees the calls still waiting, if any
    for (auto& call : calls) EXPECT_ANY_THROW(call.get());
    EXPECT_EQ(connections, 1) << "one connection for all three calls";
}

// A quit cannot wait for a server: a cancel, asked directly or through the options' stop token,
// ends the call in progress at once and every later one. Its outcome counts as a lost connection,
// so that what a move had asked of the server is found out later rather than taken as refused.
TEST(IMAPCancelTest, ACancelEndsTheCallInProgressAndEveryLaterOne) {
    struct Case {
        std::string label;
        bool throughStopToken;
    };
    for (const Case& c : std::vector<Case>{{"cancel()", false}, {"a stop request", true}}) {
        SCOPED_TRACE(c.label);
        auto server = std::make_unique<StallingServer>();
        std::stop_source stop;
        IMAPConnectionOptions options;
        options.security = IMAPSecurity::tls;
        options.stop = stop.get_token();
        auto client = std::make_shared<PostlynIMAPClient>("127.0.0.1", server->port(), options);
        auto attempt = std::async(std::launch::async, [client] { client->connect(); });
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (server->accepted() == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        ASSERT_GT(server->accepted(), 0);

        if (c.throughStopToken)
            stop.request_stop();
        else
            client->cancel();
        const bool ended = attempt.wait_for(1s) == std::future_status::ready;
        EXPECT_TRUE(ended) << "still waiting for the server";
        server.reset();
        try {
            attempt.get();
            ADD_FAILURE() << "connected";
        } catch (const IMAPLibraryError& e) {
            EXPECT_TRUE(isReconnectableError(e)) << e.description();
        }
        EXPECT_THROW(client->connect(), IMAPLibraryError);
        EXPECT_THROW(client->noop(), IMAPLibraryError);
    }
}

}  // namespace
}  // namespace qh
