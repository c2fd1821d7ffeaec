// The inbox and auto-moved pages filled with the most rows their view models hold, against a
// plain list of the same rows: a list model reading rows already in memory, with the inbox's row
// delegate and uniform row sizes, as a competent list would be written. Time from the start of
// the load to the first frame painted with every row in the list; each figure is the median of
// its shows, so one slow show does not decide it.
// The page loads its rows inside its timing, so a second plain list does the same: it asks the
// same providers for the same messages on one thread, orders them newest first and shows them.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <QTableView>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "Core/ProcessSetup.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/PageBench.h"
#include "common/SummaryReporter.h"

namespace qh {
namespace {

using bench::PaintWatch;

constexpr int inboxAccounts = 40;
constexpr int messagesPerAccount = 500;
constexpr int logAccounts = 20;
constexpr int entriesPerAccount = 1000;
constexpr int showsPerFigure = 15;

// Every timed show's seconds, by benchmark; the summary lines use their medians.
std::map<std::string, std::vector<double>>& showSeconds() {
    static std::map<std::string, std::vector<double>> seconds;
    return seconds;
}

double medianMilliseconds(const std::string& benchmarkName) {
    std::vector<double> seconds = showSeconds()[benchmarkName];
    if (seconds.empty()) return 0;
    std::sort(seconds.begin(), seconds.end());
    const size_t middle = seconds.size() / 2;
    const double median = seconds.size() % 2 ? seconds[middle] : (seconds[middle - 1] + seconds[middle]) / 2;
    return median * 1000;
}

void timeShows(benchmark::State& state, const char* name, const std::function<double()>& showOnce) {
    showOnce();  // untimed: a first show pays one-off set-up that neither side should be timed on
    for (auto _ : state) {
        const double seconds = showOnce();
        showSeconds()[name].push_back(seconds);
        state.SetIterationTime(seconds);
    }
}

// One row of the plain list: what the inbox row shows.
struct PlainRow {
    QString sender;
    QString subject;
    QColor color;
};

// A list model over rows kept elsewhere, read in place; its roles are the inbox list's.
class PlainRowModel : public QAbstractListModel {
  public:
    void setRows(const std::vector<PlainRow>* rows) {
        beginResetModel();
        rows_ = rows;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() || !rows_ ? 0 : static_cast<int>(rows_->size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || !rows_ || index.row() >= rowCount()) return {};
        const PlainRow& row = (*rows_)[static_cast<size_t>(index.row())];
        switch (role) {
            case InboxListModel::SenderRole: return row.sender;
            case InboxListModel::SubjectRole: return row.subject;
            case InboxListModel::AccountColorRole: return row.color;
            default: return {};
        }
    }

