#include "App/Triage/TaggingPopover.h"

#include <QCheckBox>
#include <QStyle>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStyleOptionButton>
#include <QVBoxLayout>

#include <algorithm>

#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/ElidedComboBox.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ScreenFit.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/TriageText.h"
#include "App/Triage/TriageWidgets.h"
#include "Core/Text.h"
#include "Features/State/Async.h"
#include "Features/State/TaggingPopoverViewModel.h"

namespace qh {
namespace {

using Granularity = TaggingPopoverViewModel::Granularity;
using Mode = TaggingPopoverViewModel::Mode;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Button texts read "&" as a mnemonic marker; data must show as typed.
QString literalButtonText(const QString& text) {
    QString escaped = text;
    return escaped.replace(u'&', QStringLiteral("&&"));
}

QWidget* indented(QWidget* child, QWidget* parent, int leading) {
    auto* box = new QWidget(parent);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(leading, 0, 0, 0);
    layout->addWidget(child);
    return box;
}

// The sender's line can be as long as a sender likes: it wraps to the width the sheet gives it and
// is cut with "…" after a few lines, so no sender widens the sheet past the screen. A click on it
// toggles the check box, as the check box's own text would.
class SenderLabel : public LinesLabel {
  public:
    static constexpr int maxLines = 4;

    SenderLabel(QCheckBox* toggle, QWidget* parent) : LinesLabel(maxLines, parent), toggle_(toggle) {}

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
            toggle_->click();
    }

  private:
    QCheckBox* toggle_;
};

// A check box whose text is cut in its middle, where it would not fit, rather than widening what
// holds it: the recipient's address keeps its start and its domain.
class ElidedCheckBox : public QCheckBox {
  public:
    ElidedCheckBox(const QString& text, QWidget* parent) : QCheckBox(parent), fullText_(text) {
        setAccessibleName(text);
        setText(literalButtonText(text));
    }

    QSize sizeHint() const override {
        const int whole = fontMetrics().horizontalAdvance(fullText_.left(wholeLength));
        return {chrome() + std::min(whole, fontMetrics().averageCharWidth() * wholeLength),
                QCheckBox::sizeHint().height()};
    }
    QSize minimumSizeHint() const override {
        return {chrome() + fontMetrics().averageCharWidth() * 8, QCheckBox::minimumSizeHint().height()};
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QCheckBox::resizeEvent(event);
        const int room = std::max(0, event->size().width() - chrome());
        setText(literalButtonText(fontMetrics().elidedText(fullText_, Qt::ElideMiddle, room)));
    }

  private:
    // What the box asks room for at most: about the characters of a line of a sheet.
    static constexpr int wholeLength = 60;

    // The width of everything but the text: the box and the space beside it.
    int chrome() const {
        QStyleOptionButton option;
        option.initFrom(this);
        return style()->pixelMetric(QStyle::PM_IndicatorWidth, &option, this) +
               style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, &option, this) + 4;
    }

    QString fullText_;
};

// The rows above the footer: as tall as their lines where the screen has room for them, else
// scrolling within what it leaves, so that the buttons stay in view whatever the font and the texts.
class RowsArea : public triage::FittingScrollArea {
  public:
    explicit RowsArea(QWidget* parent) : triage::FittingScrollArea(parent) {
        setFocusPolicy(Qt::NoFocus);  // its rows take the focus
        viewport()->setAutoFillBackground(false);
        auto* rows = new QWidget(this);
        setWidget(rows);
        rows->setAutoFillBackground(false);  // setWidget turned it on; the sheet paints the background
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Never less than the rows' least height: the area shows them all where it has the room.
        const int content = std::max(widget()->heightForWidth(width - 2 * frameWidth()), widget()->minimumSizeHint().height());
        return std::min(maximumHeight(), content + 2 * frameWidth());
    }
};

}  // namespace

