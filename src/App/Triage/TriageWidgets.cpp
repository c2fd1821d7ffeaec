/*
 * Shared widgets and helpers for the triage pages: plain-text labels, table set-up with fixed or
 * stretching columns, a scroll area that grows with its wrapped content, error banners, a page
 * body that swaps between its content and a loading pane, a confirm dialog, a segmented picker and
 * two table delegates. CellButtonsDelegate draws a row of push buttons inside one table column,
 * keeps the table's current index on that column and tracks one chosen button index shared across
 * rows; arrow keys move that index, and Space, Return or a mouse release on a button all emit the
 * same buttonClicked(row, button). AccountColors caches one colour per account and recomputes the
 * whole cache whenever the account list changes.
 */
#include "App/Triage/TriageWidgets.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTableView>
#include <QToolBar>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>
#include <optional>

#include "App/Widgets/AccountPalette.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ErrorText.h"
#include "App/Widgets/FocusMark.h"
#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/ScrollingText.h"
#include "App/Widgets/Spinner.h"
#include "App/Widgets/TextStyle.h"
#include "Features/State/AppEnvironment.h"

namespace qh::triage {

// Plain text, so a name or subject containing markup is shown literally rather than read as rich
// text.
QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QFrame* divider(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// A width of 0 makes that column stretch; any other width fixes it. For {6, 0, 120}, column 0 is 6
// px, column 2 is 120 px and column 1 takes the rest. Columns past the vector's end keep the
// header's defaults.
void setUpTable(QTableView* table, const std::vector<int>& columnWidths, int rowHeight) {
    table->setSelectionMode(QAbstractItemView::NoSelection);
    table->setSortingEnabled(false);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Tab would move from cell to cell and wrap round, never leaving the table.
    table->setTabKeyNavigation(false);
    table->setContextMenuPolicy(Qt::NoContextMenu);
    table->setShowGrid(false);
    table->setWordWrap(false);
    table->verticalHeader()->hide();
    // Fixed row heights, so every row is rowHeight pixels whatever its content.
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(rowHeight);
    QHeaderView* header = table->horizontalHeader();
    header->setHighlightSections(false);
    header->setSectionsClickable(false);
    header->setMinimumSectionSize(1);  // the colour bar's column is narrower than the style's minimum
    for (size_t column = 0; column < columnWidths.size(); ++column) {
        const int section = static_cast<int>(column);
        if (columnWidths[column] == 0) {
            header->setSectionResizeMode(section, QHeaderView::Stretch);
        } else {
            header->setSectionResizeMode(section, QHeaderView::Fixed);
            header->resizeSection(section, columnWidths[column]);
        }
    }
}

// The content follows the viewport's width and never scrolls sideways, and the Maximum vertical
// policy keeps the area from growing past its size hint.
FittingScrollArea::FittingScrollArea(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
}

QSize FittingScrollArea::sizeHint() const {
    const QWidget* content = widget();
    if (!content) return QScrollArea::sizeHint();
    // Before the first layout the viewport has no width yet, so the content's own preferred width
    // is used to work out the wrapped height.
    const int width = viewport()->width() > 0 ? viewport()->width() : content->sizeHint().width();
    const int height =
        content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    // The height is the content's height at the current width, plus the frame on both edges.
    return {content->sizeHint().width(), height + 2 * frameWidth()};
}

QSize FittingScrollArea::minimumSizeHint() const {
    // Width 0 lets the area shrink sideways freely; the height is capped at maximumHeight, so when
    // the content is taller the layout can hold the area there and let it scroll.
    return {0, std::min(sizeHint().height(), maximumHeight())};
}

void FittingScrollArea::resizeEvent(QResizeEvent* event) {
    QScrollArea::resizeEvent(event);
    // The scroll bar is rechecked before updateGeometry, since whether the content fits depends on
    // the new width.
    fitScrollBar();
    if (event->oldSize().width() != event->size().width()) updateGeometry();  // it wraps anew
}

bool FittingScrollArea::eventFilter(QObject* watched, QEvent* event) {
    // The scroll area watches its content widget; a layout request there means the content's
    // height may have changed, so the scroll bar is rechecked too. The base class still sees the
    // event.
    if (watched == widget() && event->type() == QEvent::LayoutRequest) fitScrollBar();
    return QScrollArea::eventFilter(watched, event);
}

void FittingScrollArea::fitScrollBar() {
    // The scroll bar shows only for content taller than the area can grow: content that grows
    // before the area does would otherwise show it for a moment, and the narrower width it leaves
    // wraps the content anew twice.
    const QWidget* content = widget();
    // Content without height-for-width leaves the policy as it is.
    if (!content || !content->hasHeightForWidth()) return;
    // The check uses the width without a scroll bar: with a maximum height of 200 and no frame,
    // content 180 px tall at full width keeps the bar off, while 220 px turns it to as-needed.
    const int fullWidth = width() - 2 * frameWidth();
    const bool scrolls = content->heightForWidth(fullWidth) > maximumHeight() - 2 * frameWidth();
    setVerticalScrollBarPolicy(scrolls ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
}

// Starts hidden; setError with a value shows it.
ErrorBanner::ErrorBanner(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    // Broken inside a word too: an error without spaces stays within the page.
    text_ = new LinesLabel(0, this);
    text_->setFont(captionFont(font()));
    setTextColor(text_, statusRed());
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // A few lines at most: a longer error scrolls, with its bar in view, and leaves the page its room.
    auto* area = new ScrollingText(text_, this);
    area->setMaximumLines(maxErrorBannerLines);
    layout->addWidget(area);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    hide();
}

// An empty optional clears the text and hides the banner; any value, even an empty string, shows
// it. The accessible names follow the text so assistive tools read the current error.
void ErrorBanner::setError(const std::optional<std::string>& error) {
    text_->setText(error ? shownErrorText(*error) : QString());
    setAccessibleName(text());
    text_->setAccessibleName(text());
    setVisible(error.has_value());
}

// The label's full text, which is what setError put there.
QString ErrorBanner::text() const {
    return text_->fullText();
}

// A faint band of the status red at 10% opacity fills the whole banner; the text is drawn by the
// child label on top.
void ErrorBanner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QColor band = statusRed();
    band.setAlphaF(0.1);
    painter.fillRect(rect(), band);
}

RoundedPanel::RoundedPanel(QColor fill, QWidget* parent) : QWidget(parent), fill_(fill) {}

// Draws only a filled shape with 6 px corners and no outline; children paint over it.
void RoundedPanel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill_);
    painter.drawRoundedRect(rect(), 6, 6);
}