  private:
    const std::vector<PlainRow>* rows_ = nullptr;
};

// The environment finishes its work on this thread, so waiting runs the event loop.
void waitFor(const QFuture<void>& future) {
    while (!future.isFinished()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

void waitForPaint(const PaintWatch& watch) {
    while (!watch.painted()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

Account makeAccount(int index) {
    Account account;
    account.id = UUID::random();
    account.emailAddress = "bench" + std::to_string(index) + "@example.com";
    account.displayName = "Bench " + std::to_string(index);
    return account;
}

struct InboxData {
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::shared_ptr<LocalBackend> backend;
    std::unique_ptr<AppEnvironment> env;
    std::vector<UUID> accountIDs;
    std::vector<std::shared_ptr<InMemoryMailProvider>> providers;  // what the plain loading list asks
    std::vector<PlainRow> rows;  // the same senders and subjects for the plain list
};

InboxData& inboxData() {
    static InboxData data = [] {
        InboxData made;
        LocalBackend::ProviderMap providers;
        const Date now = Date::now();
        for (int a = 0; a < inboxAccounts; ++a) {
            Account account = makeAccount(a);
            made.storage->insertAccount(account);
            made.accountIDs.push_back(account.id);
            std::vector<Message> messages;
            for (int m = 0; m < messagesPerAccount; ++m) {
                Message message;
                message.id = MessageID{ProviderKind::gmail, std::to_string(a) + "-" + std::to_string(m)};
                message.accountID = account.id;
                message.from = EmailAddress::make(
                    "sender" + std::to_string(m) + "@shop" + std::to_string(a) + ".example",
                    "Sender " + std::to_string(m));
                message.to = {EmailAddress::make(account.emailAddress)};
                message.subject = "Offer number " + std::to_string(m) + " from shop " + std::to_string(a);
                message.bodyText = "Body text of message " + std::to_string(m);
                message.receivedAt = now - (m * inboxAccounts + a);
                messages.push_back(message);
                made.rows.push_back({QString::fromStdString(*message.from.displayName),
                                     QString::fromStdString(message.subject), QColor(Qt::blue)});
            }
            auto provider = std::make_shared<InMemoryMailProvider>(account);
            provider->seedInbox(messages);
            providers[account.id] = provider;
            made.providers.push_back(provider);
        }
        made.backend = std::make_shared<LocalBackend>(made.storage, providers, nullptr, nullptr, 120);
        made.env = std::make_unique<AppEnvironment>(made.backend);
        waitFor(made.env->reload());
        return made;
    }();
    return data;
}

struct LogData {
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::unique_ptr<AppEnvironment> env;
    std::vector<UUID> accountIDs;
    std::vector<PlainRow> rows;
};

LogData& logData() {
    static LogData data = [] {
        LogData made;
        const Date now = Date::now();
        for (int a = 0; a < logAccounts; ++a) {
            Account account = makeAccount(a);
            made.storage->insertAccount(account);
            made.accountIDs.push_back(account.id);
            for (int e = 0; e < entriesPerAccount; ++e) {
                AutoMoveLogEntry entry;
                entry.id = UUID::random();
                entry.accountID = account.id;
                entry.messageID = MessageID{ProviderKind::gmail, std::to_string(a) + "-" + std::to_string(e)};
                entry.messageSnapshot =
                    MessageSnapshot{EmailAddress::make("news" + std::to_string(e) + "@list.example",
                                                       "Newsletter " + std::to_string(e)),
                                    "Issue " + std::to_string(e), now};
                entry.movedAt = now - (e * logAccounts + a);
                entry.destination =
                    e % 3 == 0 ? RuleDestination::spam() : RuleDestination::folder("Newsletters");
                made.storage->insertLogEntry(entry);
                made.rows.push_back({QString::fromStdString(*entry.messageSnapshot.from.displayName),
                                     QString::fromStdString(entry.messageSnapshot.subject), QColor(Qt::blue)});
            }
        }
        made.env = std::make_unique<AppEnvironment>(
            std::make_shared<LocalBackend>(made.storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 120));
        waitFor(made.env->reload());
        return made;
    }();
    return data;
}

// Times one page from its show, which starts its load, to its first full paint.
template <class ViewModel, class Page>
void timePage(benchmark::State& state, const char* name, int rows,
              const std::function<std::unique_ptr<ViewModel>()>& makeViewModel,
              const std::function<std::unique_ptr<Page>(ViewModel*)>& makePage,
              QAbstractItemView* (*listOf)(Page&)) {
    auto showOnce = [&] {
        std::unique_ptr<ViewModel> vm = makeViewModel();
        std::unique_ptr<Page> page = makePage(vm.get());
        page->resize(1000, 700);
        PaintWatch watch(listOf(*page), rows);
        QElapsedTimer timer;
        timer.start();
        page->show();
        waitForPaint(watch);
        return timer.nsecsElapsed() / 1e9;
    };
    timeShows(state, name, showOnce);
}

void BM_InboxPage(benchmark::State& state) {
    InboxData& data = inboxData();
    timePage<InboxViewModel, InboxView>(
        state, "BM_InboxPage", inboxAccounts * messagesPerAccount,
        [&] { return std::make_unique<InboxViewModel>(data.env->inboxSource(), data.accountIDs); },
        [&](InboxViewModel* vm) {
            return std::make_unique<InboxView>(vm, data.env.get(), [] { return QFuture<void>(); });
        },
        [](InboxView& page) -> QAbstractItemView* { return page.list(); });
}
BENCHMARK(BM_InboxPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(showsPerFigure);

// Times one show of a plain list from `rowsToShow`, which gives the rows (loading them or not),
// to its first full paint.
double showPlainList(int rows, const std::function<const std::vector<PlainRow>*()>& rowsToShow) {
    QListView list;
    PlainRowModel model;
    list.setModel(&model);
    list.setItemDelegate(new InboxRowDelegate(&list));
    list.setUniformItemSizes(true);
    list.resize(1000, 700);
    PaintWatch watch(&list, rows);
    QElapsedTimer timer;
    timer.start();
    model.setRows(rowsToShow());
    list.show();
    waitForPaint(watch);
    return timer.nsecsElapsed() / 1e9;
}

template <class Data>
void timePlainList(benchmark::State& state, const char* name, Data& (*dataOf)()) {
    Data& data = dataOf();
    timeShows(state, name, [&] { return showPlainList(static_cast<int>(data.rows.size()), [&] { return &data.rows; }); });
}

void BM_PlainInboxList(benchmark::State& state) {
    timePlainList(state, "BM_PlainInboxList", &inboxData);
}
BENCHMARK(BM_PlainInboxList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(showsPerFigure);

// The plain list that loads what it shows: each provider's newest messages, one account after the
// other, ordered newest first once, then shown as in the list above.
void BM_PlainInboxLoad(benchmark::State& state) {
    InboxData& data = inboxData();
    std::vector<PlainRow> rows;  // outlives each show's list, which reads it
    timeShows(state, "BM_PlainInboxLoad", [&] {
        return showPlainList(inboxAccounts * messagesPerAccount, [&] {
            std::vector<Message> messages;
            for (const auto& provider : data.providers) {
                std::vector<Message> newest =
                    provider->listNewestInbox(static_cast<size_t>(InboxViewModel::inboxLimit));
                std::move(newest.begin(), newest.end(), std::back_inserter(messages));
            }
            std::stable_sort(messages.begin(), messages.end(),
                             [](const Message& a, const Message& b) { return a.receivedAt > b.receivedAt; });
            rows = std::vector<PlainRow>();  // a fresh block each show, as the page gets
            rows.reserve(messages.size());
            for (const Message& message : messages)
                rows.push_back({QString::fromStdString(message.from.displayName.value_or(message.from.address)),
                                QString::fromStdString(message.subject), QColor(Qt::blue)});
            return &rows;
        });
    });
}
BENCHMARK(BM_PlainInboxLoad)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(showsPerFigure);

void BM_AutoMovedPage(benchmark::State& state) {
    LogData& data = logData();
    timePage<AutoMovedViewModel, AutoMovedView>(
        state, "BM_AutoMovedPage", logAccounts * entriesPerAccount,
        [&] {
            return std::make_unique<AutoMovedViewModel>(data.accountIDs, AutoMovedViewModel::ProviderMap{},
                                                        data.storage);
        },
        [&](AutoMovedViewModel* vm) { return std::make_unique<AutoMovedView>(vm, data.env.get()); },
        [](AutoMovedView& page) -> QAbstractItemView* { return page.table(); });
}
BENCHMARK(BM_AutoMovedPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(showsPerFigure);

void BM_PlainAutoMovedList(benchmark::State& state) {
    timePlainList(state, "BM_PlainAutoMovedList", &logData);
}
BENCHMARK(BM_PlainAutoMovedList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(showsPerFigure);

// The auto-moved page holding one account's most entries, each subject 650 characters long, moved
// through with the Down key and repainted whole after each press, as a person reads down the list.
// Subjects in emoji and right-to-left scripts against the same page with ASCII subjects.
constexpr int keyEntries = 1000;
constexpr int keyPressesPerFigure = 40;
constexpr int longSubjectLength = 650;

std::string longSubject(const std::string& unit, int index) {
    QString subject = QString::number(index) + u' ';
    while (subject.size() < longSubjectLength) subject += QString::fromStdString(unit);
    subject.truncate(longSubjectLength);
    if (subject.back().isHighSurrogate()) subject.chop(1);  // never half a character
    return subject.toStdString();
}

struct KeyData {
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::unique_ptr<AppEnvironment> env;
    std::vector<UUID> accountIDs;
};

KeyData makeKeyData(const std::vector<std::string>& units) {
    KeyData made;
    Account account = makeAccount(0);
    made.storage->insertAccount(account);
    made.accountIDs.push_back(account.id);
    const Date now = Date::now();
    for (int e = 0; e < keyEntries; ++e) {
        AutoMoveLogEntry entry;
        entry.id = UUID::random();
        entry.accountID = account.id;
        entry.messageID = MessageID{ProviderKind::gmail, "k-" + std::to_string(e)};
        entry.messageSnapshot =
            MessageSnapshot{EmailAddress::make("news" + std::to_string(e) + "@list.example",
                                               "Newsletter " + std::to_string(e)),
                            longSubject(units[static_cast<size_t>(e) % units.size()], e), now};
        entry.movedAt = now - e;
        entry.destination = RuleDestination::folder("Newsletters");
        made.storage->insertLogEntry(entry);
    }
    made.env = std::make_unique<AppEnvironment>(
        std::make_shared<LocalBackend>(made.storage, LocalBackend::ProviderMap{}, nullptr, nullptr, 120));
    waitFor(made.env->reload());
    return made;
}

// Presses once untimed, then times each press of the run under `name`.
void timePresses(benchmark::State& state, const char* name, const std::function<void()>& press) {
    press();
    for (auto _ : state) {
        QElapsedTimer timer;
        timer.start();
        press();
        const double seconds = timer.nsecsElapsed() / 1e9;
        showSeconds()[name].push_back(seconds);
        state.SetIterationTime(seconds);
    }
}

void timeKeyPresses(benchmark::State& state, const char* name, const std::vector<std::string>& units) {
    KeyData data = makeKeyData(units);
    AutoMovedViewModel viewModel(data.accountIDs, AutoMovedViewModel::ProviderMap{}, data.storage);
    AutoMovedView page(&viewModel, data.env.get());
    page.resize(1000, 700);
    PaintWatch watch(page.table(), keyEntries);
    page.show();
    waitForPaint(watch);
    QTableView* table = page.table();
    table->setFocus();
    auto pressDown = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(table, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(table, &release);
        QCoreApplication::processEvents();
        table->viewport()->repaint();
    };
    // Untimed: the first press pays for what the page sets up on it.
    timePresses(state, name, pressDown);
}

void BM_AutoMovedKeysLongScripts(benchmark::State& state) {
    timeKeyPresses(state, "BM_AutoMovedKeysLongScripts",
                   {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8E\x89\xF0\x9F\x98\x80",
                    "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 \xD8\xA8\xD9\x83\xD9\x85 ",
                    "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xD7\x9C\xD7\x9B\xD7\x9D "});
}
BENCHMARK(BM_AutoMovedKeysLongScripts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(keyPressesPerFigure);

void BM_AutoMovedKeysAscii(benchmark::State& state) {
    timeKeyPresses(state, "BM_AutoMovedKeysAscii", {"Offer number seven from the shop "});
}
BENCHMARK(BM_AutoMovedKeysAscii)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(keyPressesPerFigure);

// The inbox with the message pane beside it, moved through with the Down key, the window painted
// after each press: the pane shows each message's subject as a wrapping title and its whole From
// line. Subjects and sender names of emoji and flags against the same page with ASCII ones.
constexpr int paneMessages = 50;

struct PaneData {
    std::shared_ptr<InMemoryStorageClient> storage = std::make_shared<InMemoryStorageClient>();
    std::unique_ptr<AppEnvironment> env;
    std::vector<UUID> accountIDs;
};

PaneData makePaneData(const std::vector<std::string>& units) {
    PaneData made;
    Account account = makeAccount(0);
    made.storage->insertAccount(account);
    made.accountIDs.push_back(account.id);
    const Date now = Date::now();
    std::vector<Message> messages;
    // One more than the moves, so that every timed press lands on a message of its own.
    for (int m = 0; m <= paneMessages; ++m) {
        const std::string& unit = units[static_cast<size_t>(m) % units.size()];
        Message message;
        message.id = MessageID{ProviderKind::gmail, "p-" + std::to_string(m)};
        message.accountID = account.id;
        message.from = EmailAddress::make("sender" + std::to_string(m) + "@shop.example", longSubject(unit, m + 1000));
        message.to = {EmailAddress::make(account.emailAddress)};
        message.subject = longSubject(unit, m);
        message.bodyText = "Body text of message " + std::to_string(m);
        message.receivedAt = now - m;
        messages.push_back(message);
    }
    auto provider = std::make_shared<InMemoryMailProvider>(account);
    provider->seedInbox(messages);
    made.env = std::make_unique<AppEnvironment>(std::make_shared<LocalBackend>(
        made.storage, LocalBackend::ProviderMap{{account.id, provider}}, nullptr, nullptr, 120));
    waitFor(made.env->reload());
    return made;
}

void timePaneMoves(benchmark::State& state, const char* name, const std::vector<std::string>& units) {
    PaneData data = makePaneData(units);
    InboxViewModel viewModel(data.env->inboxSource(), data.accountIDs);
    InboxView page(&viewModel, data.env.get(), [] { return QFuture<void>(); });
    page.resize(1000, 700);
    PaintWatch watch(page.list(), paneMessages + 1);
    page.show();
    waitForPaint(watch);
    QListView* list = page.list();
    list->setFocus();
    auto pressDown = [&] {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Down, Qt::NoModifier);
        QCoreApplication::sendEvent(list, &release);
        QCoreApplication::processEvents();
        page.repaint();
    };
    // Untimed: the first press selects the first message and opens the pane on it.
    timePresses(state, name, pressDown);
}

void BM_InboxPaneMovesEmoji(benchmark::State& state) {
    timePaneMoves(state, "BM_InboxPaneMovesEmoji",
                  {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8E\x89\xF0\x9F\x98\x80",
                   // flags: pairs of regional indicators
                   "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"
                   "\xF0\x9F\x87\xAF\xF0\x9F\x87\xB5\xF0\x9F\x87\xA7\xF0\x9F\x87\xB7"});
}
BENCHMARK(BM_InboxPaneMovesEmoji)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(paneMessages);

void BM_InboxPaneMovesAscii(benchmark::State& state) {
    timePaneMoves(state, "BM_InboxPaneMovesAscii", {"Offer number seven from the shop "});
}
BENCHMARK(BM_InboxPaneMovesAscii)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(paneMessages);

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
    qh::setUpProcess();  // as the application's main does
    // Offscreen unless a platform is named: the pages paint the same without a display.
    std::vector<char*> qtArgs(argv, argv + argc);
    char platformFlag[] = "-platform";
    char offscreen[] = "offscreen";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qtArgs.push_back(platformFlag);
        qtArgs.push_back(offscreen);
    }
    int qtArgc = static_cast<int>(qtArgs.size());
    QApplication application(qtArgc, qtArgs.data());
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    qh::bench::SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    auto printRatio = [](const char* label, const char* page, const char* plain) {
        const double pageMs = qh::medianMilliseconds(page);
        const double plainMs = qh::medianMilliseconds(plain);
        if (pageMs > 0 && plainMs > 0) std::printf("%s: %.2f\n", label, pageMs / plainMs);
    };
    printRatio("auto-moved page vs plain list time ratio", "BM_AutoMovedPage", "BM_PlainAutoMovedList");
    printRatio("inbox page vs plain list time ratio", "BM_InboxPage", "BM_PlainInboxList");
    printRatio("inbox page vs plain list loading the same rows time ratio", "BM_InboxPage", "BM_PlainInboxLoad");
    printRatio("Auto-moved page of 1000 entries with 650-character emoji and right-to-left subjects, selection moved and repainted, vs the same with ASCII subjects time ratio",
               "BM_AutoMovedKeysLongScripts", "BM_AutoMovedKeysAscii");
    printRatio("inbox selection moved through 50 messages with 650-character emoji and flag subjects and names vs the same with ASCII subjects time ratio",
               "BM_InboxPaneMovesEmoji", "BM_InboxPaneMovesAscii");
    return 0;
}