TaggingPopover::TaggingPopover(std::shared_ptr<TaggingPopoverViewModel> viewModel, Callback onClose,
                               Callback onCommitted, QWidget* parent)
    : QDialog(parent),
      viewModel_(std::move(viewModel)),
      onClose_(std::move(onClose)),
      onCommitted_(std::move(onCommitted)) {
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    // At least 480 by 360, and never less than the rows shown need.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    layout->setSpacing(12);
    // The rows keep together, centred in the height the minimum size leaves over.
    layout->addStretch(1);
    rows_ = new RowsArea(this);
    auto* rows = new QVBoxLayout(rows_->widget());
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(layout->spacing());
    rows->setAlignment(Qt::AlignTop);  // the rows keep together where the area is taller
    buildDestination(rows);
    buildClauses(rows);
    layout->addWidget(rows_);
    keepFocusInView(rows_);
    buildFooter(layout);
    layout->addStretch(1);
    bindViewModel();
    showFolders();
    showDestination();
    showClauses();
    showCommitState();
    resize(minimumSize());
}

void TaggingPopover::fitContent() {
    // A changed text has only marked the nested rows as stale: measure them anew first, the lines
    // of the wrapped texts included. The rows are measured whole, before they are held to the screen.
    rows_->setMaximumHeight(QWIDGETSIZE_MAX);
    rows_->widget()->layout()->invalidate();
    rows_->widget()->layout()->activate();
    rows_->updateGeometry();  // the sheet's layout keeps what the rows measured before
    layout()->invalidate();
    layout()->activate();
    const QSize least(480, 360);
    // The sender and the error take as many lines as the width leaves them.
    const auto heightAt = [&](int width) { return std::max(least.height(), layout()->totalHeightForWidth(width)); };
    int width = std::max({this->width(), least.width(), layout()->minimumSize().width()});
    int height = heightAt(width);
    // How tall the lines make the sheet depends on the font the desktop gives. Taller than the screen,
    // the sheet grows as wide as it needs to fit, within the screen; where no width is enough, the
    // rows scroll in the height the screen leaves them.
    const QRect area = windowClientArea(this);
    if (!area.isEmpty() && height > area.height()) {
        if (area.width() > width) {
            int narrow = width;
            int wide = area.width();
            while (narrow + 1 < wide) {
                const int middle = narrow + (wide - narrow) / 2;
                (heightAt(middle) > area.height() ? narrow : wide) = middle;
            }
            width = wide;
            height = heightAt(width);
        }
        if (height > area.height()) {
            const int shown = rows_->heightForWidth(width) - (height - area.height());
            rows_->setMaximumHeight(std::max(shown, fontMetrics().lineSpacing() * 2));
            rows_->updateGeometry();
            layout()->invalidate();
            layout()->activate();
            height = std::max(heightAt(width), std::min(height, area.height()));
        }
    }
    // The area fits its rows to itself only when it is resized: rows shown or hidden leave them at
    // their old height.
    QEvent refit(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(rows_, &refit);
    const QSize needed(width, height);
    setMinimumSize(needed);
    if (this->width() < needed.width() || this->height() < needed.height()) resize(size().expandedTo(needed));
    keepWindowOnScreen(this);  // grown by rows shown after it opened
}

void TaggingPopover::buildDestination(QVBoxLayout* layout) {
    auto* section = new QVBoxLayout;
    section->setSpacing(8);
    QLabel* heading = triage::plainLabel(tr("Move to"), this);
    heading->setFont(headlineFont(font()));
    section->addWidget(heading);

    if (viewModel_->mode() == Mode::folderUnlocked) {
        destinationPicker_ = new ElidedComboBox(this);
        destinationPicker_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        destinationPicker_->setAccessibleName(tr("Move to"));
        section->addWidget(destinationPicker_);
        connect(destinationPicker_, &QComboBox::activated, this, [this](int index) {
            viewModel_->setDestination(
                triage::destinationForTag(destinationPicker_->itemData(index).toString().toStdString()));
        });

        newFolderRow_ = new QWidget(this);
        auto* row = new QHBoxLayout(newFolderRow_);
        row->setContentsMargins(4, 0, 0, 0);
        newFolderField_ = new QLineEdit(newFolderRow_);
        keepOutlineVisible(newFolderField_);
        newFolderField_->setPlaceholderText(tr("New folder name"));
        newFolderField_->setAccessibleName(tr("New folder name"));
        row->addWidget(newFolderField_);
        createButton_ = new QPushButton(tr("Create"), newFolderRow_);
        createButton_->setAutoDefault(false);
        row->addWidget(createButton_);
        section->addWidget(newFolderRow_);
        connect(newFolderField_, &QLineEdit::textEdited, this,
                [this](const QString& text) { viewModel_->setPendingNewFolderName(text.toStdString()); });
        connect(createButton_, &QPushButton::clicked, this, &TaggingPopover::createFolder);
    } else {
        const bool spam = viewModel_->mode() == Mode::spamLocked;
        auto* row = new QHBoxLayout;
        row->setContentsMargins(4, 0, 0, 0);
        row->setSpacing(6);
        auto* icon = new QLabel(this);
        const int side = QFontMetrics(textFont(font(), TextSize::caption2)).height();
        icon->setPixmap(symbolIcon(spam ? "trash.fill" : "eye.slash.fill").pixmap(side, side));
        row->addWidget(icon);
        row->addWidget(triage::plainLabel(spam ? tr("Spam") : tr("Hide (don't touch on the server)"), this));
        row->addStretch();
        section->addLayout(row);
    }
    section->addWidget(triage::divider(this));
    layout->addLayout(section);
}

void TaggingPopover::buildClauses(QVBoxLayout* layout) {
    const Message& message = viewModel_->message();
    static const char* titles[] = {"Build the spam rule", "Build the rule", "Build the hide rule"};
    const int modeIndex = viewModel_->mode() == Mode::spamLocked       ? 0
                          : viewModel_->mode() == Mode::folderUnlocked ? 1
                                                                       : 2;
    QLabel* title = triage::plainLabel(tr(titles[modeIndex]), this);
    title->setFont(headlineFont(font()));
    layout->addWidget(title);

    // The sender's label highlights what the chosen granularity matches, so it is rich text
    // built from escaped mail data.
    auto* fromRow = new QHBoxLayout;
    // Spaced like a check box's own text, so the sender lines up with the rows below.
    fromRow->setSpacing(style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing));
    fromToggle_ = new QCheckBox(this);
    keepOutlineVisible(fromToggle_);
    fromLabel_ = new SenderLabel(fromToggle_, this);
    fromRow->addWidget(fromToggle_);
    fromRow->addWidget(fromLabel_, 1);
    layout->addLayout(fromRow);
    connect(fromToggle_, &QCheckBox::toggled, this, [this](bool on) { viewModel_->setUseFrom(on); });

    fromPicker_ = new triage::SegmentedPicker(tr("Match"), this);
    std::vector<triage::SegmentedPicker::Segment> senderSegments;
    if (message.from.displayName) senderSegments.push_back({tr("name"), static_cast<int>(Granularity::name)});
    senderSegments.push_back({tr("address"), static_cast<int>(Granularity::exact)});
    senderSegments.push_back({tr("domain"), static_cast<int>(Granularity::domain)});
    fromPicker_->setSegments(senderSegments);
    layout->addWidget(indented(fromPicker_, this, 24));
    connect(fromPicker_, &triage::SegmentedPicker::valueChanged, this,
            [this](int value) { viewModel_->setFromGranularity(static_cast<Granularity>(value)); });

    if (!message.to.empty()) {
        toToggle_ = new ElidedCheckBox(tr("To: %1").arg(shownText(message.to.front().address)), this);
        keepOutlineVisible(toToggle_);
        layout->addWidget(toToggle_);
        connect(toToggle_, &QCheckBox::toggled, this, [this](bool on) { viewModel_->setUseTo(on); });
        toPicker_ = new triage::SegmentedPicker(tr("Match"), this);
        toPicker_->setSegments({{tr("address"), static_cast<int>(Granularity::exact)},
                                {tr("domain"), static_cast<int>(Granularity::domain)}});
        layout->addWidget(indented(toPicker_, this, 24));
        connect(toPicker_, &triage::SegmentedPicker::valueChanged, this,
                [this](int value) { viewModel_->setToGranularity(static_cast<Granularity>(value)); });
    }

    auto addPhrase = [&](const QString& toggleText, const QString& placeholder, QCheckBox*& toggle,
                         QLineEdit*& field) {
        toggle = new QCheckBox(toggleText, this);
        keepOutlineVisible(toggle);
        layout->addWidget(toggle);
        field = new QLineEdit(this);
        keepOutlineVisible(field);
        field->setPlaceholderText(placeholder);
        field->setAccessibleName(placeholder);
        layout->addWidget(indented(field, this, 24));
    };
    addPhrase(tr("Subject contains:"), tr("Subject phrase"), subjectToggle_, subjectField_);
    addPhrase(tr("Body contains:"), tr("Body phrase"), bodyToggle_, bodyField_);
    connect(subjectToggle_, &QCheckBox::toggled, this, [this](bool on) { viewModel_->setUseSubject(on); });
    connect(bodyToggle_, &QCheckBox::toggled, this, [this](bool on) { viewModel_->setUseBody(on); });
    connect(subjectField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { viewModel_->setSubjectText(text.toStdString()); });
    connect(bodyField_, &QLineEdit::textEdited, this,
            [this](const QString& text) { viewModel_->setBodyPhrase(text.toStdString()); });

    combinatorPicker_ = new triage::SegmentedPicker(tr("Match"), this);
    combinatorPicker_->setSegments(
        {{tr("any"), static_cast<int>(Combinator::any)}, {tr("all"), static_cast<int>(Combinator::all)}});
    layout->addWidget(combinatorPicker_);
    connect(combinatorPicker_, &triage::SegmentedPicker::valueChanged, this,
            [this](int value) { viewModel_->setCombinator(static_cast<Combinator>(value)); });
}

