// End-to-end timings of the IMAP provider against a private Dovecot (run by hand, not by CI).
// Ours runs as the application does: the SQLite store, the IMAP move journal and the move intents
// on disk. Each yardstick is a bare libetpan session, already connected, logged in and with INBOX
// selected, that sends the IMAP commands of the same work on the same mailbox and pays inside its
// clock for the server's look at its own new mail (NOOP), as the poll does:
//  1. applying a sender-domain spam rule to a 20,000-message INBOX (5,000 matches), against
//     imapfilter moving the same messages on a copy of the mailbox (its start, login and select,
//     timed in a run that only does those, are taken off its time);
//  2. one poll of 1,000 new messages against 201 rules that catch 10 of them, against NOOP, the
//     same UID FETCH and one UID MOVE of 10 messages;
//  3. one poll of 1,000 new messages that one rule all catches, against NOOP, the UID FETCH and one
//     UID MOVE of them all;
//  4. on an INBOX of 50,000 messages: the inbox page's reload against NOOP and a FETCH of the
//     newest 50; a poll that finds nothing against NOOP and the same (empty) UID FETCH, the median
//     of 15 rounds each; then the poll of 2. against its yardstick;
//  5. a rule catching every 4th of 50,000 messages through applyRuleNow, against UID SEARCH and
//     UID MOVE in the same batches on a copy of the mailbox, and against a client that keeps the
//     search result on the server (UID SEARCH RETURN (SAVE), UID FETCH $, UID MOVE $) on another;
//  6. with messages of about 1 MB (a document attached): the inbox page of the newest 50 against
//     NOOP and a FETCH of their envelopes, and polls of 20 new messages with a sender rule against
//     NOOP, the UID FETCH of their envelopes and one UID MOVE, medians of 15 rounds each.
// In 2 to 4 ours and the yardstick take turns on one mailbox: mail is delivered, ours polls, as
// much again is delivered, the yardstick fetches it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "BareFetch.h"
#include "Core/ProcessSetup.h"
#include "Dovecot/DovecotServer.h"
#include "Dovecot/Subprocess.h"
#include "Features/Local/LocalBackend.h"
#include "Features/Local/MoveIntents.h"
#include "Features/Local/PollStep.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"
#include "common/Median.h"

namespace fs = std::filesystem;
using qh::testing::DovecotServer;
using qh::testing::DovecotUser;

namespace {

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string message(int i, bool promo) {
    const std::string from = promo ? "Deals " + std::to_string(i % 50) + " <offers" + std::to_string(i % 50) + "@promo.example>"
                                   : "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@site" +
                                         std::to_string(i % 97) + ".example>";
    std::string body;
    for (int k = 0; k < 8; ++k) body += "Line " + std::to_string(k) + " of message " + std::to_string(i) + ", some ordinary text.\r\n";
    return "From: " + from + "\r\nTo: me@home.example\r\nSubject: Message " + std::to_string(i) +
           "\r\nDate: Mon, 07 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + std::to_string(i) +
           "@bench>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// A document of at least `bytes` octets as mail carries it: base64 lines of 76 characters.
std::string attachedDocument(size_t bytes) {
    std::string text;
    const std::string line = std::string(76, 'Q') + "\r\n";
    while (text.size() < bytes) text += line;
    return text;
}

// About 1 MB: a line of text and a document attached, base64 as mail carries it.
std::string largeMessage(int i, bool promo) {
    static const std::string attachment = attachedDocument(1u << 20);
    const std::string small = message(i, promo);
    const std::string headers = small.substr(0, small.find("Content-Type:"));
    return headers +
           "Content-Type: multipart/mixed; boundary=part\r\n\r\n--part\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\n"
           "Please find report " +
           std::to_string(i) +
           " attached.\r\n--part\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename=report.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           attachment + "--part--\r\n";
}

// Writes messages `first` to `first + count - 1` straight into the user's maildir (much faster
// than delivering each one); Dovecot picks them up at its next look at the folder. Every
// `promoEvery`th of them comes from the promotions sender.
void fillMaildir(DovecotServer& server, const std::string& user, int first, int count, int promoEvery,
                 const char* sub, std::string (*make)(int, bool) = message) {
    const fs::path maildir = server.makeMaildir(user);
    for (int i = first; i < first + count; ++i) {
        const auto name = maildir / sub / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.bench" +
                                           (std::string(sub) == "cur" ? ":2," : ""));
        server.putFile(name, make(i, promoEvery > 0 && (i - first) % promoEvery == 0));
    }
}

// The client the provider drives, with the time spent waiting for each kind of command added up:
// what is left of a poll's time is ours (mapping, rules, store and journals).
class TimedClient final : public qh::IMAPClient {
public:
    explicit TimedClient(std::shared_ptr<qh::IMAPClient> inner) : inner_(std::move(inner)) {}
    std::map<std::string, double> waited;

