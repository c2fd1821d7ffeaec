// A server that refuses a command, with NO or with BAD, fails that call and nothing else: the
// library's results are freed once whatever the answer, and the same session goes on. A NO after
// part of what was asked for (Dovecot's answer where it cannot read a message) is a refusal too.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "Common/TempDir.h"
#include "MailProviderIMAP/FolderDiscovery.h"
#include "MailProviderIMAP/IMAPProviderError.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "ScriptedIMAPServer.h"

namespace qh {
namespace {

using test::ScriptedIMAPServer;
using Answer = ScriptedIMAPServer::Answer;

struct RefusedCall {
    std::string name;
    // The command (without its tag) that the server refuses.
    std::string pattern;
    std::function<void(PostlynIMAPClient&)> call;
    bool needsInbox = true;
};

void PrintTo(const RefusedCall& c, std::ostream* out) { *out << c.name << " refused at " << c.pattern; }

std::string nameOf(const testing::TestParamInfo<std::tuple<RefusedCall, Answer>>& info) {
    switch (std::get<1>(info.param)) {
        case Answer::no: return std::get<0>(info.param).name + "_NO";
        case Answer::bad: return std::get<0>(info.param).name + "_BAD";
        case Answer::noAfterData: return std::get<0>(info.param).name + "_NOAfterData";
    }
    return {};
}

const auto texts = IMAPSearchCriteria::from("alice");

// Every call that sends a FETCH, SEARCH, LIST, STATUS or SELECT, with each of its commands of
// those kinds refused in turn. The texts are fetched alone after the structures: refusing the
// second fetch leaves the first one's list to be freed too.
const std::vector<RefusedCall> refusedCalls = {
    {"listSpecialUseMailboxes", "^LIST", [](auto& c) { c.listSpecialUseMailboxes(); }, false},
    {"listMailboxes", "^LIST", [](auto& c) { c.listMailboxes("*"); }, false},
    {"listAllMailboxes", "^LIST", [](auto& c) { c.listAllMailboxes(); }, false},
    {"selectMailbox", "^SELECT", [](auto& c) { c.selectMailbox("INBOX"); }, false},
    {"statusOf", "^STATUS", [](auto& c) { c.statusOf("Junk"); }, false},
    {"fetchMessageInfosInUIDRange", "^UID FETCH", [](auto& c) { c.fetchMessageInfosInUIDRange({1, 10}); }},
    {"fetchNewMessageInfos", "^UID FETCH", [](auto& c) { c.fetchNewMessageInfos(1); }},
    {"fetchNewMessageInfosWithTexts_envelopes", "^UID FETCH",
     [](auto& c) { c.fetchNewMessageInfosWithTexts(1, [] { return true; }); }},
    {"fetchNewMessageInfosWithTexts_texts", R"(^UID FETCH .*BODY\.PEEK)",
     [](auto& c) { c.fetchNewMessageInfosWithTexts(1, [] { return true; }); }},
    {"fetchMessageInfos", "^UID FETCH", [](auto& c) { c.fetchMessageInfos({5}, false); }},
    {"fetchMessageInfos_texts", R"(^UID FETCH .*BODY\.PEEK)", [](auto& c) { c.fetchMessageInfos({5}, true); }},
    {"fetchRecentMessageInfos", "^FETCH", [](auto& c) { c.fetchRecentMessageInfos({1, 1}); }},
    {"fetchBodyTexts_structures", "^UID FETCH", [](auto& c) { c.fetchBodyTexts({5}); }},
    {"fetchBodyTexts_texts", R"(^UID FETCH .*BODY\.PEEK)", [](auto& c) { c.fetchBodyTexts({5}); }},
    {"fetchMessage_structure", "^UID FETCH", [](auto& c) { c.fetchMessage(5); }},
    {"fetchMessage_text", R"(^UID FETCH .*BODY\.PEEK)", [](auto& c) { c.fetchMessage(5); }},
    {"highestUID", "^FETCH", [](auto& c) { c.highestUID(); }},
    {"fetchMessageIDs", "^UID FETCH", [](auto& c) { c.fetchMessageIDs({1, 10}, true); }},
    {"fetchMessageKeys", "^UID FETCH", [](auto& c) { c.fetchMessageKeys({5}); }},
    {"search", "^UID SEARCH", [](auto& c) { c.search(texts); }},
    {"searchMessageID", "^UID SEARCH", [](auto& c) { c.searchMessageID("<m5@example.com>"); }},
    {"searchSaving_save", "^UID SEARCH RETURN", [](auto& c) { c.searchSaving(texts); }},
    {"searchSaving_read", R"(^UID SEARCH UID \$)", [](auto& c) { c.searchSaving(texts); }},
    {"presentUIDs", "^UID SEARCH", [](auto& c) { c.presentUIDs({5}); }},
    // Looks for what is left after the expunge.
    {"expungeMessages", "^UID SEARCH", [](auto& c) { c.expungeMessages({5}); }},
};

class IMAPRefusalTest : public testing::TestWithParam<std::tuple<RefusedCall, Answer>> {};

TEST_P(IMAPRefusalTest, TheCallFailsWithTheServersTextAndTheSessionGoesOn) {
    const auto& [c, answer] = GetParam();
    test::TempDir folder("qh-imap-refusal");
    ScriptedIMAPServer server(folder.path().string());
    PostlynIMAPClient client("127.0.0.1", server.port(),
                             IMAPConnectionOptions{IMAPSecurity::tls, server.certificate(), 10});
    client.connect();
    client.login("alice", "s3cret");
    if (c.needsInbox) client.selectMailbox("INBOX");

    const std::string text = answer == Answer::bad ? "Error in IMAP command: Unknown argument"
                                                   : "[SERVERBUG] Internal error occurred. Refer to server log";
    server.refuse(c.pattern, answer, text);
    try {
        c.call(client);
        ADD_FAILURE() << "no failure";
    } catch (const IMAPLibraryError& e) {
        EXPECT_NE(e.description().find(text.substr(text.find(']') + 1)), std::string::npos) << e.description();
        EXPECT_NE(e.description().find(answer == Answer::bad ? "BAD" : "NO"), std::string::npos) << e.description();
        EXPECT_FALSE(isReconnectableError(e)) << e.description();
    }
    EXPECT_EQ(server.refusals(), 1);

    // The refusal was that command's alone.
    server.answerEverything();
    if (!c.needsInbox) client.selectMailbox("INBOX");
    EXPECT_NO_THROW(c.call(client));
    EXPECT_NO_THROW(client.noop());
}

INSTANTIATE_TEST_SUITE_P(EveryCall, IMAPRefusalTest,
                         testing::Combine(testing::ValuesIn(refusedCalls),
                                          testing::Values(Answer::no, Answer::bad, Answer::noAfterData)),
                         nameOf);

}  // namespace
}  // namespace qh