void TaggingPopover::buildFooter(QVBoxLayout* layout) {
    progress_ = new QProgressBar(this);
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(2);
    layout->addWidget(progress_);
    divider_ = triage::divider(this);
    layout->addWidget(divider_);

    auto* footer = new QVBoxLayout;
    footer->setSpacing(8);
    QColor band = statusRed();
    band.setAlphaF(0.1);
    errorRow_ = new triage::RoundedPanel(band, this);
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(8, 8, 8, 8);
    errorLayout->setSpacing(6);
    auto* errorIcon = new QLabel(errorRow_);
    const QFont callout = textFont(font(), TextSize::callout);
    const int side = QFontMetrics(callout).height();
    errorIcon->setPixmap(symbolPixmap("exclamationmark.triangle.fill", side, statusRed()));
    errorLayout->addWidget(errorIcon);
    // Wrapped inside a word too: an error without spaces stays within the sheet.
    errorText_ = new LinesLabel(2, errorRow_);
    errorText_->setFont(callout);
    setTextColor(errorText_, statusRed());
    errorLayout->addWidget(errorText_, 1);
    footer->addWidget(errorRow_);

    auto* buttons = new QHBoxLayout;
    preview_ = triage::plainLabel({}, this);
    preview_->setFont(callout);
    setSecondaryStyle(preview_);
    buttons->addWidget(preview_);
    buttons->addStretch();
    cancel_ = new QPushButton(tr("Cancel"), this);
    commit_ = new QPushButton(tr("Move + remember"), this);
    // Return must not commit: no button is a default button.
    for (QPushButton* button : {cancel_, commit_}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setProminentStyle(commit_);
    buttons->addWidget(cancel_);
    buttons->addWidget(commit_);
    footer->addLayout(buttons);
    layout->addLayout(footer);

    auto* cancelShortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this);
    connect(cancelShortcut, &QShortcut::activated, cancel_, &QPushButton::click);
    connect(cancel_, &QPushButton::clicked, this, [this] { onClose_(); });
    connect(commit_, &QPushButton::clicked, this, &TaggingPopover::commit);
}

