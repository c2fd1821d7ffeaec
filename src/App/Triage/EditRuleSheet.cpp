/*
 * Turns a stored Rule into an editable RuleDraft, lets the user change its combinator, clauses and
 * destination in a window-modal dialog, and builds a Rule from the draft again on save. The
 * constructor makes the draft from the original and builds fixed controls; showClauses rebuilds
 * every clause row from the draft, showDestination keeps the folder picker and field in step with
 * it, and showSaveState sets the Save button and error line. Every edit writes into draft_ first
 * and then calls these show methods, so the draft is the single state the widgets mirror. Folders
 * are asked for on first show, and save hands the built rule to the saver, whose answer is awaited
 * on the application object.
 */
#include "App/Triage/EditRuleSheet.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QVBoxLayout>

#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/ElidedComboBox.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ScreenFit.h"
#include "App/Widgets/ScrollingText.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/ShownText.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/TriageWidgets.h"
#include "Core/Text.h"
#include "Features/State/Async.h"

namespace qh {
namespace {

using Kind = DraftClause::Kind;
using DestinationKind = RuleDraft::DestinationKind;

QString qtext(const std::string& text) {
    return QString::fromStdString(text);
}

// Only whitespace and line breaks count as empty: a value of " \n" is blank, so it neither enables
// Save nor becomes a clause.
bool blank(const std::string& text) {
    return trimmed(text, TrimSet::whiteSpaceAndLineBreaks).empty();
}

// Address clauses split by match kind: an exact match becomes the address kind, any other match
// kind becomes the domain kind.
Kind draftKind(const RuleClause& clause) {
    switch (clause.kind()) {
        case RuleClause::Kind::from:
            return clause.addressMatch().kind == AddressMatch::Kind::exact ? Kind::fromAddress
                                                                           : Kind::fromDomain;
        case RuleClause::Kind::to:
            return clause.addressMatch().kind == AddressMatch::Kind::exact ? Kind::toAddress : Kind::toDomain;
        case RuleClause::Kind::fromNameContains:
            return Kind::fromName;
        case RuleClause::Kind::subjectContains:
            return Kind::subject;
        case RuleClause::Kind::bodyContains:
            return Kind::body;
    }
    // Reached only for a clause kind outside the listed cases.
    return Kind::fromDomain;
}

// The inverse of draftKind: the address kinds build an exact AddressMatch, the domain kinds a
// domain one, and the other kinds a phrase clause.
RuleClause clauseOf(Kind kind, std::string text) {
    switch (kind) {
        case Kind::fromAddress:
            return RuleClause::from(AddressMatch::exact(std::move(text)));
        case Kind::fromDomain:
            return RuleClause::from(AddressMatch::domain(std::move(text)));
        case Kind::fromName:
            return RuleClause::fromNameContains(std::move(text));
        case Kind::toAddress:
            return RuleClause::to(AddressMatch::exact(std::move(text)));
        case Kind::toDomain:
            return RuleClause::to(AddressMatch::domain(std::move(text)));
        case Kind::subject:
            return RuleClause::subjectContains(std::move(text));
        case Kind::body:
            return RuleClause::bodyContains(std::move(text));
    }
    // Reached only for a Kind value outside the listed cases.
    return RuleClause::subjectContains(std::move(text));
}

// The clause rows: as tall as they are where the screen has room, else scrolling, down to one row;
// the destination and the buttons below them stay in view.
class ClauseList : public QScrollArea {
  public:
    explicit ClauseList(QWidget* parent) : QScrollArea(parent) {
        setWidgetResizable(true);
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setFocusPolicy(Qt::NoFocus);  // its rows take the focus
        viewport()->setAutoFillBackground(false);
        // The rows widget carries a top-aligned QVBoxLayout; rows() casts widget()->layout() back
        // to that type, so the layout must stay a QVBoxLayout.
        auto* rows = new QWidget(this);
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        column->setAlignment(Qt::AlignTop);
        setWidget(rows);
        rows->setAutoFillBackground(false);  // setWidget turned it on; the box paints the background
    }

