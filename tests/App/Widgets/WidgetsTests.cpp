#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>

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
    for (const Case& c : {Case{"trash.fill", QColor("#e03c31")}, Case{"gearshape", QColor("#555555")},
                          Case{"arrow.uturn.backward.circle", QColor("#555555")},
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
        EXPECT_EQ(prominent->palette().color(group, QPalette::Button), application.color(group, QPalette::Highlight));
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
              QApplication::palette().color(QPalette::Active, QPalette::Highlight));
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

}  // namespace
}  // namespace qh