void TaggingPopover::bindViewModel() {
    TaggingPopoverViewModel* vm = viewModel_.get();
    for (auto signal :
         {&TaggingPopoverViewModel::useFromChanged, &TaggingPopoverViewModel::useToChanged,
          &TaggingPopoverViewModel::useSubjectChanged, &TaggingPopoverViewModel::useBodyChanged,
          &TaggingPopoverViewModel::fromGranularityChanged, &TaggingPopoverViewModel::toGranularityChanged,
          &TaggingPopoverViewModel::subjectTextChanged, &TaggingPopoverViewModel::bodyPhraseChanged,
          &TaggingPopoverViewModel::combinatorChanged, &TaggingPopoverViewModel::destinationChanged}) {
        connect(vm, signal, this, [this] {
            showClauses();
            showDestination();
            showCommitState();
            refreshPreviewIfChanged();
        });
    }
    connect(vm, &TaggingPopoverViewModel::availableFoldersChanged, this, &TaggingPopover::showFolders);
    connect(vm, &TaggingPopoverViewModel::pendingNewFolderNameChanged, this,
            &TaggingPopover::showDestination);
    connect(vm, &TaggingPopoverViewModel::previewCountChanged, this, &TaggingPopover::showCommitState);
    connect(vm, &TaggingPopoverViewModel::isCommittingChanged, this, &TaggingPopover::showCommitState);
    connect(vm, &TaggingPopoverViewModel::commitErrorChanged, this, &TaggingPopover::showCommitState);
}

