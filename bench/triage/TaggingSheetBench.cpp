// The tagging sheet over a window, opened on a message and its "From" box ticked, the sheet painted
// after each: a sender named with 1,000 colour emoji against one named with 2,000 ASCII characters.
// Each side's figure is the median of its runs, the sides taken in turns so that a busy spell of the
// machine weighs on both.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/TaggingPopover.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/TaggingPopoverViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/BenchProcess.h"
#include "common/PageBench.h"

namespace qh {
namespace {

constexpr int runsPerSide = 15;

void waitUntil(const std::function<bool()>& done) {
    while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

struct Sheets {
    Sheets() {
        Account account;
        account.id = UUID::random();
        account.emailAddress = "reader@example.com";
        storage->insertAccount(account);
        accountID = account.id;
        env = std::make_unique<AppEnvironment>(
            std::make_shared<LocalBackend>(storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 120));
        bool reloaded = false;
        env->reload().then([&] { reloaded = true; });
        waitUntil([&] { return reloaded; });
        window.resize(1000, 700);
        window.show();
        QCoreApplication::processEvents();
    }

    // Opens the sheet on a message from `senderName`, paints it, ticks "From" and paints it again;
    // seconds.
    double openAndTick(const std::string& senderName) {
        Message message;
        message.id = MessageID{ProviderKind::imap, "1"};
        message.accountID = accountID;
        message.from = EmailAddress::make("sender@shop.example", senderName);
        message.to = {EmailAddress::make("reader@example.com")};
        message.subject = "Your order has shipped";
        message.receivedAt = Date::now();
        QElapsedTimer timer;
        timer.start();
        auto viewModel = sharedQObject(new TaggingPopoverViewModel(message, env->ruleApplier(), env->folderManager(),
                                                                   std::nullopt, TaggingPopoverViewModel::Mode::spamLocked));
        auto popover = std::make_unique<TaggingPopover>(viewModel, [] {}, [] {}, &window);
        popover->open();
        QCoreApplication::processEvents();
        popover->grab();
        popover->fromToggle()->click();
        QCoreApplication::processEvents();
        popover->grab();
        const double seconds = timer.nsecsElapsed() / 1e9;
        popover.reset();
        QCoreApplication::processEvents();
        return seconds;
    }

    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::unique_ptr<AppEnvironment> env;
    UUID accountID;
    QWidget window;
};

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
    const qh::bench::BenchProcess process(argc, argv);

    const std::string emojiName = qh::repeated("\xF0\x9F\x8E\x89", 1000);  // U+1F389
    const std::string asciiName = qh::repeated("Customer Service ", 200).substr(0, 2000);
    qh::Sheets sheets;
    const auto [emojiSeconds, asciiSeconds] = qh::bench::alternatedMedians(
        qh::runsPerSide, [&](bool isEmoji) { return sheets.openAndTick(isEmoji ? emojiName : asciiName); });
    std::printf(
        "tagging sheet opened and its From box ticked on a sender of 1,000 emoji vs a sender of 2,000 ASCII "
        "characters time ratio: %.2f (%.3f s vs %.3f s; goal <= 2.0)\n",
        emojiSeconds / asciiSeconds, emojiSeconds, asciiSeconds);
    return 0;
}
