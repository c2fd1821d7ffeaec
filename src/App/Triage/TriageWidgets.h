#pragma once

#include <QDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "Core/UUID.h"

class QAbstractButton;
class QButtonGroup;
class QHBoxLayout;
class QPushButton;
class QStackedWidget;
class QTableView;
class QToolBar;

namespace qh {
class AppEnvironment;
class LinesLabel;
}

// Small pieces that several triage pages share.
namespace qh::triage {

// A plain-text label: mail data must never be read as markup.
QLabel* plainLabel(const QString& text, QWidget* parent = nullptr);
QFrame* divider(QWidget* parent = nullptr);

// A table without selection or sorting whose columns have these widths; 0 shares the rest. Tab
// enters and leaves it, the arrows move between its rows, and the current row shows the focus mark.
// The table has its model by then.
void setUpTable(QTableView* table, const std::vector<int>& columnWidths, int rowHeight);

// A scroll area as tall as its content at the width it is given, up to its maximum height, past
// which it scrolls: ordinary content shows whole, extreme content leaves the rest of the page its
// room. It never scrolls sideways.
class FittingScrollArea : public QScrollArea {
    Q_OBJECT
  public:
    explicit FittingScrollArea(QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    void fitScrollBar();
};

// A red caption line on a faint red band across the page, hidden while there is no error. A long
// error is shown cut to the bound of every error line, in at most a few lines that scroll.
class ErrorBanner : public QWidget {
    Q_OBJECT
  public:
    static constexpr int maxErrorBannerLines = 4;

    explicit ErrorBanner(QWidget* parent = nullptr);
    void setError(const std::optional<std::string>& error);
    QString text() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    LinesLabel* text_;
};

// A widget on a rounded, filled background (corner radius 6).
class RoundedPanel : public QWidget {
    Q_OBJECT
  public:
    RoundedPanel(QColor fill, QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill_;
};

// A tool bar whose actions sit at its trailing end, the place of a page's primary actions.
QToolBar* trailingToolBar(QWidget* parent);

// A spinner with its text, centred in all the space it is given.
class LoadingPane : public QWidget {
    Q_OBJECT
  public:
    explicit LoadingPane(const QString& text, QWidget* parent = nullptr);
};

// A confirmation in the shape of an alert: a bold title, a plain-text message and buttons in the
// order added. Esc or closing it counts as a dismissal. Window-modal and never blocking.
class ConfirmDialog : public QDialog {
    Q_OBJECT
  public:
    ConfirmDialog(const QString& title, const QString& message, QWidget* parent = nullptr);
    // A cancel-role button dismisses the dialog; any other runs `action`, then closes it.
    QPushButton* addButton(const QString& text, QDialogButtonBox::ButtonRole role,
                           std::function<void()> action = {});
    QString message() const;
    QPushButton* button(const QString& text) const;

  private:
    QLabel* message_;
    QDialogButtonBox* buttons_;
};

// What a list page shows under its tool bar: the load error's red line, then the spinner while
// a load runs with nothing listed, else the content (also when empty).
class PageBody : public QWidget {
    Q_OBJECT
  public:
    PageBody(const QString& loadingText, QWidget* content, QWidget* parent = nullptr);
    void showState(const std::optional<std::string>& loadError, bool isLoading, bool isEmpty);
    // A second red line under the load error's, for the failure of an action on the page.
    ErrorBanner* actionBanner() const { return actionBanner_; }
    bool showsLoading() const;
    QString errorText() const;

  private:
    ErrorBanner* banner_;
    ErrorBanner* actionBanner_;
    QStackedWidget* stack_;
    QWidget* loading_;
    QWidget* content_;
};

// Segments of which exactly one is chosen, with an optional leading label ("Match"). The chosen
// segment is filled with the accent colour, as a segmented control marks its selection.
class SegmentedPicker : public QWidget {
    Q_OBJECT
  public:
    struct Segment {
        QString text;
        int value;
    };
    explicit SegmentedPicker(const QString& label, QWidget* parent = nullptr);

    void setSegments(const std::vector<Segment>& segments);
    int value() const { return value_; }
    // Chooses the segment of the value; none is checked when no segment has it.
    void setValue(int value);
    QStringList segmentTexts() const;
    QAbstractButton* segmentButton(int value) const;

  Q_SIGNALS:
    void valueChanged(int value);

  private:
    QHBoxLayout* segmentsLayout_;
    QButtonGroup* group_;
    int value_ = -1;
};

// Paints push buttons into the cells of one column of a table and presses them, so a table with
// thousands of rows needs no widget per row. A click presses the button under it. From the keyboard
// the table moves by rows: Up and Down choose the row, Left and Right one of its buttons, which shows
// the focus mark, and Space or Return presses it. Tab leaves the table.
class CellButtonsDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    // The titles of the buttons of a cell, left to right; none for an empty cell.
    using Titles = std::function<QStringList(const QModelIndex&)>;
    // Becomes the delegate of the table's column; the table has its model by then.
    CellButtonsDelegate(QTableView* table, int column, Titles titles);

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    QStringList titles(const QModelIndex& index) const { return titles_(index); }
    // Buttons of this title take the destructive role.
    void setDestructive(const QString& title) { destructive_ << title; }
    bool isDestructive(const QString& title) const { return destructive_.contains(title); }
    // Where each button of the cell is drawn.
    std::vector<QRect> buttonRects(const QStyleOptionViewItem& option, const QStringList& titles) const;
    // The button of the current row that the keys choose and press, or -1 when it has none.
    int focusedButton() const;

  Q_SIGNALS:
    void buttonClicked(int row, int button);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    QTableView* table_;
    int column_;
    Titles titles_;
    QStringList destructive_;
    // Kept while the row changes, as a column is in a grid.
    int chosen_ = 0;
};

// The colour of each account of the environment, worked out again only when the accounts change:
// the list models ask for it on every row they paint.
class AccountColors : public QObject {
    Q_OBJECT
  public:
    AccountColors(AppEnvironment* env, QObject* parent);
    QColor of(const UUID& accountID) const;

  private:
    void recompute();

    AppEnvironment* env_;
    std::unordered_map<UUID, QColor> colors_;
};

// Paints the account colour bar: a rectangle of the given size centred in the cell.
class ColorBarDelegate : public QStyledItemDelegate {
    Q_OBJECT
  public:
    ColorBarDelegate(QSize bar, QObject* parent = nullptr);
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;

  private:
    QSize bar_;
};

}  // namespace qh::triage
