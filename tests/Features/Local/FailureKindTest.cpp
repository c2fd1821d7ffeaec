/*
 * Checks how two classifiers sort each error the mail providers, their clients and the HTTP
 * transport raise. refusedForGood decides whether cut work is given up, and mailboxFailureKind
 * decides whether the error is a mailbox failure at all. Each FailureCase pairs a callable that
 * throws one error with its expected Verdict. The parameterised test throws it, catches it as
 * std::exception and checks both classifiers against that verdict. A second test checks that
 * isAuthFailure goes by the words of a foreign error, but not by the words of a given-up apply's
 * quoted rule.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

#include "Features/Local/PollStep.h"
#include "Features/Local/RuleApply.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "Providers/Gmail/GmailProviderError.h"
#include "Providers/Gmail/URLSessionHTTPClient.h"

namespace qh {
namespace {

// Every kind of failure the mail providers and their clients raise, judged by its kind and never
// by its words: what may pass keeps work for later, the server's own refusal gives it up, and an
// error of no known kind is neither.
enum class Verdict { passes, refused, unknown };

// One row of the table: a name for the test, a callable that throws one error, and what both
// classifiers must say of it.
struct FailureCase {
    // Becomes the test's parameter suffix, so it must be unique and hold only letters, digits and
    // underscores, as gtest requires of parameter names.
    const char* name;
    // Held as a callable so the error is thrown inside the test's try with its own dynamic type;
    // keeping it as a std::exception value would slice it to the base.
    std::function<void()> raise;
    Verdict verdict;
};
// gtest calls this to print a parameter; without it a failing case would show the struct's raw
// bytes instead of its name.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class FailureKinds : public ::testing::TestWithParam<FailureCase> {};

// Both classifiers must agree with the verdict: passes gives (false, kind present), refused gives
// (true, kind present), unknown gives (false, no kind).
TEST_P(FailureKinds, DecideWhetherCutWorkWaitsOrIsGivenUp) {
    const auto& c = GetParam();
    try {
        c.raise();
        // Reached only if raise returned normally; without it such a case would run no expectation
        // at all and pass.
        FAIL() << "nothing raised";
    } catch (const std::exception& error) {
        // For example ProviderRateLimited (passes) must give false here and GmailBadRequest
        // (refused) true; describe(error) is streamed into the message so a mismatch shows how the
        // error reads.
        EXPECT_EQ(refusedForGood(error), c.verdict == Verdict::refused) << describe(error);
        // Passes and refused alike need a kind; only the unknown cases, plain std errors, may have
        // none.
        EXPECT_EQ(mailboxFailureKind(error).has_value(), c.verdict != Verdict::unknown) << describe(error);
    }
}

// Copies the error into the lambda, and each call throws a copy of type E, so the catch as
// std::exception still sees the concrete error and the case can run again.
template <class E>
std::function<void()> raising(E error) {
    return [error] { throw error; };
}

// Builds a client error with a fixed middle argument, so the client cases below differ only in
// their kind and reason.
IMAPLibraryError imap(MailboxFailureKind kind, const char* reason) { return {kind, "uid search", reason}; }

// The case names become suffixes such as
// Cases/FailureKinds.DecideWhetherCutWorkWaitsOrIsGivenUp/GmailBadRequest. Gmail statuses split by
// number: 503 and 408 pass, 400 and 404 are refused. Transport errors with curl's resolve,
// connect, timeout, TLS and peer-certificate codes pass, while URLError's own body-too-long and
// bad-response codes are refused. IMAPClientRefusedMove uses the constructor without a kind and is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureKinds,
    ::testing::Values(
        // The shared provider errors.
        FailureCase{"ProviderRateLimited", raising(ProviderError::rateLimited(30)), Verdict::passes},
        FailureCase{"ProviderNetwork", raising(ProviderError::network("down")), Verdict::passes},
        FailureCase{"ProviderNotAuthenticated", raising(ProviderError::notAuthenticated()), Verdict::passes},
        FailureCase{"ProviderAuthRefreshFailed", raising(ProviderError::authRefreshFailed()), Verdict::passes},
        FailureCase{"ProviderPartialFailure", raising(ProviderError::partialFailure({"m1"})), Verdict::refused},
        FailureCase{"ProviderUnsupported", raising(ProviderError::unsupportedOperation("no")), Verdict::refused},
        FailureCase{"ProviderMessageNotFound", raising(ProviderError::messageNotFound()), Verdict::refused},
        // The IMAP provider's own.
        FailureCase{"IMAPNoCredentials", raising(IMAPProviderError::noCredentialsForAccount(UUID::random())),
                    Verdict::passes},
        FailureCase{"IMAPLoginFailed", raising(IMAPProviderError::loginFailed("NO")), Verdict::passes},
        FailureCase{"IMAPConnectionLost", raising(IMAPProviderError::connectionLost("gone")), Verdict::passes},
        FailureCase{"IMAPUnexpectedResponse", raising(IMAPProviderError::unexpectedResponse("Invalid UID x")),
                    Verdict::refused},
        FailureCase{"IMAPNoJunkMailbox", raising(IMAPProviderError::junkMailboxNotFound()), Verdict::refused},
        // The IMAP client's, in its own words.
        FailureCase{"IMAPClientConnection",
                    raising(imap(MailboxFailureKind::connection, "connection lost: channel closed or timed out")),
                    Verdict::passes},
        FailureCase{"IMAPClientByeGreeting",
                    raising(imap(MailboxFailureKind::greeting, "server does not accept the connection")),
                    Verdict::passes},
        FailureCase{"IMAPClientTLS", raising(imap(MailboxFailureKind::tls, "TLS handshake failed")), Verdict::passes},
        FailureCase{"IMAPClientTimeout",
                    raising(imap(MailboxFailureKind::timeout, "the server gave no complete answer within 30 s")),
                    Verdict::passes},
        FailureCase{"IMAPClientLogin", raising(imap(MailboxFailureKind::signIn, "NO")), Verdict::passes},
        FailureCase{"IMAPClientLocal", raising(imap(MailboxFailureKind::local, "out of memory")), Verdict::passes},
        FailureCase{"IMAPClientUnreadable",
                    raising(imap(MailboxFailureKind::badResponse, "unparsable server response")), Verdict::refused},
        FailureCase{"IMAPClientRefusedMove", raising(IMAPLibraryError("uid move", "NO (error 21)")), Verdict::refused},
        // The Gmail side's, and its transport's.
        FailureCase{"GmailNoTokens", raising(GmailProviderError::noTokensForAccount(UUID::random())), Verdict::passes},
        FailureCase{"GmailAuthRefreshFailed", raising(GmailProviderError::authRefreshFailed("HTTP 400")),
                    Verdict::passes},
        FailureCase{"GmailOAuthFailed", raising(GmailProviderError::oauthFailed("denied")), Verdict::passes},
        FailureCase{"GmailOAuthCancelled", raising(GmailProviderError::oauthCancelled()), Verdict::passes},
        FailureCase{"GmailServerFault", raising(GmailProviderError::unexpectedStatus(503, "")), Verdict::passes},
        FailureCase{"GmailRequestTimeout", raising(GmailProviderError::unexpectedStatus(408, "")), Verdict::passes},
        FailureCase{"GmailBadRequest", raising(GmailProviderError::unexpectedStatus(400, "invalid")), Verdict::refused},
        FailureCase{"GmailLabelNotFound", raising(GmailProviderError::unexpectedStatus(404, "Label not found: X")),
                    Verdict::refused},
        FailureCase{"GmailMalformed", raising(GmailProviderError::malformedResponse("x")), Verdict::refused},
        FailureCase{"TransportCannotResolve",
                    raising(URLError(CURLE_COULDNT_RESOLVE_HOST, "transport error: Couldn't resolve host name")),
                    Verdict::passes},
        FailureCase{"TransportCannotConnect", raising(URLError(CURLE_COULDNT_CONNECT, "transport error")),
                    Verdict::passes},
        FailureCase{"TransportTimedOut", raising(URLError(CURLE_OPERATION_TIMEDOUT, "transport error")),
                    Verdict::passes},
        FailureCase{"TransportTLS", raising(URLError(CURLE_SSL_CONNECT_ERROR, "transport error")), Verdict::passes},
        FailureCase{"TransportPeerCertificate", raising(URLError(CURLE_PEER_FAILED_VERIFICATION, "transport error")),
                    Verdict::passes},
        FailureCase{"TransportBodyTooLong", raising(URLError(URLError::dataLengthExceedsMaximum, "too long")),
                    Verdict::refused},
        FailureCase{"TransportBadResponse", raising(URLError(URLError::badServerResponse, "bad server response")),
                    Verdict::refused},
        // Not a mailbox's: the words of a lost connection do not make one.
        FailureCase{"StoreFailure", raising(std::runtime_error("disk I/O error")), Verdict::unknown},
        FailureCase{"WordsOfALostConnection", raising(std::runtime_error("connection lost: channel closed")),
                    Verdict::unknown},
        FailureCase{"NoStdException", [] { throw std::logic_error("no saved search result"); }, Verdict::unknown}),
    [](const auto& info) { return std::string(info.param.name); });

// An error of another type whose words name an expired sign-in is the scanner's authentication
// failure, and so is never given up; a given-up apply whose quoted rule holds the word is not one.
TEST(FailureKindsByWords, OnlyTheSignInWordCounts) {
    // isAuthFailure also reads the words of an error of another type: this runtime_error names
    // authRefreshFailed and so counts.
    EXPECT_TRUE(isAuthFailure(std::runtime_error("authRefreshFailed(reason: \"HTTP 400\")")));
    // The same words never make an error refused for good; refusal goes by kind, and a
    // runtime_error has none.
    EXPECT_FALSE(refusedForGood(std::runtime_error("authRefreshFailed(reason: \"HTTP 400\")")));
    // A given-up apply quotes its rule, which may hold any words: it never asks for a new sign-in.
    EXPECT_FALSE(isAuthFailure(GivenUpApplyError(
        "Gave up applying the rule [subject contains \"authRefreshFailed\" \u2192 spam] to the inbox: ...")));
}

}  // namespace
}  // namespace qh