    QVBoxLayout* rows() const { return static_cast<QVBoxLayout*>(widget()->layout()); }

    // Unlike a scroll area's own, not held to a part of the screen.
    QSize sizeHint() const override {
        // The scroll bar's width is added up front so rows keep their width when the bar appears;
        // the height is the rows' full height, letting the sheet grow to show them all.
        const QSize content = widget()->sizeHint();
        return {content.width() + verticalScrollBar()->sizeHint().width(), content.height()};
    }
    QSize minimumSizeHint() const override {
        // The list may shrink to the first row's height, or to zero with no rows, and scroll below
        // that.
        const int firstRow = rows()->count() > 0 ? rows()->itemAt(0)->sizeHint().height() : 0;
        return {widget()->minimumSizeHint().width() + verticalScrollBar()->sizeHint().width(), firstRow};
    }
};

}  // namespace

// The texts shown in each row's kind picker; an out-of-range kind gets an empty label.
QString DraftClause::label(Kind kind) {
    switch (kind) {
        case Kind::fromAddress:
            return QStringLiteral("from address");
        case Kind::fromDomain:
            return QStringLiteral("from domain");
        case Kind::fromName:
            return QStringLiteral("from name contains");
        case Kind::toAddress:
            return QStringLiteral("to address");
        case Kind::toDomain:
            return QStringLiteral("to domain");
        case Kind::subject:
            return QStringLiteral("subject contains");
        case Kind::body:
            return QStringLiteral("body contains");
    }
    return {};
}

// Each clause gets a new random UUID: rows are found by that id later, so two clauses with equal
// kind and value stay apart.
RuleDraft RuleDraft::from(const Rule& rule) {
    RuleDraft draft;
    draft.combinator = rule.combinator;
    for (const RuleClause& clause : rule.clauses)
        draft.clauses.push_back(
            DraftClause{UUID::random(), draftKind(clause),
                        clause.isAddressClause() ? clause.addressMatch().value : clause.phrase()});
    switch (rule.destination.kind) {
        case RuleDestination::Kind::spam:
            draft.destinationKind = DestinationKind::spam;
            break;
        case RuleDestination::Kind::hide:
            draft.destinationKind = DestinationKind::hide;
            break;
        case RuleDestination::Kind::folder:
            draft.destinationKind = DestinationKind::folder;
            draft.folderName = rule.destination.name;
            break;
    }
    return draft;
}

// True when at least one clause has a non-blank value and, for a folder destination, the name is
// non-blank. Example: clauses "" and " x " with spam gives true; a folder named " " gives false.
bool RuleDraft::canSave() const {
    const bool someClause =
        std::any_of(clauses.begin(), clauses.end(), [](const DraftClause& d) { return !blank(d.value); });
    if (!someClause) return false;
    return destinationKind != DestinationKind::folder || !blank(folderName);
}

std::vector<RuleClause> RuleDraft::builtClauses() const {
    std::vector<RuleClause> built;
    for (const DraftClause& draft : clauses)
        if (!blank(draft.value))
            built.push_back(
                clauseOf(draft.kind, std::string(trimmed(draft.value, TrimSet::whiteSpaceAndLineBreaks))));
    return built;
}

// Only the folder destination carries a name, trimmed as clause values are.
RuleDestination RuleDraft::buildDestination() const {
    switch (destinationKind) {
        case DestinationKind::spam:
            return RuleDestination::spam();
        case DestinationKind::folder:
            return RuleDestination::folder(std::string(trimmed(folderName, TrimSet::whiteSpaceAndLineBreaks)));
        case DestinationKind::hide:
            return RuleDestination::hide();
    }
    return RuleDestination::spam();
}

// draft_ is made from original_ after original_ has been moved into place, so original_ must be
// declared before draft_ in the class, since members initialize in declaration order.
EditRuleSheet::EditRuleSheet(Rule original, FolderProvider folderProvider, Saver saver,
                             std::function<void()> onSaved, QWidget* parent)
    : QDialog(parent),
      original_(std::move(original)),
      folderProvider_(std::move(folderProvider)),
      saver_(std::move(saver)),
      onSaved_(std::move(onSaved)),
      draft_(RuleDraft::from(original_)) {
    setWindowTitle(tr("Edit Rule"));
    setWindowModality(Qt::WindowModal);
    setMinimumWidth(540);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(20, 20, 20, 20);
    root->setSpacing(16);

    QLabel* title = triage::plainLabel(tr("Edit Rule"), this);
    title->setFont(textFont(font(), TextSize::title2, true));
    root->addWidget(title);

    auto* combinatorRow = new QHBoxLayout;
    combinatorRow->setSpacing(8);
    QLabel* match = triage::plainLabel(tr("Match"), this);
    match->setFont(headlineFont(font()));
    combinatorRow->addWidget(match);
    // Segment values are the Combinator enum's values cast to int; the valueChanged handler casts
    // them back, so the two must stay in step.
    combinatorPicker_ = new triage::SegmentedPicker({}, this);
    combinatorPicker_->setSegments(
        {{tr("ALL"), static_cast<int>(Combinator::all)}, {tr("ANY"), static_cast<int>(Combinator::any)}});
    combinatorPicker_->setMinimumWidth(140);  // wider where the style's segments need it
    combinatorPicker_->setValue(static_cast<int>(draft_.combinator));
    combinatorPicker_->setAccessibleName(tr("Match"));
    combinatorRow->addWidget(combinatorPicker_);
    QLabel* ofThese = triage::plainLabel(tr("of these clauses:"), this);
    setSecondaryStyle(ofThese);
    combinatorRow->addWidget(ofThese);
    combinatorRow->addStretch();
    root->addLayout(combinatorRow);
    connect(combinatorPicker_, &triage::SegmentedPicker::valueChanged, this,
            [this](int value) { draft_.combinator = static_cast<Combinator>(value); });

    QColor boxFill = palette().color(QPalette::Mid);
    boxFill.setAlphaF(0.4 * 0.3);  // a faint quaternary fill
    clauseBox_ = new triage::RoundedPanel(boxFill, this);
    auto* box = new QVBoxLayout(clauseBox_);
    box->setContentsMargins(8, 8, 8, 8);
    box->setSpacing(6);
    // The list's rows layout is kept in clauseRows_, which showClauses empties and refills and the
    // row accessors index.
    auto* clauseList = new ClauseList(clauseBox_);
    clauseList_ = clauseList;
    clauseRows_ = clauseList->rows();
    // Stretch 1 lets the list take the sheet's spare height; with its minimum hint it shrinks down
    // to one row before anything else gives way.
    box->addWidget(clauseList_, 1);
    add_ = new QPushButton(symbolIcon("plus.circle"), tr("Add clause"), clauseBox_);
    add_->setFlat(true);
    add_->setAutoDefault(false);
    box->addSpacing(2);
    box->addWidget(add_, 0, Qt::AlignLeading);
    root->addWidget(clauseBox_, 1);
    connect(add_, &QPushButton::clicked, this, &EditRuleSheet::addClause);

    auto* destination = new QVBoxLayout;
    destination->setSpacing(6);
    QLabel* moveTo = triage::plainLabel(tr("Move matching mail to"), this);
    moveTo->setFont(headlineFont(font()));
    destination->addWidget(moveTo);
    destinationPicker_ = new triage::SegmentedPicker({}, this);
    destinationPicker_->setSegments({{tr("Spam"), static_cast<int>(DestinationKind::spam)},
                                     {tr("Folder"), static_cast<int>(DestinationKind::folder)},
                                     {tr("Hide"), static_cast<int>(DestinationKind::hide)}});
    destinationPicker_->setMinimumWidth(200);
    destinationPicker_->setValue(static_cast<int>(draft_.destinationKind));
    destinationPicker_->setAccessibleName(tr("Move matching mail to"));
    destination->addWidget(destinationPicker_);
    // A destination change can show or hide the folder row and changes whether Save may be
    // pressed, since only a folder needs a name.
    connect(destinationPicker_, &triage::SegmentedPicker::valueChanged, this, [this](int value) {
        draft_.destinationKind = static_cast<DestinationKind>(value);
        showDestination();
        showSaveState();
    });

    folderRow_ = new QWidget(this);
    auto* folderLayout = new QHBoxLayout(folderRow_);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->setSpacing(8);
    folderPicker_ = new ElidedComboBox(folderRow_);
    folderPicker_->setMaximumWidth(240);
    folderPicker_->setAccessibleName(tr("Folder"));
    folderLayout->addWidget(folderPicker_);
    folderField_ = new QLineEdit(folderRow_);
    keepOutlineVisible(folderField_);
    folderLayout->addWidget(folderField_, 1);
    destination->addWidget(folderRow_);
    root->addLayout(destination);
    // The picker and the field edit the same name.
    connect(folderPicker_, &QComboBox::activated, this, [this](int index) {
        // Item data holds the full folder name; the leading prompt item holds an empty string, so
        // picking it clears the name and disables Save for a folder.
        draft_.folderName = folderPicker_->itemData(index).toString().toStdString();
        showDestination();
        showSaveState();
    });
    connect(folderField_, &QLineEdit::textEdited, this, [this](const QString& text) {
        draft_.folderName = text.toStdString();
        showDestination();
        showSaveState();
    });

    // Broken inside a word too: an error without spaces stays within the sheet.
    error_ = new LinesLabel(0, this);
    error_->setFont(captionFont(font()));
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setTextColor(error_, statusRed());
    // A long error scrolls in its own lines: the buttons below it keep their place.
    errorArea_ = new ScrollingText(error_, this);
    // The error area grows up to maximumErrorLines lines and scrolls beyond that.
    errorArea_->setMaximumLines(maximumErrorLines);
    root->addWidget(errorArea_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    cancel_ = new QPushButton(tr("Cancel"), this);
    cancel_->setAutoDefault(false);
    save_ = new QPushButton(tr("Save"), this);
    save_->setDefault(true);  // Return saves; Esc cancels through the dialog
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    root->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &EditRuleSheet::save);

    keepFocusInView(clauseList_);
    // The initial show calls fill the rows, the folder row and the Save state from the draft
    // before the first fit.
    showClauses();
    showDestination();
    showSaveState();
    // Width is set to 600 while the height stays as laid out; fitWindowHeight then fits the height
    // to the screen.
    resize(600, height());
    fitWindowHeight(this);
}

// Each row widget holds exactly one combo box, one line edit and one push button, so findChild
// finds the right control; row indexes follow draft_.clauses order.
QComboBox* EditRuleSheet::kindPicker(int row) const {
    return clauseRows_->itemAt(row)->widget()->findChild<QComboBox*>();
}
QLineEdit* EditRuleSheet::valueField(int row) const {
    return clauseRows_->itemAt(row)->widget()->findChild<QLineEdit*>();
}
QPushButton* EditRuleSheet::removeButton(int row) const {
    return clauseRows_->itemAt(row)->widget()->findChild<QPushButton*>();
}

// Folders are requested on the first show only; foldersRequested_ is set before the reply arrives,
// so later shows never ask again.
void EditRuleSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    if (!foldersRequested_) loadFolders();
}