    void connect() override {
        if (cut_) throw std::runtime_error("the process is gone");
        timed("other", [&] { inner_->connect(); });
    }
    void login(const std::string& u, const std::string& p) override { timed("other", [&] { inner_->login(u, p); }); }
    std::vector<qh::MailboxEntry> listSpecialUseMailboxes() override {
        return timed("other", [&] { return inner_->listSpecialUseMailboxes(); });
    }
    std::vector<qh::MailboxEntry> listMailboxes(const std::string& p) override {
        return timed("other", [&] { return inner_->listMailboxes(p); });
    }
    std::vector<qh::MailboxEntry> listAllMailboxes() override {
        return timed("other", [&] { return inner_->listAllMailboxes(); });
    }
    void createMailbox(const std::string& n) override { timed("other", [&] { inner_->createMailbox(n); }); }
    qh::SelectionStatus selectMailbox(const std::string& n) override {
        return timed("SELECT", [&] { return inner_->selectMailbox(n); });
    }
    std::vector<qh::MessageSummary> fetchMessageInfosInUIDRange(qh::UIDRange r) override {
        return timed("UID FETCH", [&] { return inner_->fetchMessageInfosInUIDRange(r); });
    }
    std::vector<qh::MessageSummary> fetchNewMessageInfos(qh::UID f) override {
        return timed("UID FETCH", [&] { return inner_->fetchNewMessageInfos(f); });
    }
    std::vector<qh::MessageSummary> fetchNewMessageInfosWithTexts(qh::UID f, const std::function<bool()>& w) override {
        return timed("UID FETCH", [&] { return inner_->fetchNewMessageInfosWithTexts(f, w); });
    }
    std::vector<qh::MessageSummary> fetchMessageInfos(const qh::UIDSet& u, bool b) override {
        return timed("UID FETCH", [&] { return inner_->fetchMessageInfos(u, b); });
    }
    std::vector<qh::MessageSummary> fetchRecentMessageInfos(qh::SequenceRange r) override {
        return timed("FETCH", [&] { return inner_->fetchRecentMessageInfos(r); });
    }
    std::map<qh::UID, std::string> fetchBodyTexts(const qh::UIDSet& u) override {
        return timed("UID FETCH", [&] { return inner_->fetchBodyTexts(u); });
    }
    std::optional<qh::UID> highestUID() override {
        return timed("FETCH", [&] { return inner_->highestUID(); });
    }
    std::vector<qh::UID> search(const qh::IMAPSearchCriteria& c) override {
        return timed("UID SEARCH", [&] { return inner_->search(c); });
    }
    std::vector<qh::UID> searchMessageID(const std::string& m) override {
        return timed("UID SEARCH", [&] { return inner_->searchMessageID(m); });
    }
    std::optional<std::vector<qh::UID>> searchSaving(const qh::IMAPSearchCriteria& c) override {
        return timed("UID SEARCH", [&] { return inner_->searchSaving(c); });
    }
    qh::CopyUIDs moveSaved(const std::string& m) override {
        return cutting(timed("UID MOVE", [&] { return inner_->moveSaved(m); }));
    }
    qh::CopyUIDs moveMessages(const qh::UIDSet& u, const std::string& m) override {
        return cutting(timed("UID MOVE", [&] { return inner_->moveMessages(u, m); }));
    }
    std::optional<qh::SelectionStatus> noop() override { return timed("NOOP", [&] { return inner_->noop(); }); }
    std::string fetchMessage(qh::UID u) override { return timed("UID FETCH", [&] { return inner_->fetchMessage(u); }); }
    void disconnect() override { timed("other", [&] { inner_->disconnect(); }); }

