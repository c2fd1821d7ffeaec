#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFontInfo>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QVBoxLayout>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <map>

#include "App/AppTestSupport.h"
#include "App/DesktopPalettes.h"
#include "App/Widgets/Alert.h"
#include "App/Widgets/ButtonRole.h"
#include "App/Widgets/ControlContrast.h"
#include "App/Widgets/EmptyStateView.h"
#include "App/Widgets/SymbolIcon.h"
#include "App/Widgets/TextStyle.h"

namespace qh {
namespace {

class WidgetsTest : public ::testing::Test {
protected:
    void SetUp() override { test::application(); }
};

int countPixels(const QImage& image, const std::function<bool(const QColor&)>& wanted) {
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) count += wanted(image.pixelColor(x, y)) ? 1 : 0;
    return count;
}

bool near(const QColor& pixel, const QColor& colour) {
    return pixel.alpha() == 255 && std::abs(pixel.red() - colour.red()) < 24 &&
           std::abs(pixel.green() - colour.green()) < 24 && std::abs(pixel.blue() - colour.blue()) < 24;
}

// A desktop icon theme that has an icon, a green square, under every name a mail program might look
// up for its symbols.
class GreenIconTheme {
public:
    GreenIconTheme() {
        savedPaths_ = QIcon::themeSearchPaths();
        savedName_ = QIcon::themeName();
        QDir root(dir_.path());
        root.mkpath("Green/scalable");
        writeFile(root.filePath("Green/index.theme"),
                  "[Icon Theme]\nName=Green\nDirectories=scalable\n\n"
                  "[scalable]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
        const char* names[] = {"mail-folder-inbox", "edit-undo",      "view-list",       "preferences-system",
                               "mail-read",         "dialog-warning", "dialog-error",    "emblem-default",
                               "window-close",      "view-refresh",   "user-trash",      "user-trash-full",
                               "folder",            "view-hidden",    "list-remove",     "list-add",
                               "contact-new",       "security-high",  "folder-cloud",    "user-identity",
                               "mail-send-receive"};
        for (const char* name : names)
            writeFile(root.filePath(QStringLiteral("Green/scalable/%1.svg").arg(name)),
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
                      "<rect width=\"16\" height=\"16\" fill=\"#00c800\"/></svg>");
        QIcon::setThemeSearchPaths({dir_.path()});
        QIcon::setThemeName("Green");
    }
    ~GreenIconTheme() {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedName_);
    }

private:
    static void writeFile(const QString& path, const QByteArray& content) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QTemporaryDir dir_;
    QStringList savedPaths_;
    QString savedName_;
};

// The window names a symbol by its shape and colour: a desktop theme's icon of a similar name (a
// green recycling bin for the red spam bin) must not take its place.
TEST_F(WidgetsTest, SymbolsAreTheBundledDrawingsWhateverTheDesktopTheme) {
    GreenIconTheme theme;
    ASSERT_FALSE(QIcon::fromTheme("user-trash-full").isNull()) << "the theme is in use";
    const QColor green(0, 200, 0);
    struct Case {
        const char* symbol;
        QColor own;  // a colour of the bundled drawing
        bool shaded;  // a colour of its own, which may take a shade that stands out on the palette
    };
    // The neutral symbols are drawn in the palette's text colour.
    const QColor text = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    for (const Case& c : {Case{"trash.fill", QColor("#e03c31"), true}, Case{"gearshape", text, false},
                          Case{"arrow.uturn.backward.circle", text, false},
                          Case{"exclamationmark.triangle.fill", QColor("#f39c12"), true}}) {
        const QImage image = symbolIcon(c.symbol).pixmap(32, 32).toImage();
        EXPECT_EQ(countPixels(image, [&](const QColor& p) { return near(p, green); }), 0) << c.symbol;
        auto own = [&](const QColor& p) {
            if (!c.shaded) return near(p, c.own);
            return p.alpha() == 255 && p.hslSaturationF() > 0.5 && std::abs(p.hslHue() - c.own.hslHue()) <= 4;
        };
        EXPECT_GT(countPixels(image, own), 8) << c.symbol;
    }
}

TEST_F(WidgetsTest, EveryBundledSymbolDrawsInEveryIconMode) {
    const QStringList drawings = QDir(":/icons").entryList({"*.svg"});
    ASSERT_GE(drawings.size(), 20);
    for (QString file : drawings) {
        const QString symbol = file.chopped(4);
        const QIcon icon = symbolIcon(symbol);
        EXPECT_FALSE(icon.isNull()) << symbol.toStdString();
        for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Active, QIcon::Selected}) {
            const QImage image = icon.pixmap(QSize(24, 24), mode).toImage();
            EXPECT_EQ(image.size(), QSize(24, 24)) << symbol.toStdString() << " " << mode;
            EXPECT_GT(countPixels(image, [](const QColor& p) { return p.alpha() > 0; }), 24)
                << symbol.toStdString() << " " << mode;
        }
    }
    EXPECT_TRUE(symbolIcon("no.such.symbol").isNull());
}

