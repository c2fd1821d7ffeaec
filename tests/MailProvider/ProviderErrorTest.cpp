/*
 * Checks that ProviderError gives one text form through description(), what() and describe()
 * alike. It also checks that errors compare by case and payload, that authentication failure is
 * judged by case, and that SyncCursor's JSON holds the single key "raw".
 */
#include <gtest/gtest.h>

#include "Core/Json.h"
#include "MailProvider/MailProvider.h"

namespace qh {
namespace {

struct DescriptionCase {
    ProviderError error;
    const char* description;
};

TEST(ProviderError, DescriptionIsTheDefaultTextForm) {
    const std::vector<DescriptionCase> cases{
        {ProviderError::rateLimited(), "rateLimited(retryAfter: nil)"},
        {ProviderError::rateLimited(30), "rateLimited(retryAfter: 30.0)"},
        // The shortest text that reads back as the same number; whole numbers keep ".0".
        {ProviderError::rateLimited(0.25), "rateLimited(retryAfter: 0.25)"},
        {ProviderError::rateLimited(0.1), "rateLimited(retryAfter: 0.1)"},
        {ProviderError::rateLimited(1234567.125), "rateLimited(retryAfter: 1234567.125)"},
        {ProviderError::rateLimited(0), "rateLimited(retryAfter: 0.0)"},
        {ProviderError::network("timed out"), R"(network("timed out"))"},
        {ProviderError::partialFailure({"a", "b"}), R"(partialFailure(failedIDs: ["a", "b"]))"},
        {ProviderError::unsupportedOperation("labels"), R"(unsupportedOperation("labels"))"},
        {ProviderError::notAuthenticated(), "notAuthenticated"},
        {ProviderError::authRefreshFailed(), "authRefreshFailed"},
        {ProviderError::messageNotFound(), "messageNotFound"},
    };
    for (const auto& c : cases) {
        // All three paths must agree, so an error reads the same when logged, thrown or shown.
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description);
        EXPECT_EQ(describe(c.error), c.description);
    }
}

TEST(ProviderError, MessageNotFoundReadsAsAMissingFolder) {
    // The poll step treats a description containing "notfound" as a missing folder.
    EXPECT_NE([] { auto s = ProviderError::messageNotFound().description(); for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c))); return s; }().find("notfound"), std::string::npos);
}

TEST(ProviderError, EqualityComparesCaseAndPayload) {
    // An absent retryAfter and a retryAfter of zero are different errors.
    EXPECT_NE(ProviderError::rateLimited(), ProviderError::rateLimited(0));
    EXPECT_EQ(ProviderError::rateLimited(2), ProviderError::rateLimited(2));
    // Failed IDs compare in order, so the same IDs in another order are not equal.
    EXPECT_NE(ProviderError::partialFailure({"a", "b"}), ProviderError::partialFailure({"b", "a"}));
    // The same payload under another case is still a different error.
    EXPECT_NE(ProviderError::network("x"), ProviderError::unsupportedOperation("x"));
    EXPECT_TRUE(ProviderError::authRefreshFailed().isAuthenticationFailure());
    // Only the case counts: a network error whose text reads "authRefreshFailed" is no
    // authentication failure.
    EXPECT_FALSE(ProviderError::network("authRefreshFailed").isAuthenticationFailure());
}

TEST(SyncCursor, JsonHasTheSingleKeyRaw) {
    EXPECT_EQ(toJson(SyncCursor{"c1"}).dump(), R"({"raw":"c1"})");
    // Keys other than "raw" are ignored when reading.
    EXPECT_EQ(fromJson<SyncCursor>(parseJson(R"({"raw":"42","x":1})")), SyncCursor{"42"});
}

}  // namespace
}  // namespace qh
