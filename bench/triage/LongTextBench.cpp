// The inbox page over an in-memory mailbox of one account and 60 messages, offscreen: the time
// from the page's show to its first full frame with every row listed, then from the click on the
// newest message to the first full frame with its body fetched and shown. Two mailboxes in one
// run: ordinary texts, and the same mailbox whose newest message carries a 2 MB subject, a 1 MB
// sender name and a 1 MB body. Each figure is the median of its runs; the peak is the process's
// maximum resident memory over the whole run (the second mailbox is the larger one).
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QItemSelectionModel>
#include <QListView>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/InboxView.h"
#include "App/Triage/MessageDetailView.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/InboxViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/BenchProcess.h"
#include "common/PageBench.h"
#include "common/Median.h"

namespace qh {
namespace {

constexpr int messageCount = 60;
constexpr int runsPerCase = 5;

struct Texts {
    std::string subject;
    std::string senderName;
    std::string body;
};

// Words of mail-like text, `bytes` long.
std::string prose(size_t bytes) {
    static const std::string words = "please find the attached invoice for your order and reply soon ";
    std::string text;
    text.reserve(bytes);
    while (text.size() < bytes) text += words;
    text.resize(bytes);
    return text;
}

struct Figures {
    double listSeconds = 0;
    double openSeconds = 0;
};

void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One show of the page and one open of the newest message, over a fresh mailbox.
Figures runOnce(const Texts& newest) {
    auto storage = std::make_shared<InMemoryStorageClient>();
    Account account;
    account.id = UUID::random();
    account.emailAddress = "reader@example.com";
    account.displayName = "Reader";
    storage->insertAccount(account);
    const Date now = Date::now();
    std::vector<Message> messages;
    for (int m = 0; m < messageCount; ++m) {
        Message message;
        message.id = MessageID{ProviderKind::imap, std::to_string(m)};
        message.accountID = account.id;
        message.from =
            EmailAddress::make("sender" + std::to_string(m) + "@shop.example", "Sender " + std::to_string(m));
        message.to = {EmailAddress::make(account.emailAddress)};
        message.subject = "Your order number " + std::to_string(m) + " has shipped";
        message.bodyText = "Hello,\n\nyour order " + std::to_string(m) + " is on its way.\n";
        message.receivedAt = now - m;
        messages.push_back(message);
    }
    messages.front().subject = newest.subject;
    messages.front().from.displayName = newest.senderName;
    messages.front().bodyText = newest.body;
    auto provider = std::make_shared<InMemoryMailProvider>(account);
    provider->seedInbox(messages);
    messages.clear();
    LocalBackend::ProviderMap providers{{account.id, provider}};
    auto env = std::make_unique<AppEnvironment>(
        std::make_shared<LocalBackend>(storage, providers, nullptr, nullptr, 120));
    bool reloaded = false;
    env->reload().then([&] { reloaded = true; });
    waitUntil([&] { return reloaded; });

    InboxViewModel viewModel(env->inboxSource(), {account.id});
    InboxView page(&viewModel, env.get(), [] { return QFuture<void>(); });
    page.resize(900, 560);
    Figures figures;
    QElapsedTimer timer;
    timer.start();
    page.show();
    waitUntil([&] { return !viewModel.isLoading() && viewModel.messages().size() == messageCount; });
    page.grab();
    figures.listSeconds = timer.nsecsElapsed() / 1e9;

    timer.restart();
    QListView* list = page.list();
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
    waitUntil([&] {
        return page.detailView() &&
               page.detailView()->bodyLoad().state == MessageDetailView::BodyLoad::State::loaded;
    });
    page.grab();
    figures.openSeconds = timer.nsecsElapsed() / 1e9;
    return figures;
}

Figures medianFigures(const Texts& newest) {
    runOnce(newest);  // untimed: the first show pays one-off set-up (fonts, styles)
    std::vector<double> list, open;
    for (int run = 0; run < runsPerCase; ++run) {
        const Figures figures = runOnce(newest);
        list.push_back(figures.listSeconds);
        open.push_back(figures.openSeconds);
    }
    return {bench::median(list), bench::median(open)};
}

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
    const qh::bench::BenchProcess process(argc, argv);

    const qh::Texts ordinary{"Your order has shipped", "Shop Example",
                             "Hello,\n\nyour order is on its way.\n"};
    const qh::Texts huge{qh::prose(2 << 20), qh::prose(1 << 20), qh::prose(1 << 20)};
    const qh::Figures base = qh::medianFigures(ordinary);
    const qh::Figures large = qh::medianFigures(huge);

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMB = static_cast<double>(usage.ru_maxrss) / 1024;
    const double baseTotal = base.listSeconds + base.openSeconds;
    const double largeTotal = large.listSeconds + large.openSeconds;
    std::printf(
        "inbox page, 2 MB subject + 1 MB sender + 1 MB body vs ordinary texts, list + open: "
        "%.3f s (%.3f + %.3f) vs %.3f s (%.3f + %.3f), ratio %.2f, goal 5x + 0.3 s = %.3f s %s; "
        "peak memory %.0f MB (goal under 300 MB)\n",
        largeTotal, large.listSeconds, large.openSeconds, baseTotal, base.listSeconds, base.openSeconds,
        largeTotal / baseTotal, 5 * baseTotal + 0.3, largeTotal <= 5 * baseTotal + 0.3 ? "met" : "missed",
        peakMB);
    return 0;
}