// A warning recoloured red keeps its white "!" mark: only the shape takes the colour.
TEST_F(WidgetsTest, ARecolouredSymbolKeepsItsMark) {
    const QColor red = statusRed();
    for (const char* symbol : {"exclamationmark.triangle.fill", "xmark.circle.fill", "plus.circle.fill"}) {
        const QImage image = symbolPixmap(symbol, 32, red).toImage();
        const int shape = countPixels(image, [&](const QColor& p) { return near(p, red); });
        const int mark = countPixels(image, [](const QColor& p) {
            return p.alpha() == 255 && p.red() > 235 && p.green() > 235 && p.blue() > 235;
        });
        EXPECT_GT(shape, 100) << symbol;
        EXPECT_GT(mark, 8) << symbol << ": the mark is gone";
    }
}

// A prominent button is filled with the accent colour only while it can be pressed; disabled, it
// looks like every other disabled button.
TEST_F(WidgetsTest, ProminentAndDestructiveLooksLeaveTheDisabledGroupAlone) {
    const QPalette application = QApplication::palette();
    QWidget window;
    auto* prominent = new QPushButton("Move + remember", &window);
    setProminentStyle(prominent);
    auto* destructive = new QPushButton("Delete", &window);
    setDestructiveRole(destructive);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        EXPECT_EQ(prominent->palette().color(group, QPalette::Button),
                  prominentPalette(application).color(group, QPalette::Button));
        EXPECT_EQ(prominent->palette().color(group, QPalette::ButtonText),
                  application.color(group, QPalette::HighlightedText));
        EXPECT_EQ(destructive->palette().color(group, QPalette::ButtonText),
                  destructivePalette(application).color(group, QPalette::ButtonText));
    }
    for (QPalette::ColorRole role : {QPalette::Button, QPalette::ButtonText}) {
        EXPECT_EQ(prominent->palette().color(QPalette::Disabled, role), application.color(QPalette::Disabled, role));
        EXPECT_EQ(destructive->palette().color(QPalette::Disabled, role),
                  application.color(QPalette::Disabled, role));
    }

    // Drawn, too: the disabled prominent button is the plain disabled button.
    auto* plain = new QPushButton("Move + remember", &window);
    prominent->setEnabled(false);
    plain->setEnabled(false);
    prominent->resize(160, 30);
    plain->resize(160, 30);
    window.show();
    EXPECT_EQ(prominent->grab().toImage(), plain->grab().toImage());

    setProminentStyle(prominent, false);
    prominent->setEnabled(true);
    EXPECT_EQ(prominent->palette().color(QPalette::Active, QPalette::Button),
              application.color(QPalette::Active, QPalette::Button));
}

TEST_F(WidgetsTest, AnEmptyStatesActionIsTheProminentLargeDefaultButton) {
    EmptyStateView view("No rules yet", "list.bullet.rectangle", "Tag a message.");
    QPushButton* action = view.addAction("Open Settings", "gearshape");
    EXPECT_TRUE(action->isDefault());
    EXPECT_EQ(action->palette().color(QPalette::Active, QPalette::Button),
              prominentPalette(QApplication::palette()).color(QPalette::Active, QPalette::Button));
    QPushButton ordinary("Open Settings");
    ordinary.setIcon(symbolIcon("gearshape"));
    EXPECT_GT(action->minimumHeight(), ordinary.sizeHint().height());
}