// The expanding spacer comes first, so actions added to the toolbar afterwards sit at its right
// end.
QToolBar* trailingToolBar(QWidget* parent) {
    auto* toolbar = new QToolBar(parent);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    return toolbar;
}

// Two banners above the stack: banner_ shows load errors through showState, actionBanner_ sits
// below it. The stack holds the content and the loading pane.
PageBody::PageBody(const QString& loadingText, QWidget* content, QWidget* parent)
    : QWidget(parent), content_(content) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    banner_ = new ErrorBanner(this);
    layout->addWidget(banner_);
    actionBanner_ = new ErrorBanner(this);
    layout->addWidget(actionBanner_);
    stack_ = new QStackedWidget(this);
    loading_ = new LoadingPane(loadingText, stack_);
    stack_->addWidget(content_);
    stack_->addWidget(loading_);
    layout->addWidget(stack_);
}

void PageBody::showState(const std::optional<std::string>& loadError, bool isLoading, bool isEmpty) {
    banner_->setError(loadError);
    // The loading pane shows only while loading with nothing to show yet; reloading a page that
    // has rows keeps them in view. The error banner is set independently of the stack.
    stack_->setCurrentWidget(isLoading && isEmpty ? loading_ : content_);
}

bool PageBody::showsLoading() const {
    return stack_->currentWidget() == loading_;
}
QString PageBody::errorText() const {
    // Empty while the banner is hidden, whatever text it still holds.
    return banner_->isHidden() ? QString() : banner_->text();
}