void EditRuleSheet::loadFolders() {
    foldersRequested_ = true;
    whenDone(this, folderProvider_(original_.accountID), [this](Outcome<std::vector<std::string>> listed) {
        // The list is replaced whole; an empty one hides the picker in showDestination, and
        // foldersLoaded is emitted on failure as on success.
        folders_ = listed.failed() ? std::vector<std::string>{}
                                   : std::move(listed.value());  // a failure offers none
        showDestination();
        Q_EMIT foldersLoaded();
    });
}

void EditRuleSheet::addClause() {
    // A default DraftClause appended to the draft; showClauses then builds its row last.
    draft_.clauses.push_back(DraftClause{});
    showClauses();
    showSaveState();
    // The new row is shown where it lies, at the end of the list, once the list is laid out.
    QPointer<QWidget> added = clauseRows_->itemAt(clauseRows_->count() - 1)->widget();
    // Queued, so ensureWidgetVisible runs after the layout has placed the new row; the QPointer
    // skips a row deleted before then by another rebuild.
    QMetaObject::invokeMethod(
        this,
        [this, added] {
            if (added) clauseList_->ensureWidgetVisible(added, 0, 0);
        },
        Qt::QueuedConnection);
}

void EditRuleSheet::removeClause(const UUID& draftID) {
    // Removes every draft clause with this id, then rebuilds the rows.
    std::erase_if(draft_.clauses, [&](const DraftClause& draft) { return draft.id == draftID; });
    showClauses();
    showSaveState();
}