// An alert is as wide as its title needs beside the window's buttons, and its message is plain text.
TEST_F(WidgetsTest, AnAlertFitsItsTitleAndShowsItsMessageAsPlainText) {
    QMessageBox alert;
    alert.setWindowTitle("Reconnect from Settings");
    alert.setText("Reconnect from Settings");
    alert.setTextFormat(Qt::PlainText);
    const QString message =
        "Remove <a href=\"https://example.org/\">click</a>@x under Settings → Accounts and add it again.";
    setPlainInformativeText(&alert, message);
    alert.addButton("Open Settings", QMessageBox::AcceptRole);
    alert.addButton(QMessageBox::Cancel);
    fitAlertWidth(&alert);
    alert.show();
    QFont bold = alert.font();
    bold.setBold(true);
    EXPECT_GE(alert.width(), QFontMetrics(bold).horizontalAdvance(alert.windowTitle()) + 6 * alert.fontMetrics().height());
    auto* informative = alert.findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(informative, nullptr);
    EXPECT_EQ(informative->textFormat(), Qt::PlainText);
    EXPECT_EQ(informative->text(), message);
}

using test::ApplicationPalette;
using test::DesktopPalette;
using test::desktopPalettes;
using test::strongestContrast;

// The colour most of a drawing's opaque pixels have: the symbol's shape.
QColor shapeColour(const QImage& image) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (const QColor pixel = image.pixelColor(x, y); pixel.alpha() == 255) ++counts[pixel.rgb()];
    if (counts.empty()) return {};
    return QColor::fromRgb(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                               return a.second < b.second;
                           })->first);
}

// Secondary text (captions, subjects, the footer) and the neutral symbols stay readable on whatever
// palette the desktop gives: a dark scheme must not leave them near black on a dark ground.
TEST_F(WidgetsTest, SecondaryTextAndSymbolsKeepTheirContrastOnEveryPalette) {
    keepSecondaryTextReadable(&test::application());
    QWidget window;
    QLabel* caption = makeLabel("Last synced 3 minutes ago", TextSize::caption, &window);
    setSecondaryStyle(caption);
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        window.show();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            const QPalette shown = caption->palette();
            const QColor secondary = shown.color(group, caption->foregroundRole());
            EXPECT_GE(contrastRatio(secondary, shown.color(group, caption->backgroundRole())), minimumTextContrast);
            // Rows in lists paint the same colour on the base.
            const QColor painted = QApplication::palette().color(group, QPalette::PlaceholderText);
            EXPECT_GE(contrastRatio(painted, desktop.base), minimumTextContrast);
            // And it still reads as secondary next to the text.
            EXPECT_LT(contrastRatio(painted, desktop.base), contrastRatio(desktop.text, desktop.base));
        }
        for (const char* symbol :
             {"gearshape", "tray", "folder", "arrow.clockwise", "xmark.circle.fill", "trash.fill",
              "exclamationmark.triangle.fill", "checkmark.circle.fill", "plus.circle.fill"}) {
            const QColor shape = shapeColour(symbolIcon(symbol).pixmap(32, 32).toImage());
            EXPECT_GE(contrastRatio(shape, desktop.window), minimumSymbolContrast) << symbol;
            EXPECT_GE(contrastRatio(shape, desktop.base), minimumSymbolContrast) << symbol;
        }
    }
}

// A prominent button's text (the chosen segment is one too) is readable on its fill, in a shade of
// the accent, under a palette whose accent is too pale for its text, and has room beside it.
TEST_F(WidgetsTest, AProminentButtonsTextIsReadableOnItsFill) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QWidget window;
        auto* button = new QPushButton("Move + remember", &window);
        setProminentStyle(button);
        window.show();
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            const QColor fill = button->palette().color(group, QPalette::Button);
            const QColor text = button->palette().color(group, QPalette::ButtonText);
            EXPECT_EQ(text, desktop.highlightedText);
            EXPECT_GE(contrastRatio(text, fill), minimumTextContrast);
            // Still the accent: the same hue, when the accent has one.
            EXPECT_NEAR(fill.hslHue(), desktop.highlight.hslHue(), 2);
        }
        // As drawn: on the rows of the title, inside the frame, the fill the style paints reaches the
        // contrast too.
        const QImage image = button->grab().toImage();
        const QColor text = button->palette().color(QPalette::Active, QPalette::ButtonText);
        const int y = image.height() / 2;
        const int x = 2 * button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) + 1;
        for (int row = y - 3; row <= y + 3; ++row)
            EXPECT_GE(contrastRatio(text, image.pixelColor(x, row)), minimumTextContrast) << "row " << row;
        // Half a line of fill at least beside the title, on either side.
        const int line = button->fontMetrics().height();
        const QColor fill = image.pixelColor(x, y);
        auto title = [&](int column) {
            for (int row = y - line / 3; row <= y + line / 3; ++row)
                if (contrastRatio(image.pixelColor(column, row), fill) >= minimumSymbolContrast) return true;
            return false;
        };
        int left = x;
        while (left < image.width() - x && !title(left)) ++left;
        int right = image.width() - 1 - x;
        while (right > left && !title(right)) --right;
        EXPECT_GE(left, line / 2);
        EXPECT_GE(image.width() - 1 - right, line / 2);
    }
}