void TaggingPopover::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // The wrapped texts take more lines, or fewer, at another width: once the layout has settled,
    // the sheet asks for what they need.
    if (event->size().width() == event->oldSize().width() || fitQueued_) return;
    fitQueued_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            fitQueued_ = false;
            fitContent();
        },
        Qt::QueuedConnection);
}

void TaggingPopover::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (previewed_) return;
    previewed_ = true;
    lastPreviewKey_ = triage::previewKey(*viewModel_);
    viewModel_->refreshPreview();
    viewModel_->loadFolders();
}

void TaggingPopover::refreshPreviewIfChanged() {
    const std::string key = triage::previewKey(*viewModel_);
    if (key == lastPreviewKey_) return;
    lastPreviewKey_ = key;
    // The view model shows only the newest preview's answer.
    if (previewed_) viewModel_->refreshPreview();
}

void TaggingPopover::showFolders() {
    if (!destinationPicker_) return;
    destinationPicker_->clear();
    destinationPicker_->addItem(tr("Spam"),
                                QString::fromStdString(triage::destinationTag(RuleDestination::spam())));
    destinationPicker_->addItem(tr("Hide (don't touch on the server)"),
                                QString::fromStdString(triage::destinationTag(RuleDestination::hide())));
    for (const std::string& folder : viewModel_->availableFolders())
        destinationPicker_->addItem(shownText(folder), qtext(folder));  // shown bounded, chosen whole
    destinationPicker_->addItem(tr("+ Create new folder\u2026"),
                                QString::fromStdString(triage::destinationTag(RuleDestination::folder(""))));
    showDestination();
}

