#pragma once

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QAbstractItemView>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Account.h"
#include "Core/Message.h"
#include "Core/Rule.h"
#include "Engine/FaultyStorageClient.h"
#include "Features/State/AppEnvironment.h"
#include "Features/State/FakeBackend.h"
#include "Features/State/StateTestSupport.h"

namespace qh::test {

// An environment over a controllable backend, with its accounts loaded.
struct TriageFixture {
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::unique_ptr<AppEnvironment> env;
    std::vector<Account> accounts;

    explicit TriageFixture(int accountCount = 1);
    ~TriageFixture();
    const UUID& account(size_t index = 0) const { return accounts.at(index).id; }
};

// A page and what it stands on, torn down page first; `view` is its list or table where a test
// needs it.
struct Page {
    std::unique_ptr<TriageFixture> fixture = std::make_unique<TriageFixture>();
    std::shared_ptr<FaultyStorageClient> storage = std::make_shared<FaultyStorageClient>();
    std::unique_ptr<QObject> viewModel;
    std::unique_ptr<QWidget> widget;
    QAbstractItemView* view = nullptr;
};

Message makeMessage(const std::string& id, const UUID& accountID, const std::string& subject = "Subject",
                    const std::string& body = "",
                    std::optional<std::string> senderName = std::string("Sender"),
                    const std::string& senderAddress = "sender@example.com", double secondsAgo = 60,
                    std::vector<std::string> recipients = {"me@example.com"});

Rule makeRule(const UUID& accountID, std::vector<RuleClause> clauses,
              RuleDestination destination = RuleDestination::spam(), Combinator combinator = Combinator::any);

// The texts of the labels and read-only text views a person would see inside the widget, in the
// order they were made.
QStringList visibleTexts(const QWidget* widget);
bool showsText(const QWidget* widget, const QString& text);
// The visible button with this text, or none.
QAbstractButton* visibleButton(const QWidget* widget, const QString& text);

// The pixels of `focused` that stand out from the same pixel of `unfocused` by at least the contrast
// a mark needs to be seen: how much of a focus mark a person can see.
int visibleMarkPixels(const QImage& focused, const QImage& unfocused);

}  // namespace qh::test