// The hue of a colour in degrees, its distance to another's on the circle.
int hueDistance(const QColor& a, const QColor& b) {
    const int d = std::abs(a.hslHue() - b.hslHue()) % 360;
    return std::min(d, 360 - d);
}

// An unchecked box and a text field show their edges, on each side, against the window around them
// and the fill inside them: a style that draws them from the window colour leaves them all but
// invisible on a dark palette.
TEST_F(WidgetsTest, UncheckedBoxesAndTextFieldsShowTheirOutlineOnEveryPalette) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        auto* box = new QCheckBox("Subject contains:", &window);
        keepOutlineVisible(box);
        column->addWidget(box);
        auto* field = new QLineEdit(&window);
        keepOutlineVisible(field);
        column->addWidget(field);
        window.show();
        QStyleOptionButton option;
        option.initFrom(box);
        struct Edge {
            QWidget* control;
            QRect rect;
        };
        for (const Edge& edge :
             {Edge{box, box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)},
              Edge{field, field->rect()}}) {
            SCOPED_TRACE(edge.control->metaObject()->className());
            const QImage image = edge.control->grab().toImage();
            const QColor fill = image.pixelColor(edge.rect.center());
            for (const QRect& side : test::sidesOf(edge.rect)) {
                EXPECT_GE(strongestContrast(image, side, desktop.window), minimumSymbolContrast);
                EXPECT_GE(strongestContrast(image, side, fill), minimumSymbolContrast);
            }
        }
    }
}

// A destructive title ("Remove" on a button, "Mark spam" on a tool bar) reads as drawn on its
// ground, and is still red: a shade of the red that suits the palette.
TEST_F(WidgetsTest, DestructiveTitlesReadAsDrawnAndStayRed) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QWidget window;
        auto* remove = new QPushButton("Remove", &window);
        setDestructiveRole(remove);
        auto* toolbar = new QToolBar(&window);
        toolbar->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        QAction* markSpam = toolbar->addAction(symbolIcon("trash"), "Mark spam");
        auto* tool = qobject_cast<QToolButton*>(toolbar->widgetForAction(markSpam));
        ASSERT_TRUE(tool);
        setDestructiveRole(tool);
        toolbar->move(0, 60);
        toolbar->adjustSize();
        window.show();
        for (QAbstractButton* button :
             {static_cast<QAbstractButton*>(remove), static_cast<QAbstractButton*>(tool)}) {
            SCOPED_TRACE(button->text().toStdString());
            const QColor title = button->palette().color(QPalette::Active, QPalette::ButtonText);
            EXPECT_LE(hueDistance(title, statusRed()), 6);
            EXPECT_GT(title.hslSaturationF(), 0.5);
            const QImage image = button->grab().toImage();
            const int frame = button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button);
            const int y = image.height() / 2;
            const QColor ground = image.pixelColor(frame + 1, y);
            const int line = button->fontMetrics().height();
            EXPECT_GE(strongestContrast(image, QRect(0, y - line / 2, image.width(), line), ground),
                      minimumTextContrast);
        }
    }
}

// A tool bar's symbols are drawn in their titles' colour, the destructive one's red too, not in the
// lighter grey of a symbol that stands alone.
TEST_F(WidgetsTest, ToolBarSymbolsTakeTheirTitlesColour) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QToolBar toolbar;
        QAction* refresh = toolbar.addAction(symbolIcon("arrow.clockwise"), "Refresh");
        QAction* markSpam = toolbar.addAction(symbolIcon("trash"), "Mark spam");
        setDestructiveRole(qobject_cast<QToolButton*>(toolbar.widgetForAction(markSpam)));
        showSymbolsInTitleColour(&toolbar);
        for (QAction* action : {refresh, markSpam}) {
            const QColor title =
                toolbar.widgetForAction(action)->palette().color(QPalette::Active, QPalette::ButtonText);
            EXPECT_EQ(shapeColour(action->icon().pixmap(32, 32).toImage()), title)
                << action->text().toStdString();
        }
    }
}

