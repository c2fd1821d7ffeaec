// The inbox page filled with 20,000 rows, timed from its show to its first frame with every row,
// in a process started as the application starts against one that leaves the allocator at its
// defaults. The allocator's settings hold for a whole process, so each side runs in a process of
// its own: the program starts itself again for each, in turns, so a busy spell of the machine
// weighs on both. Each side's figure is the median of its shows, and the line's the median of the
// turns' figures.
#include <unistd.h>

#include <QApplication>
#include <QFuture>
#include <QElapsedTimer>
#include <QAbstractItemView>
#include <QListView>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/InboxView.h"
#include "Core/BrokenPipe.h"
#include "Core/ProcessSetup.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/InboxViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/PageBench.h"
#include "common/Median.h"

namespace qh {
namespace {

using bench::PaintWatch;

constexpr int accounts = 40;
constexpr int messagesPerAccount = 500;
constexpr int showsPerSide = 15;
constexpr int turns = 7;
const char* const applicationSide = "--application-set-up";
const char* const defaultsSide = "--allocator-defaults";

void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// One side: the median milliseconds of the page's shows, the first one untimed.
double timeInboxPage() {
    auto storage = std::make_shared<InMemoryStorageClient>();
    LocalBackend::ProviderMap providers;
    std::vector<UUID> accountIDs;
    const Date now = Date::now();
    for (int a = 0; a < accounts; ++a) {
        Account account;
        account.id = UUID::random();
        account.emailAddress = "bench" + std::to_string(a) + "@example.com";
        storage->insertAccount(account);
        accountIDs.push_back(account.id);
        std::vector<Message> messages;
        for (int m = 0; m < messagesPerAccount; ++m) {
            Message message;
            message.id = MessageID{ProviderKind::gmail, std::to_string(a) + "-" + std::to_string(m)};
            message.accountID = account.id;
            message.from = EmailAddress::make("sender" + std::to_string(m) + "@shop" + std::to_string(a) + ".example",
                                              "Sender " + std::to_string(m));
            message.to = {EmailAddress::make(account.emailAddress)};
            message.subject = "Offer number " + std::to_string(m) + " from shop " + std::to_string(a);
            message.bodyText = "Body text of message " + std::to_string(m);
            message.receivedAt = now - (m * accounts + a);
            messages.push_back(message);
        }
        auto provider = std::make_shared<InMemoryMailProvider>(account);
        provider->seedInbox(messages);
        providers[account.id] = provider;
    }
    AppEnvironment env(std::make_shared<LocalBackend>(storage, providers, nullptr, nullptr, 120));
    const QFuture<void> reloaded = env.reload();
    waitUntil([&] { return reloaded.isFinished(); });

    std::vector<double> milliseconds;
    for (int show = 0; show <= showsPerSide; ++show) {
        InboxViewModel viewModel(env.inboxSource(), accountIDs);
        InboxView page(&viewModel, &env, [] { return QFuture<void>(); });
        page.resize(1000, 700);
        PaintWatch watch(page.list(), accounts * messagesPerAccount);
        QElapsedTimer timer;
        timer.start();
        page.show();
        waitUntil([&] { return watch.painted(); });
        if (show > 0) milliseconds.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
    }
    return bench::median(milliseconds);
}

int runSide(bool applicationSetUp, char* program) {
    if (applicationSetUp)
        setUpProcess();
    else
        ignoreBrokenPipeSignals();  // all of the set-up but the allocator's
    std::vector<char*> qtArgs = bench::offscreenArguments({program});
    int qtArgc = static_cast<int>(qtArgs.size());
    QApplication application(qtArgc, qtArgs.data());
    std::printf("%.3f\n", timeInboxPage());
    return 0;
}

// Runs this program for one side and reads its figure; negative when it failed.
double sideMilliseconds(const std::string& program, const char* side) {
    std::string quoted = "'";
    for (char c : program) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    FILE* child = popen((quoted + " " + side).c_str(), "r");
    if (!child) return -1;
    double milliseconds = -1;
    if (std::fscanf(child, "%lf", &milliseconds) != 1) milliseconds = -1;
    return pclose(child) == 0 ? milliseconds : -1;
}

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], qh::applicationSide) == 0) return qh::runSide(true, argv[0]);
    if (argc > 1 && std::strcmp(argv[1], qh::defaultsSide) == 0) return qh::runSide(false, argv[0]);
    qh::setUpProcess();
    const std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<double> application, defaults;
    for (int turn = 0; turn < qh::turns; ++turn) {
        const bool applicationFirst = turn % 2 == 0;
        for (const bool applicationSide : {applicationFirst, !applicationFirst}) {
            const double milliseconds =
                qh::sideMilliseconds(program, applicationSide ? qh::applicationSide : qh::defaultsSide);
            if (milliseconds <= 0) {
                std::fprintf(stderr, "a side's run failed\n");
                return 1;
            }
            (applicationSide ? application : defaults).push_back(milliseconds);
        }
    }
    const double ratio = qh::bench::median(application) / qh::bench::median(defaults);
    std::printf("inbox page of 20000 rows with the application's process set-up vs with the allocator's defaults time ratio: %.2f\n", ratio);
    return 0;
}
