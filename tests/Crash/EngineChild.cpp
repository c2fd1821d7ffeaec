// A child engine process for the crash tests: opens the on-disk store, the move journal and the
// move intents in a folder, runs one poll or one apply-now of an IMAP account against the test
// Dovecot, and can end itself with SIGKILL at a chosen point of a move.
//
//   engine_child DIR HOST PORT CAFILE USER PASSWORD ACCOUNT poll|apply|restore|restore-held KILLPOINT DOVECOTCONFIG
//
// restore-held restores every live entry as restore does, and writes down each restore the server
// holds (back in INBOX, the original kept) for a poll to finish, as the auto-moved page does.
//
// Kill points: none, before-move (the intent is written, no command sent), move-sent (the MOVE
// is on its way), after-move (the server answered, nothing recorded), before-log (moved and
// journalled, no log entry), answer-lost (the connection drops after the server moved: the
// provider reconnects and carries on), kick (the session is kicked before the move).
// On a server without MOVE, before-copy (the command is written down, its copy not sent), and
// between the copy and the expunge: after-copy (the copy answered,
// nothing recorded), before-expunge (the copies recorded, the originals not yet expunged),
// copy-answer-lost (the connection drops after the server copied), expunge-cut (the session is
// kicked before the expunge). poll-fetch: in the poll's fetch of new mail, once the open moves and
// restores are settled.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "Core/BrokenPipe.h"
#include "Dovecot/Subprocess.h"
#include "Features/Local/LocalBackend.h"
#include "MailProviderIMAP/ForwardingIMAPClient.h"
#include "MailProviderIMAP/IMAPMailProvider.h"
#include "MailProviderIMAP/PostlynIMAPClient.h"
#include "Storage/StorageContainer.h"
#include "Storage/SwiftDataStorageClient.h"

namespace {

using namespace qh;

[[noreturn]] void die() {
    ::kill(::getpid(), SIGKILL);
    std::abort();
}

class KillingClient : public test::ForwardingIMAPClient {
public:
    KillingClient(std::shared_ptr<IMAPClient> inner, std::string point, std::vector<std::string> doveadm,
                  std::string user)
        : ForwardingIMAPClient(std::move(inner)),
          point_(std::move(point)),
          doveadm_(std::move(doveadm)),
          user_(std::move(user)),
          kick_(doveadm_) {
        kick_.insert(kick_.end(), {"kick", user_});
    }

    CopyUIDs copyMessages(const UIDSet& u, const std::string& m) override {
        if (moves_++ > 0) return inner_->copyMessages(u, m);
        if (point_ == "before-copy") die();
        auto copied = inner_->copyMessages(u, m);
        if (point_ == "after-copy") die();
        if (point_ == "copy-answer-lost") {
            qh::testing::runProcess(kick_);
            throw std::runtime_error("connection reset while reading the answer");
        }
        return copied;
    }
    void expungeMessages(const UIDSet& u, const UnmarkingHook& h) override {
        if (expunges_++ == 0) {
            if (point_ == "before-expunge") die();
            if (point_ == "expunge-cut") qh::testing::runProcess(kick_);
            if (point_ == "after-unmark") {
                // Ended once the other messages' deletion marks are off, before they are put back.
                return inner_->expungeMessages(u, [&](const std::vector<UID>& others) {
                    if (h) h(others);
                    std::string set;
                    for (UID uid : others) set += (set.empty() ? "" : ",") + std::to_string(uid);
                    auto unmark = doveadm_;
                    unmark.insert(unmark.end(), {"flags", "remove", "-u", user_, "\\Deleted", "mailbox", "INBOX", "uid", set});
                    qh::testing::runProcess(unmark);
                    die();
                });
            }
        }
        inner_->expungeMessages(u, h);
    }
    std::vector<MessageSummary> fetchNewMessageInfos(UID from) override {
        if (point_ == "poll-fetch") die();
        return inner_->fetchNewMessageInfos(from);
    }
    std::vector<MessageSummary> fetchNewMessageInfosWithTexts(UID from, const std::function<bool()>& wanted) override {
        if (point_ == "poll-fetch") die();
        return inner_->fetchNewMessageInfosWithTexts(from, wanted);
    }
    CopyUIDs moveMessages(const UIDSet& u, const std::string& m) override {
        if (moves_++ > 0) return inner_->moveMessages(u, m);
        if (point_ == "before-move") die();
        if (point_ == "kick") qh::testing::runProcess(kick_);
        if (point_ == "move-sent") {
            std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                die();
            }).detach();
        }
        auto copied = inner_->moveMessages(u, m);
        if (point_ == "after-move") die();
        if (point_ == "answer-lost") {
            qh::testing::runProcess(kick_);
            throw std::runtime_error("connection reset while reading the answer");
        }
        return copied;
    }