LoadingPane::LoadingPane(const QString& text, QWidget* parent) : QWidget(parent) {
    // Stretches above and below centre the spinner and its caption vertically; the spinner is
    // drawn at twice its hinted size.
    auto* layout = new QVBoxLayout(this);
    layout->addStretch();
    auto* spinner = new Spinner(this);
    spinner->setFixedSize(spinner->sizeHint() * 2);
    layout->addWidget(spinner, 0, Qt::AlignHCenter);
    auto* label = plainLabel(text, this);
    setSecondaryStyle(label);
    layout->addWidget(label, 0, Qt::AlignHCenter);
    layout->addStretch();
    setAccessibleName(text);
}

ConfirmDialog::ConfirmDialog(const QString& title, const QString& message, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(title);
    // Window-modal: it blocks only the window it belongs to.
    setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(this);
    QLabel* heading = plainLabel(title, this);
    heading->setFont(headlineFont(font()));
    layout->addWidget(heading);
    message_ = plainLabel(message, this);
    message_->setWordWrap(true);
    message_->setMinimumWidth(320);
    layout->addWidget(message_);
    buttons_ = new QDialogButtonBox(Qt::Horizontal, this);
    layout->addWidget(buttons_);
    // Buttons added with RejectRole close the dialog through this signal.
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
}

// Buttons of every role except RejectRole run their action and then accept the dialog; a
// reject-role button is not connected here, so an action given with it never runs. Auto-default is
// off, so focusing a button does not make it the one Return presses.
QPushButton* ConfirmDialog::addButton(const QString& text, QDialogButtonBox::ButtonRole role,
                                      std::function<void()> action) {
    QPushButton* button = buttons_->addButton(text, role);
    button->setAutoDefault(false);
    if (role == QDialogButtonBox::DestructiveRole) setDestructiveRole(button);
    if (role != QDialogButtonBox::RejectRole) {
        connect(button, &QPushButton::clicked, this, [this, action = std::move(action)] {
            if (action) action();
            accept();
        });
    }
    return button;
}

QString ConfirmDialog::message() const {
    return message_->text();
}

// The first button whose text matches exactly; nullptr when none does.
QPushButton* ConfirmDialog::button(const QString& text) const {
    for (QAbstractButton* button : buttons_->buttons())
        if (button->text() == text) return qobject_cast<QPushButton*>(button);
    return nullptr;
}

