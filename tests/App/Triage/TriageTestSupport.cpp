/*
 * Builds what the triage widget tests share: a fixture that gives a fake backend a chosen number
 * of accounts and loads them into an app environment, makers of messages and rules with plain
 * defaults, and queries over the children a widget shows. The fixture's constructor gives the
 * backend its accounts before the environment exists and waits for the reload, and its destructor
 * waits for shutdown, so a test starts with loaded accounts and ends with nothing running.
 * visibleTexts reads each kind of text-bearing child in its own way, and showsText builds on it.
 * visibleMarkPixels compares two renders pixel by pixel.
 */
#include "TriageTestSupport.h"

#include <QPlainTextEdit>
#include <QTextEdit>

#include "App/Triage/BodyView.h"
#include "App/Triage/TriageWidgets.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/TextStyle.h"

namespace qh::test {

TriageFixture::TriageFixture(int accountCount) {
    for (int i = 0; i < accountCount; ++i) {
        Account account;
        account.id = UUID::random();
        account.emailAddress = "user" + std::to_string(i) + "@example.com";
        account.displayName = "User " + std::to_string(i);
        accounts.push_back(account);
    }
    // The backend must hold the accounts before the environment is made, so the reload below finds
    // them.
    backend->setAccounts(accounts);
    env = std::make_unique<AppEnvironment>(backend);
    // Blocks until the reload ends, so a test never sees a half-loaded account list.
    awaitSuccess(env->reload());
}

// Waits for shutdown so no work of the environment outlives the fixture's members.
TriageFixture::~TriageFixture() {
    await(env->shutdown());
}

// Ids are always of the Gmail kind. receivedAt is now minus secondsAgo, so the default 60 dates
// the message one minute back. Each recipient becomes a bare address in `to`.
Message makeMessage(const std::string& id, const UUID& accountID, const std::string& subject,
                    const std::string& body, std::optional<std::string> senderName,
                    const std::string& senderAddress, double secondsAgo,
                    std::vector<std::string> recipients) {
    Message message;
    message.id = MessageID{ProviderKind::gmail, id};
    message.accountID = accountID;
    message.from = EmailAddress::make(senderAddress, std::move(senderName));
    for (const std::string& recipient : recipients) message.to.push_back(EmailAddress::make(recipient));
    message.subject = subject;
    message.bodyText = body;
    message.receivedAt = Date::now() - secondsAgo;
    return message;
}

Rule makeRule(const UUID& accountID, std::vector<RuleClause> clauses, RuleDestination destination,
              Combinator combinator) {
    // A fresh random id and the current time every call, so two rules made from the same clauses
    // still differ.
    return Rule::make(UUID::random(), accountID, combinator, std::move(clauses), Date::now(), std::nullopt,
                      std::move(destination), 0);
}

QStringList visibleTexts(const QWidget* widget) {
    QStringList texts;
    // findChildren searches the whole subtree, and isVisibleTo judges visibility relative to
    // `widget`, so the widget itself need not be on screen.
    for (const QWidget* child : widget->findChildren<QWidget*>()) {
        if (!child->isVisibleTo(widget)) continue;
        QString text;
        // LinesLabel is tried before QLabel so that, where a child would match both, its fullText
        // is taken rather than the label text. Text edits count only when read-only, so fields a
        // person types into are left out.
        if (const auto* lines = qobject_cast<const LinesLabel*>(child))
            text = lines->fullText();  // broken into lines as it shows
        else if (const auto* label = qobject_cast<const QLabel*>(child))
            text = label->text();
        else if (const auto* view = qobject_cast<const QTextEdit*>(child); view && view->isReadOnly())
            text = view->toPlainText();  // text that wraps anywhere
        else if (const auto* body = qobject_cast<const triage::BodyView*>(child))
            text = body->text();  // a body, laid out as it scrolls
        else if (const auto* plain = qobject_cast<const QPlainTextEdit*>(child); plain && plain->isReadOnly())
            text = plain->toPlainText();
        // Empty texts are dropped, so an empty label adds no entry.
        if (!text.isEmpty()) texts << text;
    }
    return texts;
}

bool showsText(const QWidget* widget, const QString& text) {
    // Matches a whole text exactly; a text that only contains `text` does not count.
    return visibleTexts(widget).contains(text);
}

QAbstractButton* visibleButton(const QWidget* widget, const QString& text) {
    // Returns the first match in findChildren order; the text must be equal, so a label with an
    // ampersand mnemonic would not match its bare form.
    for (QAbstractButton* button : widget->findChildren<QAbstractButton*>())
        if (button->isVisibleTo(widget) && button->text() == text) return button;
    return nullptr;
}

int visibleMarkPixels(const QImage& focused, const QImage& unfocused) {
    // Images of different sizes count every pixel of `focused`, so a change of size reads as a
    // full, visible mark.
    if (focused.size() != unfocused.size()) return focused.width() * focused.height();
    int count = 0;
    for (int y = 0; y < focused.height(); ++y)
        for (int x = 0; x < focused.width(); ++x)
            if (contrastRatio(focused.pixelColor(x, y), unfocused.pixelColor(x, y)) >= minimumSymbolContrast) ++count;
    return count;
}

}  // namespace qh::test
