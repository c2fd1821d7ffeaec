// The engine killed, cut off or renumbered under it, against the test Dovecot: a child engine
// process (engine_child) polls or applies a rule and is ended at chosen points of a move; the
// next run finishes what it left. After each, nothing is lost or doubled on the server, every
// message the engine moved has exactly one live log entry, restores bring back exactly those
// messages, and the next poll does not catch them again.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "Core/UUID.h"
#include "Dovecot/DovecotServer.h"
#include "Dovecot/Subprocess.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace qh::test {
namespace {

using testing::DovecotServer;
using testing::DovecotUser;
namespace fs = std::filesystem;

DovecotServer& server() { return DovecotServer::shared(); }

std::string message(const std::string& subject, bool withMessageID = true) {
    return "From: Sender <someone@shop.example>\r\nTo: me@home.example\r\nSubject: " + subject +
           "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\n" +
           (withMessageID ? "Message-ID: <" + subject + "." + UUID::random().uuidString() + "@crash.test>\r\n" : "") +
           "\r\nbody of " + subject + "\r\n";
}

struct KillCase {
    std::string command;  // poll, apply or restore
    std::string point;
    bool dies;
    bool messageIDs = true;
};
void PrintTo(const KillCase& c, std::ostream* out) {
    *out << c.command << " " << c.point << (c.messageIDs ? "" : " without Message-ID");
}

std::string caseName(const ::testing::TestParamInfo<KillCase>& info) {
    std::string name = info.param.command + "_" + info.param.point + (info.param.messageIDs ? "" : "_without_message_id");
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// A server without MOVE, started once for this program: moves there are a COPY, a STORE of
// \Deleted and an EXPUNGE.
DovecotServer& serverWithoutMove() {
    static const auto server = DovecotServer::start(DovecotServer::capabilitiesWithout({"MOVE"}));
    return *server;
}

// Without UIDPLUS as well: no COPYUID, and an EXPUNGE takes every message marked \Deleted.
DovecotServer& serverWithoutMoveOrUIDPlus() {
    static const auto server = DovecotServer::start(DovecotServer::capabilitiesWithout({"MOVE", "UIDPLUS"}));
    return *server;
}

// Without MOVE, with access rights set per mailbox: without the expunge right the server answers
// OK and keeps the messages.
DovecotServer& serverWithRightsWithoutMove() {
    static const auto server = DovecotServer::start(DovecotServer::withAccessRightsAndWithout({"MOVE"}));
    return *server;
}

class CrashTest : public ::testing::Test {
protected:
    explicit CrashTest(DovecotServer& on = server()) : srv(on), user(srv.createUser("crash")) {
        dir = fs::temp_directory_path() / ("qh-crash-" + UUID::random().uuidString());
        fs::create_directories(dir);
        account.id = UUID::random();
        account.provider = ProviderKind::imap;
        account.emailAddress = user.name + "@localhost";
        account.displayName = user.name;
        auto storage = openStore();
        storage->insertAccount(account);
        storage->insertRule(Rule::make(UUID::random(), account.id, Combinator::any,
                                       {RuleClause::subjectContains("spam")}, Date::now(), std::nullopt,
                                       RuleDestination::spam(), 0));
    }
    ~CrashTest() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::shared_ptr<SwiftDataStorageClient> openStore() {
        return std::make_shared<SwiftDataStorageClient>(StorageContainer::make(dir / "store.sqlite"));
    }
    int child(const std::string& command, const std::string& point = "none") {
        const auto result = testing::runProcess(
            {QH_ENGINE_CHILD, dir.string(), "127.0.0.1", std::to_string(srv.port()), srv.caFile(), user.name,
             user.password, account.id.uuidString(), command, point, srv.configFile()});
        if (result.exitCode != 0) lastOutput = result.output;
        return result.exitCode;
    }
    // Delivers spam and ham, interleaved so that the spam's UIDs are not one range.
    void deliver(int spam, int ham, const std::string& tag) {
        for (int i = 0; i < std::max(spam, ham); ++i) {
            if (i < spam) {
                srv.save(user.name, message("spam-" + tag + "-" + std::to_string(i), messageIDs));
                delivered.push_back("spam-" + tag + "-" + std::to_string(i));
            }
            if (i < ham) {
                srv.save(user.name, message("ham-" + tag + "-" + std::to_string(i)));
                delivered.push_back("ham-" + tag + "-" + std::to_string(i));
            }
        }
    }
    std::vector<std::string> subjects(const std::string& mailbox) {
        auto values = srv.headerValues(user.name, mailbox, "subject");
        std::sort(values.begin(), values.end());
        return values;
    }
    std::vector<std::string> liveLogSubjects() {
        std::vector<std::string> out;
        for (const auto& entry : openStore()->listLogEntries(account.id, 100000))
            if (!entry.restored) out.push_back(entry.messageSnapshot.subject);
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string integrity() {
        sqlite3* db = nullptr;
        std::string result = "cannot open";
        if (sqlite3_open_v2((dir / "store.sqlite").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                result = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return result;
    }
    // The store is sound, every message is on the server once, and what is outside INBOX is
    // exactly what the live log entries name, spam only. A poll killed before its move has
    // stored its cursor: that batch stays in INBOX, unlogged.
    void expectConsistent(bool everySpamMoved = true) {
        EXPECT_EQ(integrity(), "ok");
        auto inbox = subjects("INBOX");
        auto junk = subjects("Junk");
        std::vector<std::string> all = inbox;
        all.insert(all.end(), junk.begin(), junk.end());
        std::sort(all.begin(), all.end());
        auto expected = delivered;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(all, expected) << "lost or doubled on the server";
        EXPECT_EQ(liveLogSubjects(), junk) << "log and Junk differ";
        for (const auto& s : junk) EXPECT_TRUE(s.starts_with("spam")) << s;
        if (everySpamMoved) {
            for (const auto& s : inbox) EXPECT_FALSE(s.starts_with("spam")) << s << " left in INBOX";
        }
    }
    // Restores every live entry, then polls: INBOX holds everything and nothing is caught again.
    void expectRestoresExactAndNotCaughtAgain() {
        ASSERT_EQ(child("restore"), 0) << lastOutput;
        EXPECT_TRUE(subjects("Junk").empty());
        EXPECT_TRUE(liveLogSubjects().empty());
        auto expected = delivered;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(subjects("INBOX"), expected) << "lost or doubled by the restores";
        ASSERT_EQ(child("poll"), 0) << lastOutput;
        EXPECT_TRUE(subjects("Junk").empty()) << "restored mail caught again";
        EXPECT_TRUE(liveLogSubjects().empty());
        EXPECT_EQ(integrity(), "ok");
    }

    void killAndFinish(const KillCase& c);
    // Another client's deletion marks on the ham, which no expunge of ours may take or undo.
    void markHamDeleted() {
        srv.doveadm({"flags", "add", "-u", user.name, "\\Deleted", "mailbox", "INBOX", "subject", "ham-"});
    }
    size_t deletedInInbox() {
        const auto found = srv.doveadm({"search", "-u", user.name, "mailbox", "INBOX", "deleted"});
        return static_cast<size_t>(std::count(found.begin(), found.end(), '\n'));
    }

    // A baseline, then a poll that catches `spam` of the messages delivered after it.
    void pollCatching(int spam, int ham) {
        ASSERT_EQ(child("poll"), 0) << lastOutput;
        deliver(spam, ham, "before");
        ASSERT_EQ(child("poll"), 0) << lastOutput;
        expectConsistent();
    }

    DovecotServer& srv;
    bool messageIDs = true;
    bool hamMarkedDeleted = false;
    DovecotUser user;
    fs::path dir;
    Account account;
    std::vector<std::string> delivered;
    std::string lastOutput;
};

class KilledMoves : public CrashTest, public ::testing::WithParamInterface<KillCase> {};

// A poll or an apply of 12 spam among 18 new messages, ended at the case's point; the next run
// finishes it.
void CrashTest::killAndFinish(const KillCase& c) {
    ASSERT_EQ(child("poll"), 0) << lastOutput;  // baseline
    messageIDs = c.messageIDs;
    deliver(12, 6, "a");
    if (hamMarkedDeleted) markHamDeleted();
    EXPECT_EQ(child(c.command, c.point), c.dies ? 128 + SIGKILL : 0) << lastOutput;
    // The next run, at start-up, finishes what the killed one left.
    ASSERT_EQ(child(c.command), 0) << lastOutput;
    const bool moved = c.command == "apply" || !subjects("Junk").empty();
    if (c.point != "before-move" && c.point != "move-sent") {
        EXPECT_TRUE(moved);
    }
    expectConsistent(moved);
    if (moved) {
        EXPECT_EQ(subjects("Junk").size(), 12u);
    }
    // A run with nothing new changes nothing.
    ASSERT_EQ(child("poll"), 0) << lastOutput;
    expectConsistent(moved);
    if (hamMarkedDeleted) {
        EXPECT_EQ(deletedInInbox(), 6u) << "another client's deletions undone";
    }
    expectRestoresExactAndNotCaughtAgain();
}

TEST_P(KilledMoves, LeaveEveryMovedMessageLoggedOnceAndRestorable) {
    killAndFinish(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledMoves,
    ::testing::Values(KillCase{"poll", "before-move", true}, KillCase{"poll", "move-sent", true},
                      KillCase{"poll", "after-move", true}, KillCase{"poll", "before-log", true},
                      KillCase{"poll", "answer-lost", false}, KillCase{"poll", "kick", false},
                      KillCase{"apply", "before-move", true}, KillCase{"apply", "after-move", true},
                      KillCase{"apply", "before-log", true}, KillCase{"apply", "answer-lost", false},
                      // Spam without a Message-ID is found by what the move kept of it.
                      KillCase{"poll", "after-move", true, false}, KillCase{"poll", "answer-lost", false, false},
                      KillCase{"apply", "after-move", true, false}, KillCase{"apply", "answer-lost", false, false}),
    caseName);

// Without MOVE, ended between the copy and the expunge: by a kill, or by a lost connection that
// the same run reconnects after. Either way each message ends in Junk once, logged once.
class KilledCopies : public CrashTest, public ::testing::WithParamInterface<KillCase> {
protected:
    KilledCopies() : CrashTest(serverWithoutMove()) {}
};

TEST_P(KilledCopies, AreFinishedWithOneCopyInJunkLoggedOnceAndRestorable) {
    killAndFinish(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledCopies,
    ::testing::Values(KillCase{"poll", "after-copy", true}, KillCase{"poll", "before-expunge", true},
                      KillCase{"poll", "copy-answer-lost", false}, KillCase{"poll", "expunge-cut", false},
                      KillCase{"apply", "after-copy", true}, KillCase{"apply", "before-expunge", true},
                      KillCase{"apply", "copy-answer-lost", false}, KillCase{"apply", "expunge-cut", false},
                      KillCase{"poll", "after-copy", true, false}, KillCase{"poll", "before-expunge", true, false},
                      KillCase{"poll", "copy-answer-lost", false, false}, KillCase{"apply", "after-copy", true, false}),
    caseName);

// Without MOVE and UIDPLUS, where nothing says where a copy went and an EXPUNGE takes every
// message marked \Deleted, with another client's marks on the ham.
class KilledWithoutUIDPlus : public CrashTest, public ::testing::WithParamInterface<KillCase> {
protected:
    KilledWithoutUIDPlus() : CrashTest(serverWithoutMoveOrUIDPlus()) { hamMarkedDeleted = true; }
};

TEST_P(KilledWithoutUIDPlus, AreFinishedOnceAndLeaveOtherClientsDeletionMarks) {
    killAndFinish(GetParam());
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledWithoutUIDPlus,
    ::testing::Values(KillCase{"poll", "after-copy", true}, KillCase{"poll", "after-unmark", true},
                      KillCase{"poll", "copy-answer-lost", false}, KillCase{"apply", "after-unmark", true},
                      KillCase{"poll", "after-copy", true, false}),
    caseName);

// A restore ended before its copy or between its copy and its expunge; the next restore of the
// same entries (their rows still say they are in Junk) finishes it and brings nothing back twice.
class KilledRestores : public CrashTest, public ::testing::WithParamInterface<KillCase> {
protected:
    KilledRestores() : CrashTest(serverWithoutMove()) {}
};

TEST_P(KilledRestores, BringEveryMessageBackOnce) {
    const auto& c = GetParam();
    messageIDs = c.messageIDs;
    pollCatching(4, 2);
    EXPECT_EQ(child("restore", c.point), c.dies ? 128 + SIGKILL : 0) << lastOutput;
    expectRestoresExactAndNotCaughtAgain();
}

INSTANTIATE_TEST_SUITE_P(
    Points, KilledRestores,
    ::testing::Values(KillCase{"restore", "before-copy", true}, KillCase{"restore", "after-copy", true},
                      KillCase{"restore", "before-expunge", true},
                      KillCase{"restore", "copy-answer-lost", false}, KillCase{"restore", "expunge-cut", false},
                      KillCase{"restore", "after-copy", true, false}),
    caseName);

// Restores the server held (no right to expunge from Junk), finished by a poll once the right is
// granted, that poll killed in its fetch of new mail: the next poll marks their entries restored.
class KilledPollFinishingRestores : public CrashTest {
protected:
    KilledPollFinishingRestores() : CrashTest(serverWithRightsWithoutMove()) {}
};

TEST_F(KilledPollFinishingRestores, StillHasTheEntriesMarkedRestored) {
    pollCatching(4, 2);
    srv.setRights(user.name, "Junk", "lrwstipkxa");
    srv.kick(user.name);
    ASSERT_EQ(child("restore-held"), 0) << lastOutput;
    EXPECT_EQ(subjects("Junk").size(), 4u);
    EXPECT_EQ(liveLogSubjects().size(), 4u) << "marked while the originals stay";
    srv.setRights(user.name, "Junk", "lrwstipekxa");
    EXPECT_EQ(child("poll", "poll-fetch"), 128 + SIGKILL) << lastOutput;
    EXPECT_TRUE(subjects("Junk").empty()) << "the killed poll did not finish the restores";
    ASSERT_EQ(child("poll"), 0) << lastOutput;
    EXPECT_TRUE(liveLogSubjects().empty()) << "rows left \"In Spam\" with the mail back in INBOX";
    auto expected = delivered;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(subjects("INBOX"), expected);
    ASSERT_EQ(child("poll"), 0) << lastOutput;
    EXPECT_TRUE(subjects("Junk").empty()) << "restored mail caught again";
    EXPECT_EQ(integrity(), "ok");
}

TEST_F(CrashTest, AUIDValidityChangeKeepsNewMailCaughtAndOldEntriesRestorable) {
    pollCatching(4, 2);
    srv.kick(user.name);
    srv.doveadm({"mailbox", "update", "-u", user.name, "--uid-validity", "12345", "INBOX"});
    deliver(5, 2, "after");
    ASSERT_EQ(child("poll"), 0) << lastOutput;
    expectConsistent();
    EXPECT_EQ(subjects("Junk").size(), 9u);
    expectRestoresExactAndNotCaughtAgain();
}

TEST_F(CrashTest, ARenumberedInboxKeepsNewMailCaughtAndOldEntriesRestorable) {
    pollCatching(4, 3);

    // Every INBOX message gets a new UID under a new UIDVALIDITY.
    srv.kick(user.name);
    const fs::path maildir = fs::path(srv.dir()) / "home" / user.name / "Maildir";
    for (const auto& file : fs::directory_iterator(maildir))
        if (const auto name = file.path().filename().string(); name == "dovecot-uidlist" || name.starts_with("dovecot.index"))
            fs::remove(file.path());
    deliver(3, 1, "after");
    ASSERT_EQ(child("poll"), 0) << lastOutput;
    expectConsistent();
    EXPECT_EQ(subjects("Junk").size(), 7u);
    expectRestoresExactAndNotCaughtAgain();
}

}  // namespace
}  // namespace qh::test