// Segments sit with no spacing between them, and the trailing stretch keeps them at the left. The
// exclusive group lets one segment be checked at a time.
SegmentedPicker::SegmentedPicker(const QString& label, QWidget* parent)
    : QWidget(parent), segmentsLayout_(new QHBoxLayout), group_(new QButtonGroup(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    if (!label.isEmpty()) layout->addWidget(plainLabel(label, this));
    segmentsLayout_->setSpacing(0);
    layout->addLayout(segmentsLayout_);
    layout->addStretch();
    group_->setExclusive(true);
    // Only a click that picks a different value emits valueChanged; clicking the checked segment
    // again does nothing.
    connect(group_, &QButtonGroup::idClicked, this, [this](int value) {
        if (value == value_) return;
        value_ = value;
        Q_EMIT valueChanged(value);
    });
    setAccessibleName(label);
}

// The old buttons are deleted and new ones built; the current value is kept and reapplied, so a
// value no new segment has shows none checked.
void SegmentedPicker::setSegments(const std::vector<Segment>& segments) {
    for (QAbstractButton* button : group_->buttons()) {
        group_->removeButton(button);
        delete button;
    }
    for (const Segment& segment : segments) {
        auto* button = new QPushButton(segment.text, this);
        button->setCheckable(true);
        button->setAutoDefault(false);
        button->setAccessibleName(segment.text);
        setSidePadding(button);
        // The connection is tied to the button, so it ends when setSegments deletes the button.
        connect(button, &QPushButton::toggled, button, [button](bool on) { setProminentStyle(button, on); });
        // The style marks focus on a filled segment with a barely darker border.
        showKeyboardFocus(button);
        group_->addButton(button, segment.value);
        segmentsLayout_->addWidget(button);
    }
    setValue(value_);
}

// Sets the value without emitting valueChanged; only clicks emit.
void SegmentedPicker::setValue(int value) {
    value_ = value;
    if (QAbstractButton* button = group_->button(value)) {
        button->setChecked(true);
        return;
    }
    // No segment stands for the value: show none chosen.
    group_->setExclusive(false);
    for (QAbstractButton* button : group_->buttons()) button->setChecked(false);
    group_->setExclusive(true);
}

// The segment texts in the group's order.
QStringList SegmentedPicker::segmentTexts() const {
    QStringList texts;
    for (QAbstractButton* button : group_->buttons()) texts << button->text();
    return texts;
}

QAbstractButton* SegmentedPicker::segmentButton(int value) const {
    return group_->button(value);
}

// titles_ gives the button titles for a cell; the delegate paints them in column_ and filters the
// table's key presses.
CellButtonsDelegate::CellButtonsDelegate(QTableView* table, int column, Titles titles)
    : QStyledItemDelegate(table), table_(table), column_(column), titles_(std::move(titles)) {
    table_->setItemDelegateForColumn(column_, this);
    table_->installEventFilter(this);
    // The buttons' cell stays the current one, whatever cell a click or a key made current: no other
    // cell marks focus of its own, and the current item is the one with the actions.
    QItemSelectionModel* selection = table_->selectionModel();
    connect(
        selection, &QItemSelectionModel::currentChanged, this, [this, selection](const QModelIndex& current) {
            if (current.isValid() && current.column() != column_)
                selection->setCurrentIndex(current.siblingAtColumn(column_), QItemSelectionModel::NoUpdate);
        });
}

// chosen_ is shared by every row and clamped to the current row's buttons: chosen_ 2 on a row with
// two titles gives 1. -1 when there is no current cell or the row has no buttons.
int CellButtonsDelegate::focusedButton() const {
    const QModelIndex current = table_->currentIndex();
    if (!current.isValid()) return -1;
    const qsizetype count = titles_(current.siblingAtColumn(column_)).size();
    return count == 0 ? -1 : static_cast<int>(std::min<qsizetype>(chosen_, count - 1));
}

bool CellButtonsDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (watched != table_ || event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Any modifier other than the keypad one passes the key on, so shortcuts such as Shift+Left
    // still reach the table.
    if (key->modifiers() & ~Qt::KeypadModifier) return false;
    const QModelIndex current = table_->currentIndex();
    switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_Right: {
            // Across the row's buttons only: the other cells hold nothing to act on.
            const int focused = focusedButton();
            if (focused >= 0) {
                const qsizetype count = titles_(current.siblingAtColumn(column_)).size();
                // Moves one button and stops at either end: from button 0, Left stays at 0. Left
                // and Right are consumed even when the row has no buttons, so the table never
                // moves to another cell with them.
                chosen_ = std::clamp(focused + (key->key() == Qt::Key_Right ? 1 : -1), 0,
                                     static_cast<int>(count - 1));
                // Only the buttons' cell of the current row is repainted.
                table_->viewport()->update(table_->visualRect(current.siblingAtColumn(column_)));
            }
            return true;
        }
        case Qt::Key_Space:
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Activates the chosen button on the current row; the key is consumed whether or not
            // there is one.
            if (const int focused = focusedButton(); focused >= 0)
                Q_EMIT buttonClicked(current.row(), focused);
            return true;
        default:
            return false;
    }
}

