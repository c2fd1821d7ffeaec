// End-to-end timings of the IMAP provider against a private Dovecot (run by hand, not by CI):
//  1. applying a sender-domain spam rule to a 20,000-message INBOX (5,000 matches), against
//     imapfilter moving the same messages on a copy of the mailbox;
//  2. one poll of 1,000 new messages against 200 rules, against a bare UID FETCH of them;
//  3. one poll of 1,000 new messages that one rule all catches, against a bare UID FETCH of them
//     and one ranged UID MOVE.
// Polls and bare fetches run on sessions already connected, logged in and with INBOX selected;
// imapfilter's own start, login and select (a run that only does those) is taken off its time.
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "BareFetch.h"
#include "Dovecot/DovecotServer.h"
#include "Dovecot/Subprocess.h"
#include "Features/Local/LocalBackend.h"
#include "Features/Local/PollStep.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"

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

// Writes messages straight into the user's maildir (much faster than delivering each one);
// Dovecot picks them up at its next look at the folder.
void fillMaildir(DovecotServer& server, const std::string& user, int count, int promoEvery, const char* sub) {
    const fs::path maildir = fs::path(server.dir()) / "home" / user / "Maildir";
    passwd* pw = getpwnam("dovecot");
    for (const fs::path& p : {maildir.parent_path(), maildir, maildir / "cur", maildir / "new", maildir / "tmp"}) {
        fs::create_directories(p);
        if (chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
    for (int i = 0; i < count; ++i) {
        const auto name = maildir / sub / (std::to_string(1765000000 + i) + ".M" + std::to_string(i) + "P1.bench" +
                                           (std::string(sub) == "cur" ? ":2," : ""));
        std::ofstream(name, std::ios::binary) << message(i, promoEvery > 0 && i % promoEvery == 0);
        if (chown(name.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown");
    }
}

std::unique_ptr<qh::IMAPMailProvider> provider(DovecotServer& server, const DovecotUser& user,
                                               std::shared_ptr<qh::PostlynIMAPClient>* clientOut = nullptr) {
    qh::Account account;
    account.id = qh::UUID::random();
    account.provider = qh::ProviderKind::imap;
    auto client = std::make_shared<qh::PostlynIMAPClient>(
        "127.0.0.1", server.port(), qh::IMAPConnectionOptions{qh::IMAPSecurity::tls, server.caFile(), 120});
    if (clientOut) *clientOut = client;
    return std::make_unique<qh::IMAPMailProvider>(
        account, qh::IMAPCredentials{"127.0.0.1", server.port(), user.name, user.password}, client);
}

qh::Rule spamRule(const qh::UUID& accountID, qh::RuleClause clause) {
    return qh::Rule::make(qh::UUID::random(), accountID, qh::Combinator::any, {std::move(clause)}, qh::Date::now(),
                          std::nullopt, qh::RuleDestination::spam(), 0);
}

std::shared_ptr<qh::InMemoryStorageClient> storageWith(const qh::Account& account) {
    auto storage = std::make_shared<qh::InMemoryStorageClient>();
    storage->insertAccount(account);
    return storage;
}

}  // namespace

int main() {
    try {
        auto server = DovecotServer::start();
        std::printf("Dovecot on 127.0.0.1:%d\n", server->port());

        // 1. applyRuleNow against imapfilter on identical mailboxes.
        const auto ours = server->createUser("bench-ours");
        const auto theirs = server->createUser("bench-imapfilter");
        fillMaildir(*server, ours.name, 20000, 4, "cur");
        fillMaildir(*server, theirs.name, 20000, 4, "cur");
        std::shared_ptr<qh::IMAPMailProvider> p = provider(*server, ours);
        p->listInbox();  // connect and let Dovecot index the maildir outside the timing
        const auto accountID = p->account().id;
        qh::LocalBackend backend(storageWith(p->account()), {{accountID, p}}, nullptr, nullptr, 120);
        const auto rule = backend.persistRule(
            spamRule(accountID, qh::RuleClause::from(qh::AddressMatch::makeDomain("promo.example"))));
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

        // 2. One poll of 1,000 new messages against 200 rules, beside a bare fetch of them.
        const auto poller = server->createUser("bench-poll");
        std::shared_ptr<qh::PostlynIMAPClient> pollClient;
        auto pp = provider(*server, poller, &pollClient);
        auto pollingAccount = pp->account();
        pollingAccount.syncCursorRaw = pp->fetchNewMessages(std::nullopt).newCursor.raw;
        auto pollStorage = storageWith(pollingAccount);
        fillMaildir(*server, poller.name, 1000, 100, "new");
        std::vector<qh::Rule> rules;
        for (int i = 0; i < 200; ++i) {
            auto clause = i % 4 == 0   ? qh::RuleClause::from(qh::AddressMatch::makeDomain("nowhere" + std::to_string(i) + ".example"))
                          : i % 4 == 1 ? qh::RuleClause::subjectContains("Topic " + std::to_string(i))
                          : i % 4 == 2 ? qh::RuleClause::bodyContains("phrase " + std::to_string(i))
                                       : qh::RuleClause::fromNameContains("Sender " + std::to_string(i));
            rules.push_back(spamRule(pp->account().id, std::move(clause)));
        }
        rules.push_back(spamRule(pp->account().id, qh::RuleClause::from(qh::AddressMatch::makeDomain("promo.example"))));
        for (const auto& r : rules) pollStorage->insertRule(r);
        double bareSeconds = 0;
        size_t bare = 0;
        {
            qh::bench::BareSession session("127.0.0.1", server->port(), server->caFile(), poller.name, poller.password);
            session.fetchFrom(1);  // let Dovecot index the new mail outside the timing
            start = std::chrono::steady_clock::now();
            bare = session.fetchFrom(1);
            bareSeconds = seconds(start);
        }
        start = std::chrono::steady_clock::now();
        const auto summary = qh::pollAccount(pollingAccount.id, *pollStorage, *pp, [](const qh::ScannerEvent&) {},
                                             [] { return qh::Date::now(); });
        const double pollSeconds = seconds(start);
        const auto fetched = static_cast<size_t>(summary.fetched);
        const auto pollMoved = static_cast<size_t>(summary.autoMoved);
        std::printf("bare UID FETCH: %zu messages in %.3f s\n", bare, bareSeconds);
        std::printf("poll: fetched %zu, moved %zu, %zu rules, in %.3f s\n", fetched, pollMoved, rules.size(), pollSeconds);

        // 3. One poll that catches all of 1,000 new messages, beside a bare fetch and one ranged
        // move of the same messages in an identical mailbox.
        const auto catcher = server->createUser("bench-catch");
        const auto yardstick = server->createUser("bench-yardstick");
        auto cp = provider(*server, catcher);
        auto catchingAccount = cp->account();
        catchingAccount.syncCursorRaw = cp->fetchNewMessages(std::nullopt).newCursor.raw;
        auto catchStorage = storageWith(catchingAccount);
        catchStorage->insertRule(spamRule(catchingAccount.id, qh::RuleClause::from(qh::AddressMatch::makeDomain("promo.example"))));
        fillMaildir(*server, catcher.name, 1000, 1, "new");
        fillMaildir(*server, yardstick.name, 1000, 1, "new");
        double bareMoveSeconds = 0;
        {
            qh::bench::BareSession session("127.0.0.1", server->port(), server->caFile(), yardstick.name,
                                           yardstick.password);
            start = std::chrono::steady_clock::now();
            session.fetchFrom(1);
            session.moveFrom(1, "Junk");
            bareMoveSeconds = seconds(start);
        }
        start = std::chrono::steady_clock::now();
        const auto caught = qh::pollAccount(catchingAccount.id, *catchStorage, *cp, [](const qh::ScannerEvent&) {},
                                            [] { return qh::Date::now(); });
        const double catchSeconds = seconds(start);
        std::printf("bare UID FETCH and one UID MOVE: %zu messages in %.3f s\n",
                    server->uids(yardstick.name, "Junk").size(), bareMoveSeconds);
        std::printf("poll catching every message: fetched %lld, moved %lld in %.3f s\n",
                    static_cast<long long>(caught.fetched), static_cast<long long>(caught.autoMoved), catchSeconds);

        std::printf("poll vs bare fetch time ratio: %.2f\n", pollSeconds / bareSeconds);
        std::printf("applyRuleNow vs imapfilter time ratio: %.2f\n", oursSeconds / theirSeconds);
        std::printf("poll catching every message vs bare fetch and one move time ratio: %.2f\n",
                    catchSeconds / bareMoveSeconds);
        server->stop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "benchmark failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
