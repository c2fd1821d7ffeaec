// Paging through a message body of one long line in the detail view, offscreen: 60 presses of Page
// Down in the body, each followed by its frame, from the top of a body of 1.3 MB of flag emoji against
// one of 1.3 MB of ASCII words. Each side's figure is the median of its runs, the sides taking turns.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/BodyView.h"
#include "App/Triage/MessageDetailView.h"
#include "App/Triage/TriageWidgets.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/BenchProcess.h"
#include "common/PageBench.h"

namespace qh {
namespace {

constexpr size_t bodyBytes = 1300000;
constexpr int presses = 60;
constexpr int runsPerSide = 5;

std::string flags() {
    const std::string pairs = "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // JP FR
    std::string text;
    while (text.size() < bodyBytes) text += pairs;
    return text;
}

std::string words() {
    const std::string words = "please find the attached invoice for your order and reply soon ";
    std::string text;
    while (text.size() < bodyBytes) text += words;
    return text;
}

void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A detail view of one message whose body is `text`, opened as the inbox opens it.
struct Shown {
    explicit Shown(const std::string& text) {
        auto storage = std::make_shared<InMemoryStorageClient>();
        Account account;
        account.id = UUID::random();
        account.emailAddress = "reader@example.com";
        storage->insertAccount(account);
        Message message;
        message.id = MessageID{ProviderKind::imap, "1"};
        message.accountID = account.id;
        message.from = EmailAddress::make("sender@shop.example", "Sender");
        message.to = {EmailAddress::make(account.emailAddress)};
        message.subject = "One long line";
        message.bodyText = text;
        message.receivedAt = Date::now();
        auto provider = std::make_shared<InMemoryMailProvider>(account);
        provider->seedInbox({message});
        env = std::make_unique<AppEnvironment>(std::make_shared<LocalBackend>(
            storage, LocalBackend::ProviderMap{{account.id, provider}}, nullptr, nullptr, 120));
        bool reloaded = false;
        env->reload().then([&] { reloaded = true; });
        waitUntil([&] { return reloaded; });
        message.bodyText.clear();  // the listing's text: the body is fetched
        view = std::make_unique<MessageDetailView>(env.get(), message);
        view->resize(900, 560);
        view->show();
        body = view->findChild<triage::BodyView*>();
        waitUntil([&] {
            return view->bodyLoad().state == MessageDetailView::BodyLoad::State::loaded && !body->filling();
        });
        view->grab();
    }

    // From the top, the presses and a frame after each; seconds.
    double page() {
        body->verticalScrollBar()->setValue(0);
        body->moveCursor(QTextCursor::Start);
        view->grab();
        QElapsedTimer timer;
        timer.start();
        for (int press = 0; press < presses; ++press) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_PageDown, Qt::NoModifier);
            QApplication::sendEvent(body, &key);
            body->grab();
        }
        return timer.nsecsElapsed() / 1e9;
    }

    std::unique_ptr<AppEnvironment> env;
    std::unique_ptr<MessageDetailView> view;
    triage::BodyView* body = nullptr;
};

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
    const qh::bench::BenchProcess process(argc, argv);

    const auto [emojiSeconds, asciiSeconds] = qh::bench::alternatedMedians(qh::runsPerSide, [](bool isEmoji) {
        qh::Shown shown(isEmoji ? qh::flags() : qh::words());
        return shown.page();
    });
    std::printf(
        "paging through a one-line body of 1.3 MB of flag emoji vs a one-line body of 1.3 MB of ASCII words "
        "time ratio: %.2f (%.3f s vs %.3f s for %d pages)\n",
        emojiSeconds / asciiSeconds, emojiSeconds, asciiSeconds, qh::presses);
    return 0;
}