    // Moves in steps and their settling.
    bool canMove() override { return inner_->canMove(); }
    qh::CopyUIDs copyMessages(const qh::UIDSet& u, const std::string& m) override {
        return timed("UID COPY", [&] { return inner_->copyMessages(u, m); });
    }
    void expungeMessages(const qh::UIDSet& u, const qh::UnmarkingHook& h) override {
        timed("UID EXPUNGE", [&] { inner_->expungeMessages(u, h); });
    }
    void markDeleted(const qh::UIDSet& u, bool d) override {
        timed("UID STORE", [&] { inner_->markDeleted(u, d); });
    }
    std::optional<qh::SelectionStatus> statusOf(const std::string& m) override {
        return timed("STATUS", [&] { return inner_->statusOf(m); });
    }
    std::vector<qh::MessageKey> fetchMessageIDs(qh::UIDRange r, bool a) override {
        return timed("UID FETCH", [&] { return inner_->fetchMessageIDs(r, a); });
    }
    std::vector<qh::MessageKey> fetchMessageKeys(const qh::UIDSet& u) override {
        return timed("UID FETCH", [&] { return inner_->fetchMessageKeys(u); });
    }
    std::vector<qh::UID> presentUIDs(const qh::UIDSet& u) override {
        return timed("UID SEARCH", [&] { return inner_->presentUIDs(u); });
    }
    // A process killed while the server moved: the answer of the first move is lost, and the
    // client never connects again.
    bool cutAfterMove = false;

private:
    qh::CopyUIDs cutting(qh::CopyUIDs copied) {
        if (!cutAfterMove) return copied;
        cut_ = true;
        throw std::runtime_error("connection reset while reading the answer");
    }
    bool cut_ = false;
    template <class F>
    auto timed(const std::string& kind, F&& f) -> decltype(f()) {
        const auto start = std::chrono::steady_clock::now();
        struct Add {
            std::map<std::string, double>& to;
            const std::string& kind;
            std::chrono::steady_clock::time_point start;
            ~Add() { to[kind] += seconds(start); }
        } add{waited, kind, start};
        return f();
    }
    std::shared_ptr<qh::IMAPClient> inner_;
};

std::shared_ptr<qh::IMAPMailProvider> provider(DovecotServer& server, const DovecotUser& user,
                                               std::shared_ptr<qh::IMAPMoveJournal> journal,
                                               std::shared_ptr<TimedClient>* timedOut = nullptr) {
    qh::Account account;
    account.id = qh::UUID::random();
    account.provider = qh::ProviderKind::imap;
    account.emailAddress = user.name + "@localhost";
    account.displayName = user.name;
    auto client = std::make_shared<TimedClient>(std::make_shared<qh::PostlynIMAPClient>(
        "127.0.0.1", server.port(), qh::IMAPConnectionOptions{qh::IMAPSecurity::tls, server.caFile(), 120}));
    if (timedOut) *timedOut = client;
    return std::make_shared<qh::IMAPMailProvider>(
        account, qh::IMAPCredentials{"127.0.0.1", server.port(), user.name, user.password}, client, 50,
        std::move(journal));
}

qh::Rule spamRule(const qh::UUID& accountID, qh::RuleClause clause) {
    return qh::Rule::make(qh::UUID::random(), accountID, qh::Combinator::any, {std::move(clause)}, qh::Date::now(),
                          std::nullopt, qh::RuleDestination::spam(), 0);
}

qh::Rule promoRule(const qh::UUID& accountID) {
    return spamRule(accountID, qh::RuleClause::from(qh::AddressMatch::makeDomain("promo.example")));
}

// 200 rules that catch nothing of the bench's mail, then the promotions rule.
std::vector<qh::Rule> manyRules(const qh::UUID& accountID) {
    std::vector<qh::Rule> rules;
    for (int i = 0; i < 200; ++i) {
        auto clause = i % 4 == 0   ? qh::RuleClause::from(qh::AddressMatch::makeDomain("nowhere" + std::to_string(i) + ".example"))
                      : i % 4 == 1 ? qh::RuleClause::subjectContains("Topic " + std::to_string(i))
                      : i % 4 == 2 ? qh::RuleClause::bodyContains("phrase " + std::to_string(i))
                                   : qh::RuleClause::fromNameContains("Sender " + std::to_string(i));
        rules.push_back(spamRule(accountID, std::move(clause)));
    }
    rules.push_back(promoRule(accountID));
    return rules;
}

// One account as the application keeps it: its store, move journal and move intents in files.
struct Stack {
    std::shared_ptr<qh::StorageClient> storage;
    std::shared_ptr<qh::IMAPMailProvider> provider;
    std::shared_ptr<TimedClient> client;
    std::shared_ptr<qh::MoveIntentLog> intents;
    qh::UUID accountID;
};

// Connects (letting Dovecot index the mailbox outside any timing) and takes the baseline.
Stack stackFor(DovecotServer& server, const DovecotUser& user) {
    const fs::path dir = fs::path(server.dir()) / "bench-data" / user.name;
    fs::create_directories(dir);
    Stack stack;
    stack.storage = std::make_shared<qh::SwiftDataStorageClient>(qh::StorageContainer::make(dir / "store.sqlite"));
    stack.provider = provider(server, user, std::make_shared<qh::FileMoveJournal>((dir / "imap-moves.jsonl").string()),
                              &stack.client);
    stack.intents = std::make_shared<qh::FileMoveIntentLog>((dir / "move-intents.jsonl").string());
    auto account = stack.provider->account();
    stack.accountID = account.id;
    account.syncCursorRaw = stack.provider->fetchNewMessages(std::nullopt).newCursor.raw;
    stack.storage->insertAccount(account);
    return stack;
}

qh::PollSummary poll(Stack& stack) {
    return qh::pollAccount(stack.accountID, *stack.storage, *stack.provider, [](const qh::ScannerEvent&) {},
                           [] { return qh::Date::now(); }, stack.intents.get());
}

// The highest UID the stored cursor ("V:U:T") has handed out.
unsigned cursorUID(Stack& stack) {
    const auto raw = qh::findAccount(*stack.storage, stack.accountID)->syncCursorRaw.value_or("0:0");
    const auto first = raw.find(':');
    return static_cast<unsigned>(std::stoul(raw.substr(first + 1)));
}

struct Round {
    double ours = 0, bare = 0, bareFetch = 0, bareMove = 0;
    std::map<std::string, double> oursWaiting;  // for the server, by command
    qh::PollSummary summary;
    size_t bareFetched = 0, bareMoved = 0;
};

// Delivers `count` messages and polls them; delivers as many again and has the bare session do
// the same: NOOP, the UID FETCH, and one UID MOVE of as many messages as ours moved. `large`
// messages are of about 1 MB, and the bare session fetches only their envelopes.
Round pollAgainstBare(DovecotServer& server, const DovecotUser& user, Stack& stack,
                      qh::bench::BareSession& bare, int& nextFile, int count, int promoEvery,
                      bool large = false) {
    const auto make = large ? largeMessage : message;
    Round round;
    fillMaildir(server, user.name, nextFile, count, promoEvery, "new", make);
    nextFile += count;
    // The bench's own writes go to disk outside either clock: ours writes durably, and would
    // otherwise wait for them too.
    ::sync();
    stack.client->waited.clear();
    auto start = std::chrono::steady_clock::now();
    round.summary = poll(stack);
    round.ours = seconds(start);
    round.oursWaiting = stack.client->waited;

    const unsigned from = cursorUID(stack) + 1;
    // The bare side, too, takes the bodies only where a rule reads them.
    const auto rules = stack.storage->listRules(stack.accountID);
    const bool bodies =
        std::any_of(rules.begin(), rules.end(), [](const qh::Rule& rule) { return rule.looksAtBody(); });
    fillMaildir(server, user.name, nextFile, count, promoEvery, "new", make);
    nextFile += count;
    ::sync();
    start = std::chrono::steady_clock::now();
    bare.noop();
    auto uids = bare.fetchFrom(from, bodies);
    round.bareFetch = seconds(start);
    std::sort(uids.begin(), uids.end());
    std::vector<unsigned> caught;
    for (size_t i = 0; i < uids.size(); i += static_cast<size_t>(promoEvery)) caught.push_back(uids[i]);
    const auto moveStart = std::chrono::steady_clock::now();
    if (!caught.empty()) bare.move(caught, "Junk");
    round.bareMove = seconds(moveStart);
    round.bare = seconds(start);
    round.bareFetched = uids.size();
    round.bareMoved = caught.size();
    return round;
}

void printRound(const char* label, const Round& r) {
    std::printf("%s: ours fetched %lld, moved %lld in %.3f s; bare fetched %zu in %.3f s (NOOP and UID FETCH), "
                "moved %zu in %.3f s (UID MOVE), %.3f s in all\n",
                label, static_cast<long long>(r.summary.fetched), static_cast<long long>(r.summary.autoMoved), r.ours,
                r.bareFetched, r.bareFetch, r.bareMoved, r.bareMove, r.bare);
    double waiting = 0;
    std::string parts;
    for (const auto& [kind, s] : r.oursWaiting) {
        parts += ", " + kind + " " + std::to_string(s).substr(0, 5) + " s";
        waiting += s;
    }
    std::printf("%s: ours waited for the server%s; the rest, %.3f s, is ours\n", label, parts.c_str(), r.ours - waiting);
}

// 6. The inbox page of the newest 50 of 60 messages of about 1 MB, against NOOP and a FETCH of
// the same 50 envelopes; the ratio of the medians of 15 rounds.
double largeInboxPage(DovecotServer& server) {
    constexpr int rounds = 15;
    const auto user = server.createUser("bench-large-page");
    fillMaildir(server, user.name, 0, 60, 0, "cur", largeMessage);
    ::sync();
    Stack stack = stackFor(server, user);
    qh::bench::BareSession bare("127.0.0.1", server.port(), server.caFile(), user.name, user.password);
    stack.provider->listInbox();
    bare.noop();
    bare.fetchNewestEnvelopes(50);
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        auto start = std::chrono::steady_clock::now();
        const size_t shown = stack.provider->listInbox().size();
        ours.push_back(seconds(start));
        start = std::chrono::steady_clock::now();
        bare.noop();
        const size_t fetched = bare.fetchNewestEnvelopes(50);
        theirs.push_back(seconds(start));
        if (shown != 50 || fetched != 50) throw std::runtime_error("an inbox page without 50 messages");
    }
    std::printf(
        "inbox page of 1 MB messages: ours %.2f ms, bare NOOP and envelope FETCH of the newest 50 %.2f ms "
        "(medians of %d)\n",
        qh::bench::median(ours) * 1e3, qh::bench::median(theirs) * 1e3, rounds);
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

// 6. Polls of 20 new messages of about 1 MB with one sender rule that catches every other one,
// against NOOP, the UID FETCH of the envelopes and one UID MOVE; the ratio of the medians of 15.
double largePoll(DovecotServer& server) {
    constexpr int rounds = 15;
    const auto user = server.createUser("bench-large-poll");
    ::sync();  // what the sections before wrote
    Stack stack = stackFor(server, user);
    stack.storage->insertRule(promoRule(stack.accountID));
    qh::bench::BareSession bare("127.0.0.1", server.port(), server.caFile(), user.name, user.password);
    int files = 0;
    std::vector<double> ours, theirs;
    for (int i = 0; i < rounds; ++i) {
        const Round round = pollAgainstBare(server, user, stack, bare, files, 20, 2, true);
        if (round.summary.fetched != 20 || round.summary.autoMoved != 10 || round.bareFetched != 20)
            throw std::runtime_error("a poll of 1 MB messages fetched " + std::to_string(round.summary.fetched) +
                                     " and moved " + std::to_string(round.summary.autoMoved) + ", the bare session fetched " +
                                     std::to_string(round.bareFetched));
        ours.push_back(round.ours);
        theirs.push_back(round.bare);
        if (i == rounds - 1) printRound("poll of 20 new 1 MB messages", round);
        // What the bare session left in INBOX came after ours: an untimed poll takes it.
        poll(stack);
    }
    std::printf("poll of 20 new 1 MB messages: ours %.2f ms, bare %.2f ms (medians of %d)\n",
                qh::bench::median(ours) * 1e3, qh::bench::median(theirs) * 1e3, rounds);
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

// 5. The competent client's way with the rule of 5. on a copy of its mailbox: the server keeps the
// search result, and the fetch and the move name it as "$". Returns its time.
double savedSearchApply(DovecotServer& server, size_t count, size_t matches) {
    const auto user = server.createUser("bench-wide-saved");
    fillMaildir(server, user.name, 0, static_cast<int>(count), 4, "cur");
    qh::bench::BareSession bare("127.0.0.1", server.port(), server.caFile(), user.name, user.password);
    const auto start = std::chrono::steady_clock::now();
    bare.searchSavingFrom("@promo.example");
    const size_t fetched = bare.fetchSavedEnvelopes();
    bare.moveSaved("Junk");
    const double took = seconds(start);
    if (fetched != matches) throw std::runtime_error("the saved search fetched " + std::to_string(fetched));
    std::printf("applyRuleNow at 50000, saved search: bare found, fetched and moved %zu in %.3f s\n", fetched,
                took);
    return took;
}

// 7. A move of 12,500 scattered messages out of 50,000 that the server carried out while the
// process was killed (applyRuleNow's one UID MOVE, its answer lost): a new process settles it
// (findMoved over the journal as the cut left it, as the start-up's reconcile does), against a
// bare session's SELECT of Junk and UID FETCH of the Message-IDs of what lies there. Rounds take
// turns on the same mailboxes, each settling its own copy of the journal; medians of `rounds`.
double settleRatio(DovecotServer& server) {
    constexpr int count = 50000, rounds = 5;
    const auto user = server.createUser("bench-settle");
    fillMaildir(server, user.name, 0, count, 4, "cur");
    const fs::path dir = fs::path(server.dir()) / "bench-data" / user.name;
    fs::create_directories(dir);
    const auto cutJournal = (dir / "imap-moves-cut.jsonl").string();
    qh::UUID accountID;
    {
        std::shared_ptr<TimedClient> client;
        auto cut = provider(server, user, std::make_shared<qh::FileMoveJournal>(cutJournal), &client);
        accountID = cut->account().id;
        auto storage =
            std::make_shared<qh::SwiftDataStorageClient>(qh::StorageContainer::make(dir / "store.sqlite"));
        storage->insertAccount(cut->account());
        cut->listInbox();
        qh::LocalBackend backend(
            storage, {{accountID, cut}}, nullptr, nullptr, 120, std::make_shared<qh::SystemClock>(),
            std::make_shared<qh::FileMoveIntentLog>((dir / "move-intents.jsonl").string()));
        const auto rule = backend.persistRule(promoRule(accountID));
        client->cutAfterMove = true;
        try {
            backend.applyRuleNow(rule);
            throw std::runtime_error("the cut move finished");
        } catch (const std::runtime_error& e) {
            if (std::string(e.what()) == "the cut move finished") throw;
        }
    }
    const size_t moved = server.uids(user.name, "Junk").size();
    std::vector<qh::MessageID> ids;
    unsigned junkFrom = 1;
    for (const auto& pending : qh::FileMoveJournal(cutJournal).pendingMoves(accountID)) {
        for (const auto& [uid, messageID] : pending.messages)
            ids.push_back({qh::ProviderKind::imap, std::to_string(uid)});
        junkFrom = pending.destinationUIDNext;
    }
    if (moved != count / 4 || ids.size() != moved)
        throw std::runtime_error("the cut left no move of 12500 to settle");

    qh::bench::BareSession bare("127.0.0.1", server.port(), server.caFile(), user.name, user.password);
    bare.fetchMessageIDs("Junk", junkFrom);  // both sides find the server's caches warm
    bare.select("INBOX");
    std::vector<double> ours, theirs;
    std::map<std::string, double> waited;
    for (int round = 0; round < rounds; ++round) {
        const auto journal = (dir / ("imap-moves-" + std::to_string(round) + ".jsonl")).string();
        fs::copy_file(cutJournal, journal, fs::copy_options::overwrite_existing);
        qh::Account account;
        account.id = accountID;
        account.provider = qh::ProviderKind::imap;
        account.emailAddress = user.name + "@localhost";
        auto client = std::make_shared<TimedClient>(std::make_shared<qh::PostlynIMAPClient>(
            "127.0.0.1", server.port(),
            qh::IMAPConnectionOptions{qh::IMAPSecurity::tls, server.caFile(), 120}));
        auto restarted = std::make_shared<qh::IMAPMailProvider>(
            account, qh::IMAPCredentials{"127.0.0.1", server.port(), user.name, user.password}, client, 50,
            std::make_shared<qh::FileMoveJournal>(journal));
        // Ours runs on a session that is open, as the bare one does.
        restarted->listFolders();
        client->waited.clear();
        auto start = std::chrono::steady_clock::now();
        const size_t found = restarted->findMoved(ids, std::nullopt).size();
        ours.push_back(seconds(start));
        if (round == 0) waited = client->waited;
        start = std::chrono::steady_clock::now();
        const size_t fetched = bare.fetchMessageIDs("Junk", junkFrom);
        theirs.push_back(seconds(start));
        bare.select("INBOX");
        if (found != moved || fetched != moved)
            throw std::runtime_error("settling found " + std::to_string(found));
    }
    std::string waits;
    for (const auto& [kind, s] : waited) waits += ", " + kind + " " + std::to_string(s).substr(0, 5) + " s";
    std::printf(
        "settling a cut move of %zu at %d: ours %.3f s (first round waiting for the server%s), bare SELECT "
        "and UID FETCH of the Message-IDs %.3f s (medians of %d)\n",
        moved, count, qh::bench::median(ours), waits.c_str(), qh::bench::median(theirs), rounds);
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

// A short text and a document of 20 MiB attached, base64 as mail carries it.
std::string messageWithLargeAttachment(int i, bool promo) {
    static const std::string attachment = attachedDocument(20u << 20);
    const std::string small = message(i, promo);
    return small.substr(0, small.find("Content-Type:")) +
           "Content-Type: multipart/mixed; boundary=part\r\n\r\n--part\r\nContent-Type: text/plain; "
           "charset=utf-8\r\n\r\nThe plans are attached.\r\n--part\r\nContent-Type: application/pdf\r\n"
           "Content-Disposition: attachment; filename=plans.pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           attachment + "--part--\r\n";
}

// 8. Opening a message with a 20 MiB attachment for reading (the body the detail view shows),
// against a bare session's UID FETCH of its BODYSTRUCTURE and then of its text part; the ratio of
// the medians of 15 rounds in which the sides take turns going first. The bare fetch of the whole
// message is timed after them, in rounds of its own.
double openRatio(DovecotServer& server) {
    constexpr int rounds = 15;
    const auto user = server.createUser("bench-open");
    fillMaildir(server, user.name, 0, 1, 0, "cur", messageWithLargeAttachment);
    ::sync();
    Stack stack = stackFor(server, user);
    const auto listed = stack.provider->listInbox();
    if (listed.size() != 1) throw std::runtime_error("the message to open is not listed");
    const qh::MessageID id = listed.front().id;
    const auto uid = static_cast<unsigned>(std::stoul(id.value));
    qh::bench::BareSession bare("127.0.0.1", server.port(), server.caFile(), user.name, user.password);
    // Both sides find the server's caches warm.
    const std::string text = stack.provider->fetchBody(id);
    const size_t textOctets = bare.fetchStructureAndSection(uid, "1");
    const size_t wholeOctets = bare.fetchWhole(uid);
    if (text != "The plans are attached.") throw std::runtime_error("the opened message shows " + text.substr(0, 80));
    std::vector<double> ours, theirs, whole, oursWaiting;
    const auto timeOurs = [&] {
        stack.client->waited.clear();
        const auto start = std::chrono::steady_clock::now();
        stack.provider->fetchBody(id);
        ours.push_back(seconds(start));
        double waiting = 0;
        for (const auto& [kind, s] : stack.client->waited) waiting += s;
        oursWaiting.push_back(waiting);
    };
    const auto timeTheirs = [&] {
        const auto start = std::chrono::steady_clock::now();
        bare.fetchStructureAndSection(uid, "1");
        theirs.push_back(seconds(start));
    };
    // The sides take turns at going first: neither always follows the other's work.
    for (int i = 0; i < rounds; ++i) {
        if (i % 2 == 0) {
            timeOurs();
            timeTheirs();
        } else {
            timeTheirs();
            timeOurs();
        }
    }
    // The whole message, 20 MiB a fetch, apart: its traffic and freed memory would weigh on
    // whichever side came next.
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        bare.fetchWhole(uid);
        whole.push_back(seconds(start));
    }
    std::printf(
        "opening a message with a 20 MiB attachment: ours %.2f ms (in the client %.2f ms); bare BODYSTRUCTURE and "
        "text part (%zu octets) %.2f ms; bare whole message (%zu octets) %.2f ms (medians of %d)\n",
        qh::bench::median(ours) * 1e3, qh::bench::median(oursWaiting) * 1e3, textOctets, qh::bench::median(theirs) * 1e3, wholeOctets, qh::bench::median(whole) * 1e3, rounds);
    return qh::bench::median(ours) / qh::bench::median(theirs);
}

void printOpenRatio(DovecotServer& server) {
    const double ratio = openRatio(server);
    std::printf("opening a message with a 20 MiB attachment vs fetching its structure and text part time ratio: %.2f\n",
                ratio);
}

}  // namespace

// With "--open" only the line of opening a message with a large attachment runs.
// With "--settle" only the line of settling a move cut short runs, with "--large" only the lines
// of messages of about 1 MB.
int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    try {
        auto server = DovecotServer::start();
        std::printf("Dovecot on 127.0.0.1:%d\n", server->port());
        if (argc > 1 && std::string(argv[1]) == "--open") {
            printOpenRatio(*server);
            server->stop();
            return 0;
        }
        if (argc > 1 && std::string(argv[1]) == "--settle") {
            const double settle = settleRatio(*server);
            std::printf(
                "settling an unfinished move of 12500 at 50000 messages vs bare fetch of their Message-IDs "
                "time ratio: %.2f\n",
                settle);
            server->stop();
            return 0;
        }
        if (argc > 1 && std::string(argv[1]) == "--large") {
            std::printf("inbox page of the newest 50 at 1 MB each vs NOOP and envelope fetch of the same 50 time "
                        "ratio: %.2f\n",
                        largeInboxPage(*server));
            std::printf("poll of 20 new 1 MB messages with a sender rule vs bare envelope fetch and move time ratio: "
                        "%.2f\n",
                        largePoll(*server));
            server->stop();
            return 0;
        }

        // 1. applyRuleNow against imapfilter on identical mailboxes.
        const auto ours = server->createUser("bench-ours");
        const auto theirs = server->createUser("bench-imapfilter");
        fillMaildir(*server, ours.name, 0, 20000, 4, "cur");
        fillMaildir(*server, theirs.name, 0, 20000, 4, "cur");
        Stack applying = stackFor(*server, ours);
        applying.provider->listInbox();
        qh::LocalBackend backend(applying.storage, {{applying.accountID, applying.provider}}, nullptr, nullptr, 120,
                                 std::make_shared<qh::SystemClock>(), applying.intents);
        const auto rule = backend.persistRule(promoRule(applying.accountID));
        auto start = std::chrono::steady_clock::now();
        const size_t moved = static_cast<size_t>(backend.applyRuleNow(rule).movedCount);
        const double oursSeconds = seconds(start);
        std::printf("applyRuleNow: moved %zu of 20000 in %.3f s\n", moved, oursSeconds);

        const fs::path home = fs::path(server->dir()) / "imapfilter-home";
        fs::create_directories(home);
        const auto config = (home / "config.lua").string();
        std::ofstream(config) << "options.info = false\noptions.timeout = 120\n"
                                 "account = IMAP { server = '127.0.0.1', port = "
                              << server->port() << ", username = '" << theirs.name << "', password = '"
                              << theirs.password
                              << "', ssl = 'auto' }\n"
                                 "account.INBOX:check_status()\n";
        setenv("HOME", home.c_str(), 1);
        auto warm = qh::testing::runProcess({"imapfilter", "-t", server->caFile(), "-c", config});
        if (warm.exitCode != 0) throw std::runtime_error("imapfilter failed: " + warm.output);
        // imapfilter's start, login and select alone, to take off its time: ours runs on a session
        // that is already open.
        start = std::chrono::steady_clock::now();
        warm = qh::testing::runProcess({"imapfilter", "-t", server->caFile(), "-c", config});
        const double theirLoginSeconds = seconds(start);
        std::ofstream(config, std::ios::app) << "results = account.INBOX:contain_from('@promo.example')\n"
                                                "results:move_messages(account['Junk'])\n";
        start = std::chrono::steady_clock::now();
        auto run = qh::testing::runProcess({"imapfilter", "-t", server->caFile(), "-c", config});
        const double theirSeconds = seconds(start) - theirLoginSeconds;
        if (run.exitCode != 0) throw std::runtime_error("imapfilter failed: " + run.output);
        std::printf("imapfilter: moved %zu in %.3f s (after %.3f s of start and login)\n",
                    server->uids(theirs.name, "Junk").size(), theirSeconds, theirLoginSeconds);

        // 2. One poll of 1,000 new messages against 201 rules, 10 of them caught.
        const auto poller = server->createUser("bench-poll");
        Stack polling = stackFor(*server, poller);
        for (const auto& r : manyRules(polling.accountID)) polling.storage->insertRule(r);
        qh::bench::BareSession pollBare("127.0.0.1", server->port(), server->caFile(), poller.name, poller.password);
        int pollFiles = 0;
        const Round pollRound = pollAgainstBare(*server, poller, polling, pollBare, pollFiles, 1000, 100);
        printRound("poll of 1000 new, 201 rules", pollRound);

        // 3. One poll that catches all of 1,000 new messages.
        const auto catcher = server->createUser("bench-catch");
        Stack catching = stackFor(*server, catcher);
        catching.storage->insertRule(promoRule(catching.accountID));
        qh::bench::BareSession catchBare("127.0.0.1", server->port(), server->caFile(), catcher.name,
                                         catcher.password);
        int catchFiles = 0;
        const Round catchRound = pollAgainstBare(*server, catcher, catching, catchBare, catchFiles, 1000, 1);
        printRound("poll catching every message of 1000", catchRound);

        // 4. An INBOX of 50,000 messages.
        const auto big = server->createUser("bench-big");
        int bigFiles = 0;
        fillMaildir(*server, big.name, bigFiles, 50000, 0, "cur");
        bigFiles += 50000;
        Stack large = stackFor(*server, big);
        for (const auto& r : manyRules(large.accountID)) large.storage->insertRule(r);
        qh::bench::BareSession bigBare("127.0.0.1", server->port(), server->caFile(), big.name, big.password);
        // The inbox page as every visit reloads it, against NOOP and a FETCH of the same newest 50.
        constexpr int pageRounds = 15;
        large.provider->listInbox();
        bigBare.noop();
        bigBare.fetchNewestEnvelopes(50);
        std::vector<double> pageOurs, pageBare;
        for (int i = 0; i < pageRounds; ++i) {
            start = std::chrono::steady_clock::now();
            const size_t shown = large.provider->listInbox().size();
            pageOurs.push_back(seconds(start));
            start = std::chrono::steady_clock::now();
            bigBare.noop();
            const size_t fetched = bigBare.fetchNewestEnvelopes(50);
            pageBare.push_back(seconds(start));
            if (shown != 50 || fetched != 50) throw std::runtime_error("an inbox page without 50 messages");
        }
        std::printf("inbox page at 50000: ours %.2f ms, bare NOOP and FETCH of the newest 50 %.2f ms (medians of %d)\n",
                    qh::bench::median(pageOurs) * 1e3, qh::bench::median(pageBare) * 1e3, pageRounds);
        std::vector<double> idleOurs, idleBare, idleWaiting;
        std::map<std::string, std::vector<double>> idleWaitedFor;
        const unsigned idleFrom = cursorUID(large) + 1;
        for (int i = 0; i < 15; ++i) {
            large.client->waited.clear();
            start = std::chrono::steady_clock::now();
            const auto idle = poll(large);
            idleOurs.push_back(seconds(start));
            double waiting = 0;
            for (const auto& [kind, s] : large.client->waited) {
                waiting += s;
                idleWaitedFor[kind].push_back(s);
            }
            idleWaiting.push_back(waiting);
            if (idle.fetched != 0) throw std::runtime_error("an idle poll fetched mail");
            start = std::chrono::steady_clock::now();
            bigBare.noop();
            if (!bigBare.fetchFrom(idleFrom, true).empty()) throw std::runtime_error("an idle fetch found mail");
            idleBare.push_back(seconds(start));
        }
        std::string idleParts;
        for (const auto& [kind, waits] : idleWaitedFor)
            idleParts += ", " + kind + " " + std::to_string(qh::bench::median(waits) * 1e3).substr(0, 4) + " ms";
        std::printf("idle poll at 50000: ours %.2f ms (of which waiting for the server %.2f ms%s), bare NOOP and UID "
                    "FETCH %.2f ms (medians of 15)\n",
                    qh::bench::median(idleOurs) * 1e3, qh::bench::median(idleWaiting) * 1e3, idleParts.c_str(), qh::bench::median(idleBare) * 1e3);
        const Round bigRound = pollAgainstBare(*server, big, large, bigBare, bigFiles, 1000, 100);
        printRound("poll of 1000 new at 50000, 201 rules", bigRound);

        // 5. A rule that catches every 4th message of 50,000 (12,500 scattered UIDs), on two copies
        // of one mailbox: ours through applyRuleNow, the bare session with UID SEARCH and UID MOVE
        // in the provider's batches.
        constexpr size_t wideCount = 50000, wideMatches = wideCount / 4;
        const auto wideOurs = server->createUser("bench-wide-ours");
        const auto wideTheirs = server->createUser("bench-wide-bare");
        fillMaildir(*server, wideOurs.name, 0, static_cast<int>(wideCount), 4, "cur");
        fillMaildir(*server, wideTheirs.name, 0, static_cast<int>(wideCount), 4, "cur");
        Stack wide = stackFor(*server, wideOurs);
        wide.provider->listInbox();
        qh::LocalBackend wideBackend(wide.storage, {{wide.accountID, wide.provider}}, nullptr, nullptr, 120,
                                     std::make_shared<qh::SystemClock>(), wide.intents);
        const auto wideRule = wideBackend.persistRule(promoRule(wide.accountID));
        qh::bench::BareSession wideBare("127.0.0.1", server->port(), server->caFile(), wideTheirs.name,
                                        wideTheirs.password);
        wide.client->waited.clear();
        size_t wideMoved = 0;
        start = std::chrono::steady_clock::now();
        try {
            wideMoved = static_cast<size_t>(wideBackend.applyRuleNow(wideRule).movedCount);
        } catch (const std::exception& e) {
            std::printf("applyRuleNow at 50000 failed: %s\n", e.what());
        }
        const double wideOursSeconds = seconds(start);
        std::string wideWaits;
        for (const auto& [kind, s] : wide.client->waited) wideWaits += ", " + kind + " " + std::to_string(s).substr(0, 5) + " s";
        start = std::chrono::steady_clock::now();
        const auto found = wideBare.searchFrom("@promo.example");
        const auto batches = qh::uidSetBatches(std::vector<qh::UID>(found.begin(), found.end()));
        for (const auto& batch : batches) wideBare.move(std::vector<unsigned>(batch.begin(), batch.end()), "Junk");
        const double wideBareSeconds = seconds(start);
        std::printf("applyRuleNow at 50000: ours moved %zu in %.3f s (waiting for the server%s); bare found %zu and "
                    "moved them in %zu commands in %.3f s\n",
                    wideMoved, wideOursSeconds, wideWaits.c_str(), found.size(), batches.size(), wideBareSeconds);
        const double savedSeconds = savedSearchApply(*server, wideCount, wideMatches);

        // 6. Messages of about 1 MB.
        const double largePageRatio = largeInboxPage(*server);
        const double largePollRatio = largePoll(*server);

        std::printf("poll vs bare fetch time ratio: %.2f\n", pollRound.ours / pollRound.bare);
        std::printf("applyRuleNow vs imapfilter time ratio: %.2f\n", oursSeconds / theirSeconds);
        std::printf("poll catching every message vs bare fetch and one move time ratio: %.2f\n",
                    catchRound.ours / catchRound.bare);
        std::printf("idle poll at 50000 messages vs NOOP time ratio: %.2f\n", qh::bench::median(idleOurs) / qh::bench::median(idleBare));
        std::printf("poll of 1000 new at 50000 messages vs bare fetch time ratio: %.2f\n", bigRound.ours / bigRound.bare);
        const std::string shortfall = wideMoved == wideMatches ? std::string()
                                                               : " (ours moved only " + std::to_string(wideMoved) +
                                                                     " of " + std::to_string(wideMatches) + ")";
        std::printf("applyRuleNow of 12500 scattered matches at 50000 messages vs bare search and move time ratio: "
                    "%.2f%s\n",
                    wideOursSeconds / wideBareSeconds, shortfall.c_str());
        std::printf(
            "applyRuleNow of 12500 scattered matches at 50000 messages vs saved search fetch and move time "
            "ratio: %.2f%s\n",
            wideOursSeconds / savedSeconds, shortfall.c_str());
        std::printf("inbox page load at 50000 messages vs NOOP and fetch of the newest 50 time ratio: %.2f\n",
                    qh::bench::median(pageOurs) / qh::bench::median(pageBare));
        std::printf(
            "inbox page of the newest 50 at 1 MB each vs NOOP and envelope fetch of the same 50 time ratio: "
            "%.2f\n",
            largePageRatio);
        std::printf(
            "poll of 20 new 1 MB messages with a sender rule vs bare envelope fetch and move time ratio: "
            "%.2f\n",
            largePollRatio);
        printOpenRatio(*server);
        {
            const double settle = settleRatio(*server);
            std::printf(
                "settling an unfinished move of 12500 at 50000 messages vs bare fetch of their Message-IDs "
                "time ratio: %.2f\n",
                settle);
        }
        server->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