// Secondary text reaches its contrast as drawn, not only as set: a short word in the caption font,
// smoothed, never shows its colour in full.
TEST_F(WidgetsTest, ACaptionInTheSecondaryStyleReadsAsDrawn) {
    keepSecondaryTextReadable(&test::application());
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        for (const char* text : {"To", "From", "demo@quillharbor.local"}) {
            QLabel* caption = makeLabel(text, TextSize::caption, &window);
            setSecondaryStyle(caption);
            column->addWidget(caption);
        }
        window.show();
        for (QLabel* caption : window.findChildren<QLabel*>()) {
            const QImage image = caption->grab().toImage();
            EXPECT_GE(strongestContrast(image, image.rect(), desktop.window), minimumTextContrast)
                << caption->text().toStdString();
        }
    }
}

// Text in a status colour (a red error line, a green or orange status) reads as drawn on every
// palette, in a shade of its own hue.
TEST_F(WidgetsTest, StatusTextReadsAsDrawnInItsHue) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QWidget window;
        auto* column = new QVBoxLayout(&window);
        for (const QColor& status : {statusRed(), statusGreen(), statusOrange()}) {
            QLabel* line = makeLabel("Sync failed", TextSize::caption, &window);
            setTextColor(line, status);
            column->addWidget(line);
        }
        window.show();
        const QColor statuses[] = {statusRed(), statusGreen(), statusOrange()};
        const QList<QLabel*> lines = window.findChildren<QLabel*>();
        ASSERT_EQ(lines.size(), 3);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(statuses[i].name().toStdString());
            const QImage image = lines[i]->grab().toImage();
            EXPECT_GE(strongestContrast(image, image.rect(), desktop.window), minimumTextContrast);
            const QColor shown = lines[i]->palette().color(QPalette::Active, QPalette::WindowText);
            EXPECT_LE(hueDistance(shown, statuses[i]), 6);
        }
    }
}

// The title of a selected row reads on the selection as drawn: a desktop's accent can be too light
// for the white text it hands over with it.
TEST_F(WidgetsTest, ASelectedRowsTitleReadsOnEveryPalette) {
    keepSecondaryTextReadable(&test::application());
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        QListWidget list;
        list.addItems({"Inbox", "Auto-moved"});
        list.item(0)->setSelected(true);
        list.show();
        const QImage image = list.viewport()->grab().toImage();
        const QRect row = list.visualItemRect(list.item(0));
        const QColor selection = image.pixelColor(row.right() - 4, row.center().y());
        EXPECT_GE(strongestContrast(image, row.adjusted(1, 1, -1, -1), selection), minimumTextContrast);
    }
}

// The large prominent action of an empty state ("Open Settings") keeps its title readable on every
// row of its fill: its height reaches far into the style's gradient.
TEST_F(WidgetsTest, ALargeProminentButtonsTitleReadsOnItsWholeFill) {
    for (const DesktopPalette& desktop : desktopPalettes) {
        SCOPED_TRACE(desktop.name);
        ApplicationPalette palette(desktop);
        EmptyStateView view("No rules yet", "list.bullet.rectangle", "Tag a message.");
        QPushButton* action = view.addAction("Open Settings", "gearshape");
        view.resize(600, 400);
        view.show();
        const QImage image = action->grab().toImage();
        const QColor title = action->palette().color(QPalette::Active, QPalette::ButtonText);
        const int frame = action->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, action);
        const int inside = 2 * frame + 1;  // past the frame and the style's light edge inside it
        for (int y = inside; y < image.height() - inside; ++y)
            EXPECT_GE(contrastRatio(title, image.pixelColor(inside, y)), minimumTextContrast) << "row " << y;
    }
}

}  // namespace
}  // namespace qh

namespace qh {
namespace {

// A run named after a desktop font has that font for its text: else the runs of every font could
// test one, whatever they are called.
TEST_F(WidgetsTest, TheDesktopFontIsTheOneTheRunNames) {
    const QByteArray named = qgetenv("QH_DESKTOP_FONT");
    if (named.isEmpty()) GTEST_SKIP() << "started without a desktop font named";
    EXPECT_EQ(QFontInfo(QApplication::font()).family().toStdString(), named.toStdString());
}

}  // namespace
}  // namespace qh