void EditRuleSheet::showClauses() {
    // takeAt(0) empties the layout until it returns null; deleting each row widget also deletes
    // its controls and their connections.
    while (QLayoutItem* item = clauseRows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // With zero or one clause each remove button is disabled: a single clause shows the "at least
    // one clause" tooltip instead.
    const bool lastOne = draft_.clauses.size() < 2;
    for (const DraftClause& draft : draft_.clauses) {
        auto* row = new QWidget(clauseRows_->parentWidget());
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        auto* kind = new QComboBox(row);
        kind->setFixedWidth(160);
        kind->setAccessibleName(tr("Clause kind"));
        for (Kind each : DraftClause::allKinds)
            kind->addItem(DraftClause::label(each), static_cast<int>(each));
        // findData selects the entry whose data is this clause's kind.
        kind->setCurrentIndex(kind->findData(static_cast<int>(draft.kind)));
        layout->addWidget(kind);
        auto* value = new QLineEdit(row);
        showInField(value, draft.value);
        keepOutlineVisible(value);
        value->setPlaceholderText(tr("value"));
        value->setAccessibleName(tr("value"));
        layout->addWidget(value, 1);
        auto* remove = new QPushButton(symbolIcon("minus.circle"), QString(), row);
        remove->setFlat(true);
        remove->setAutoDefault(false);
        remove->setEnabled(!lastOne);
        remove->setToolTip(lastOne ? tr("A rule needs at least one clause") : tr("Remove this clause"));
        remove->setAccessibleName(remove->toolTip());
        layout->addWidget(remove);
        clauseRows_->addWidget(row);
        row->show();  // now, not once the layout gets to it: the sheet's height counts it

        // The id is captured by value and edit looks the clause up each time, not by reference,
        // since adding clauses can reallocate draft_.clauses.
        const UUID id = draft.id;
        auto edit = [this, id](auto change) {
            for (DraftClause& each : draft_.clauses)
                if (each.id == id) change(each);
            showSaveState();
        };
        // activated and textEdited fire only for user changes, so filling the controls here writes
        // nothing back into the draft.
        connect(kind, &QComboBox::activated, this, [edit, kind](int index) {
            edit([&](DraftClause& d) { d.kind = static_cast<Kind>(kind->itemData(index).toInt()); });
        });
        connect(value, &QLineEdit::textEdited, this,
                [edit](const QString& text) { edit([&](DraftClause& d) { d.value = text.toStdString(); }); });
        // Queued: the row that holds the button goes away with the removal.
        connect(
            remove, &QPushButton::clicked, this, [this, id] { removeClause(id); }, Qt::QueuedConnection);
    }
    // The rows are made anew after the controls below them: Tab reaches them where they are shown,
    // after the combinator.
    QWidget* previous = combinatorPicker_->segmentButton(static_cast<int>(Combinator::any));
    // Each row is placed after the previous widget, starting from the ANY segment;
    // placeInTabOrderAfter returns the widget to chain the next row after.
    for (int i = 0; i < clauseRows_->count(); ++i)
        previous = placeInTabOrderAfter(previous, clauseRows_->itemAt(i)->widget());
    // Measured anew up to the sheet now, not once the layouts get to it: the sheet fits to them.
    clauseList_->updateGeometry();
    // The box's geometry is invalidated along with the list's so fitWindowHeight measures the new
    // row count.
    clauseBox_->updateGeometry();
    fitWindowHeight(this);
}

void EditRuleSheet::showDestination() {
    const bool folder = draft_.destinationKind == DestinationKind::folder;
    const bool offerList = !folders_.empty();
    // isHidden() == folder means the row is hidden though a folder is chosen, or shown though it
    // is not; likewise for the picker and the list. Example: choosing Folder while the row is
    // hidden gives true.
    const bool rowsChange = folderRow_->isHidden() == folder || folderPicker_->isHidden() == offerList;
    folderRow_->setVisible(folder);
    folderPicker_->setVisible(offerList);
    folderField_->setPlaceholderText(offerList ? tr("or type a folder name") : tr("folder name"));
    folderField_->setAccessibleName(folderField_->placeholderText());
    // The picker holds the list plus its leading prompt, so it is refilled only when that count
    // differs from folders_.size() + 1.
    if (offerList && folderPicker_->count() != static_cast<int>(folders_.size()) + 1) {
        folderPicker_->clear();
        folderPicker_->addItem(tr("Pick a folder\u2026"), QString());
        // A server's folder name is shown bounded; the whole name is what is chosen.
        for (const std::string& name : folders_) folderPicker_->addItem(shownText(name), qtext(name));
    }
    // A typed name that is no listed folder leaves the picker without a choice.
    folderPicker_->setCurrentIndex(folderPicker_->findData(qtext(draft_.folderName)));
    // The field always shows the draft's name, whichever control changed it.
    showInField(folderField_, draft_.folderName);
    // The window is refitted only when a row appeared or vanished, not on every keystroke.
    if (rowsChange) fitWindowHeight(this);
}

void EditRuleSheet::showSaveState() {
    save_->setText(isSaving_ ? tr("Saving\u2026") : tr("Save"));
    // Save is disabled while a save runs, so a second click cannot start another.
    save_->setEnabled(!isSaving_ && draft_.canSave());
    const QString error = saveError_ ? shownErrorText(*saveError_) : QString();
    // Returns early when the error text is unchanged and the area's visibility already matches
    // whether there is an error, avoiding a relayout.
    if (error == error_->fullText() && errorArea_->isHidden() != saveError_.has_value()) return;
    error_->setText(error);
    errorArea_->setVisible(saveError_.has_value());
    errorArea_->updateGeometry();
    fitWindowHeight(this);
}

// Every change to the saving state and error goes through here so the button and error line follow
// it.
void EditRuleSheet::setSaving(bool saving, std::optional<std::string> error) {
    isSaving_ = saving;
    saveError_ = std::move(error);
    showSaveState();
}

// The saver's answer is awaited outside the sheet: a save that ends after Cancel still reports.
void EditRuleSheet::save() {
    // Clears any earlier error and disables Save before anything can fail.
    setSaving(true, std::nullopt);
    std::vector<RuleClause> clauses = draft_.builtClauses();
    // Reached when every clause value is blank, which the disabled Save button otherwise prevents.
    if (clauses.empty()) {
        setSaving(false, "A rule needs at least one non-empty clause.");
        return;
    }
    Rule rule;
    // Rule::make may throw; the exception's description becomes the shown error.
    try {
        // The id, account, creation fields and position come from the original; only combinator,
        // clauses and destination come from the draft.
        rule = Rule::make(original_.id, original_.accountID, draft_.combinator, std::move(clauses),
                          original_.createdAt, original_.createdFromMessageID, draft_.buildDestination(),
                          original_.position);
    } catch (...) {
        setSaving(false, describeCurrentException());
        return;
    }
    // The callback's context is the application object, so it still runs after the sheet closes;
    // self becomes null if the sheet is deleted, and onSaved is copied into the lambda so it
    // outlives the sheet.
    QPointer<EditRuleSheet> self(this);
    whenDone(QCoreApplication::instance(), saver_(rule),
             [self, onSaved = onSaved_](const Outcome<Rule>& saved) {
                 if (saved.failed()) {
                     if (self) self->setSaving(false, describe(saved.error()));
                     return;
                 }
                 // onSaved runs before the sheet accepts, and even when the sheet is gone.
                 if (onSaved) onSaved();
                 if (self) {
                     self->accept();
                     // Reset after accept so the button shows Save again if the sheet is reopened.
                     self->setSaving(false, std::nullopt);
                 }
             });
}

}  // namespace qh