private:
    std::string point_;
    std::vector<std::string> doveadm_;
    std::string user_;
    std::vector<std::string> kick_;
    int moves_ = 0;
    int expunges_ = 0;
};

// Ends the process at its first log write.
class KillingStorage : public SwiftDataStorageClient {
public:
    KillingStorage(std::shared_ptr<ModelContainer> container, bool kill)
        : SwiftDataStorageClient(std::move(container)), kill_(kill) {}
    void insertLogEntry(const AutoMoveLogEntry& entry) override {
        if (kill_) die();
        SwiftDataStorageClient::insertLogEntry(entry);
    }

private:
    bool kill_;
};

}  // namespace

int main(int argc, char** argv) {
    qh::ignoreBrokenPipeSignals();
    if (argc != 11) {
        std::fprintf(stderr,
                     "usage: engine_child DIR HOST PORT CAFILE USER PASSWORD ACCOUNT COMMAND KILLPOINT "
                     "DOVECOTCONFIG\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const std::string host = argv[2];
    const int port = std::stoi(argv[3]);
    const std::string user = argv[5], password = argv[6];
    const auto accountID = UUID::fromString(argv[7]);
    const std::string command = argv[8], point = argv[9];
    try {
        auto storage = std::make_shared<KillingStorage>(StorageContainer::make(dir / "store.sqlite"), point == "before-log");
        std::optional<Account> account;
        for (const auto& a : storage->listAccounts())
            if (accountID && a.id == *accountID) account = a;
        if (!account) throw std::runtime_error("no such account");
        auto client = std::make_shared<KillingClient>(
            std::make_shared<PostlynIMAPClient>(host, port,
                                                IMAPConnectionOptions{IMAPSecurity::tls, argv[4], 20}),
            point, std::vector<std::string>{"doveadm", "-c", argv[10]}, user);
        auto provider = std::make_shared<IMAPMailProvider>(*account, IMAPCredentials{host, port, user, password}, client,
                                                           50, std::make_shared<FileMoveJournal>(dir / "journal"));
        LocalBackend backend(storage, {{account->id, provider}}, nullptr, nullptr, 120, std::make_shared<SystemClock>(),
                             std::make_shared<FileMoveIntentLog>(dir / "intents"));
        if (command == "poll") {
            std::optional<std::string> failure;
            auto events = backend.events();
            backend.refreshNow(account->id);
            events.finish();
            while (auto event = events.next())
                if (event->kind == ScannerEvent::Kind::syncFailed) failure = event->message;
            if (failure) throw std::runtime_error(*failure);
        } else if (command == "apply") {
            for (const auto& rule : storage->listRules(account->id)) backend.applyRuleNow(rule);
        } else if (command == "restore" || command == "restore-held") {
            for (const auto& entry : storage->listLogEntries(account->id, 100000)) {
                if (entry.restored) continue;
                try {
                    if (entry.destination.kind == RuleDestination::Kind::spam) provider->restoreFromSpam(entry.messageID);
                    else provider->restoreFromFolder(entry.messageID, entry.destination.name);
                } catch (const UnsettledMovesError&) {
                    if (command != "restore-held") throw;
                    backend.holdRestore(entry, false);
                    continue;
                }
                storage->updateLogEntry(entry.id);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