// Buttons are laid left to right from a 4 px inset, each as wide as its text plus 16, with 6 px
// gaps, and vertically centred. For a 30 px row and a 16 px font height each is min(26, 24) = 24
// px tall. paint and editorEvent both use it, so clicks land where the buttons are drawn.
std::vector<QRect> CellButtonsDelegate::buttonRects(const QStyleOptionViewItem& option,
                                                    const QStringList& titles) const {
    std::vector<QRect> rects;
    const QFontMetrics metrics(option.font);
    const int height = std::min(option.rect.height() - 4, metrics.height() + 8);
    int x = option.rect.left() + 4;
    for (const QString& title : titles) {
        const int width = metrics.horizontalAdvance(title) + 16;
        rects.emplace_back(x, option.rect.center().y() - height / 2, width, height);
        x += width + 6;
    }
    return rects;
}

// Each button is drawn with the style's push button; a destructive title gets the destructive
// palette. The base class is not called, so the cell shows no text or selection of its own.
void CellButtonsDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                                const QModelIndex& index) const {
    const QStringList titles = titles_(index);
    const std::vector<QRect> rects = buttonRects(option, titles);
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    // The focus mark is drawn only while the table shows keyboard focus, and only on the current
    // row's chosen button.
    const int focused =
        showsKeyboardFocus(table_) && index.row() == table_->currentIndex().row() ? focusedButton() : -1;
    for (qsizetype i = 0; i < titles.size(); ++i) {
        QStyleOptionButton button;
        button.rect = rects[static_cast<size_t>(i)];
        button.text = titles[i];
        button.state = QStyle::State_Enabled | QStyle::State_Raised;
        button.palette = isDestructive(titles[i]) ? destructivePalette(option.palette) : option.palette;
        button.fontMetrics = option.fontMetrics;
        if (i == focused) button.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
        style->drawControl(QStyle::CE_PushButton, &button, painter, option.widget);
        if (i == focused) {
            // The focus ring sits just inside the button's frame, one pixel past the style's frame
            // width.
            const int inset = style->pixelMetric(QStyle::PM_DefaultFrameWidth, &button, option.widget) + 1;
            drawFocusRing(painter, QRectF(button.rect).adjusted(inset, inset, -inset, -inset),
                          button.palette.color(QPalette::ButtonText), option.fontMetrics.height());
        }
    }
}

// Only a mouse release counts as a click. A release outside every button returns false, so the
// view handles it as usual.
bool CellButtonsDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option,
                                      const QModelIndex& index) {
    if (event->type() != QEvent::MouseButtonRelease) return false;
    const QStringList titles = titles_(index);
    const QPoint at = static_cast<QMouseEvent*>(event)->position().toPoint();
    const std::vector<QRect> rects = buttonRects(option, titles);
    for (size_t i = 0; i < rects.size(); ++i) {
        if (rects[i].contains(at)) {
            Q_EMIT buttonClicked(index.row(), static_cast<int>(i));
            return true;
        }
    }
    return false;
}

// Fills the cache once at construction and again each time the environment reports new accounts.
AccountColors::AccountColors(AppEnvironment* env, QObject* parent) : QObject(parent), env_(env) {
    connect(env_, &AppEnvironment::accountsChanged, this, &AccountColors::recompute);
    recompute();
}

void AccountColors::recompute() {
    colors_.clear();
    // Each colour is worked out from the account's id and the whole account list, so the entire
    // cache is rebuilt rather than patched.
    for (const Account& account : env_->accounts())
        colors_.emplace(account.id, accountColor(account.id, env_->accounts()));
}

// An id not in the cache gets its colour computed on the spot and is not stored.
QColor AccountColors::of(const UUID& accountID) const {
    if (auto found = colors_.find(accountID); found != colors_.end()) return found->second;
    return accountColor(accountID, env_->accounts());
}

ColorBarDelegate::ColorBarDelegate(QSize bar, QObject* parent) : QStyledItemDelegate(parent), bar_(bar) {}

// Draws only a bar of the configured size, shrunk to fit the cell and centred in it, in the colour
// the model gives for DecorationRole; no text or selection is painted.
void ColorBarDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                             const QModelIndex& index) const {
    QRect bar(QPoint(), bar_.boundedTo(option.rect.size()));
    bar.moveCenter(option.rect.center());
    painter->fillRect(bar, index.data(Qt::DecorationRole).value<QColor>());
}

}  // namespace qh::triage
