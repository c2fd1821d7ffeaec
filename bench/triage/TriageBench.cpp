// The inbox and auto-moved pages filled with the most rows their view models hold, against a
// plain list of the same rows: a list model reading rows already in memory, with the inbox's row
// delegate and uniform row sizes, as a competent list would be written. Time from the start of
// the load to the first frame painted with every row in the list.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QAbstractListModel>
#include <QColor>
#include <QListView>
#include <QTableView>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "App/Triage/AutoMovedView.h"
#include "App/Triage/InboxView.h"
#include "Features/Local/LocalBackend.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/AutoMovedViewModel.h"
#include "Features/State/InboxViewModel.h"
#include "MailProviderInMemory/InMemoryMailProvider.h"
#include "common/SummaryReporter.h"

namespace qh {
namespace {

constexpr int inboxAccounts = 40;
constexpr int messagesPerAccount = 500;
constexpr int logAccounts = 20;
constexpr int entriesPerAccount = 1000;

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

// Notes the first paint of a list's viewport once the list holds `rows` rows.
class PaintWatch : public QObject {
  public:
    PaintWatch(QAbstractItemView* view, int rows) : view_(view), rows_(rows) {
        view->viewport()->installEventFilter(this);
    }
    bool painted() const { return painted_; }

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint && view_->model()->rowCount() == rows_) painted_ = true;
        return false;
    }

  private:
    QAbstractItemView* view_;
    int rows_;
    bool painted_ = false;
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
void timePage(benchmark::State& state, int rows,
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
    showOnce();  // untimed: a first show pays one-off set-up that neither side should be timed on
    for (auto _ : state) state.SetIterationTime(showOnce());
}

void BM_InboxPage(benchmark::State& state) {
    InboxData& data = inboxData();
    timePage<InboxViewModel, InboxView>(
        state, inboxAccounts * messagesPerAccount,
        [&] { return std::make_unique<InboxViewModel>(data.env->inboxSource(), data.accountIDs); },
        [&](InboxViewModel* vm) {
            return std::make_unique<InboxView>(vm, data.env.get(), [] { return QFuture<void>(); });
        },
        [](InboxView& page) -> QAbstractItemView* { return page.list(); });
}
BENCHMARK(BM_InboxPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

template <class Data>
void timePlainList(benchmark::State& state, Data& (*dataOf)()) {
    Data& data = dataOf();
    auto showOnce = [&] {
        QListView list;
        PlainRowModel model;
        list.setModel(&model);
        list.setItemDelegate(new InboxRowDelegate(&list));
        list.setUniformItemSizes(true);
        list.resize(1000, 700);
        PaintWatch watch(&list, static_cast<int>(data.rows.size()));
        QElapsedTimer timer;
        timer.start();
        model.setRows(&data.rows);
        list.show();
        waitForPaint(watch);
        return timer.nsecsElapsed() / 1e9;
    };
    showOnce();  // untimed: a first show pays one-off set-up that neither side should be timed on
    for (auto _ : state) state.SetIterationTime(showOnce());
}

void BM_PlainInboxList(benchmark::State& state) {
    timePlainList(state, &inboxData);
}
BENCHMARK(BM_PlainInboxList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_AutoMovedPage(benchmark::State& state) {
    LogData& data = logData();
    timePage<AutoMovedViewModel, AutoMovedView>(
        state, logAccounts * entriesPerAccount,
        [&] {
            return std::make_unique<AutoMovedViewModel>(data.accountIDs, AutoMovedViewModel::ProviderMap{},
                                                        data.storage);
        },
        [&](AutoMovedViewModel* vm) { return std::make_unique<AutoMovedView>(vm, data.env.get()); },
        [](AutoMovedView& page) -> QAbstractItemView* { return page.table(); });
}
BENCHMARK(BM_AutoMovedPage)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainAutoMovedList(benchmark::State& state) {
    timePlainList(state, &logData);
}
BENCHMARK(BM_PlainAutoMovedList)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace qh

int main(int argc, char** argv) {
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
    const auto& ms = reporter.milliseconds;
    auto ratio = [&](const char* page, const char* plain) { return ms.at(page) / ms.at(plain); };
    if (ms.count("BM_AutoMovedPage") && ms.count("BM_PlainAutoMovedList"))
        std::printf("auto-moved page vs plain list time ratio: %.2f\n",
                    ratio("BM_AutoMovedPage", "BM_PlainAutoMovedList"));
    if (ms.count("BM_InboxPage") && ms.count("BM_PlainInboxList"))
        std::printf("inbox page vs plain list time ratio: %.2f\n",
                    ratio("BM_InboxPage", "BM_PlainInboxList"));
    return 0;
}
