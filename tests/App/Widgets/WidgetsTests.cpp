#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>

#include "App/AppTestSupport.h"
#include "App/Widgets/Alert.h"
#include "App/Widgets/ButtonRole.h"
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
    };
    // The neutral symbols are drawn in the palette's text colour.
    const QColor text = QApplication::palette().color(QPalette::Active, QPalette::WindowText);
    for (const Case& c : {Case{"trash.fill", QColor("#e03c31")}, Case{"gearshape", text},
                          Case{"arrow.uturn.backward.circle", text},
                          Case{"exclamationmark.triangle.fill", QColor("#f39c12")}}) {
        const QImage image = symbolIcon(c.symbol).pixmap(32, 32).toImage();
        EXPECT_EQ(countPixels(image, [&](const QColor& p) { return near(p, green); }), 0) << c.symbol;
        EXPECT_GT(countPixels(image, [&](const QColor& p) { return near(p, c.own); }), 8) << c.symbol;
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
        EXPECT_EQ(destructive->palette().color(group, QPalette::ButtonText), statusRed());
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

// A palette as a desktop hands it over. Qt's own placeholder colour is black at half opacity, which
// a dark scheme that sets only the main colours keeps.
struct DesktopPalette {
    const char* name;
    QColor window, base, text, highlight, highlightedText;
    QColor placeholder = QColor(0, 0, 0, 128);
};

const DesktopPalette desktopPalettes[] = {
    {"light", QColor("#efefef"), QColor("#ffffff"), QColor("#000000"), QColor("#308cc6"), QColor("#ffffff")},
    {"light with a pale accent", QColor("#f6f5f4"), QColor("#ffffff"), QColor("#2e3436"), QColor("#3daee9"),
     QColor("#ffffff")},
    {"dark scheme, light placeholder left over", QColor("#232629"), QColor("#1b1e20"), QColor("#fcfcfc"),
     QColor("#3daee9"), QColor("#fcfcfc")},
    {"dark with dark text on a pale accent", QColor("#202124"), QColor("#292a2d"), QColor("#e8eaed"),
     QColor("#8ab4f8"), QColor("#202124"), QColor("#5f6368")},
};

QPalette makePalette(const DesktopPalette& desktop) {
    QPalette palette;
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        palette.setColor(group, QPalette::Window, desktop.window);
        palette.setColor(group, QPalette::Button, desktop.window);
        palette.setColor(group, QPalette::Base, desktop.base);
        palette.setColor(group, QPalette::AlternateBase, desktop.base);
        palette.setColor(group, QPalette::WindowText, desktop.text);
        palette.setColor(group, QPalette::Text, desktop.text);
        palette.setColor(group, QPalette::ButtonText, desktop.text);
        palette.setColor(group, QPalette::Highlight, desktop.highlight);
        palette.setColor(group, QPalette::HighlightedText, desktop.highlightedText);
        palette.setColor(group, QPalette::PlaceholderText, desktop.placeholder);
    }
    return palette;
}

// Puts a desktop's palette on the application for one test, and the one before back after it.
class ApplicationPalette {
public:
    explicit ApplicationPalette(const DesktopPalette& desktop) : saved_(QApplication::palette()) {
        QApplication::setPalette(makePalette(desktop));
    }
    ~ApplicationPalette() { QApplication::setPalette(saved_); }

private:
    QPalette saved_;
};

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
        for (const char* symbol : {"gearshape", "tray", "folder", "arrow.clockwise", "xmark.circle.fill"}) {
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

}  // namespace
}  // namespace qh