void TaggingPopover::showDestination() {
    if (!destinationPicker_) return;
    const RuleDestination& destination = viewModel_->destination();
    destinationPicker_->setCurrentIndex(
        destinationPicker_->findData(qtext(triage::destinationTag(destination))));
    newFolderRow_->setVisible(destination.kind == RuleDestination::Kind::folder && destination.name.empty());
    const QString pending = qtext(viewModel_->pendingNewFolderName());
    if (newFolderField_->text() != pending) newFolderField_->setText(pending);
    createButton_->setEnabled(
        !trimmed(viewModel_->pendingNewFolderName(), TrimSet::whiteSpaceAndLineBreaks).empty());
    fitContent();
}

void TaggingPopover::showClauses() {
    const triage::HighlightedText label =
        triage::fromLabel(viewModel_->message(), viewModel_->useFrom(), viewModel_->fromGranularity());
    // The accent as text on the sheet: a shade of it that reads there, light or dark.
    const QColor highlight = palette().color(QPalette::Highlight);
    const QColor accent = readableTextColor(highlight, {palette().color(QPalette::Window)});
    // The name is cut on its own: the address after it, and what the rule matches, always show.
    fromLabel_->setText(label.text.left(label.keptStart), label.text.mid(label.keptStart),
                        {label.highlightStart, label.highlightLength, accent});
    fromToggle_->setAccessibleName(label.text);

    fromToggle_->setChecked(viewModel_->useFrom());
    fromPicker_->parentWidget()->setVisible(viewModel_->useFrom());
    fromPicker_->setValue(static_cast<int>(viewModel_->fromGranularity()));
    if (toToggle_) {
        toToggle_->setChecked(viewModel_->useTo());
        toPicker_->parentWidget()->setVisible(viewModel_->useTo());
        toPicker_->setValue(static_cast<int>(viewModel_->toGranularity()));
    }
    subjectToggle_->setChecked(viewModel_->useSubject());
    subjectField_->parentWidget()->setVisible(viewModel_->useSubject());
    showInField(subjectField_, viewModel_->subjectText());
    bodyToggle_->setChecked(viewModel_->useBody());
    bodyField_->parentWidget()->setVisible(viewModel_->useBody());
    showInField(bodyField_, viewModel_->bodyPhrase());
    combinatorPicker_->setValue(static_cast<int>(viewModel_->combinator()));
    fitContent();
}

void TaggingPopover::showCommitState() {
    const bool committing = viewModel_->isCommitting();
    progress_->setVisible(committing);
    divider_->setVisible(!committing);
    const auto& error = viewModel_->commitError();
    errorText_->setText(error ? shownErrorText(*error) : QString());
    errorRow_->setVisible(error.has_value());
    preview_->setText(triage::previewLine(viewModel_->previewCount()));
    commit_->setEnabled(!committing && viewModel_->buildRule().has_value());
    fitContent();
}

bool TaggingPopover::showsError() const {
    return !errorRow_->isHidden();
}
bool TaggingPopover::showsProgress() const {
    return !progress_->isHidden();
}

void TaggingPopover::reject() {
    if (onClose_) onClose_();
}

// Not bound to the dialog: a creation that ends after the dialog closed still offers the folder.
void TaggingPopover::createFolder() {
    const std::string name(trimmed(viewModel_->pendingNewFolderName(), TrimSet::whiteSpaceAndLineBreaks));
    if (name.empty()) return;
    std::shared_ptr<TaggingPopoverViewModel> viewModel = viewModel_;
    whenDone(QCoreApplication::instance(), viewModel->createFolder(name),
             [viewModel](const Outcome<std::string>& created) {
                 if (!created.failed()) viewModel->setPendingNewFolderName("");
             });
}

// Runs to its end even when the dialog was cancelled meanwhile: a stored rule is still reported.
void TaggingPopover::commit() {
    std::shared_ptr<TaggingPopoverViewModel> viewModel = viewModel_;
    whenDone(QCoreApplication::instance(), viewModel->commit(),
             [viewModel, onCommitted = onCommitted_](const Outcome<void>& committed) {
                 if (!committed.failed() && onCommitted) onCommitted();
             });
}

}  // namespace qh
