#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <QApplication>
#include <QFontMetrics>
#include <QImage>
#include <QTextLayout>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/PictureText.h"
#include "App/Widgets/TextStyle.h"
#include "App/Triage/RowText.h"

namespace qh::test {
namespace {

const QChar ellipsis(0x2026);

// A text made of letters and pictures, and where its pictures lie.
struct MixedText {
    std::string name;
    QString text;
    std::vector<std::pair<qsizetype, qsizetype>> pictures;
};

struct Part {
    const char* utf8;
    bool picture;
};

MixedText mixedText(std::string name, std::initializer_list<Part> parts, int times,
                    const QString& before = {}, const QString& after = {}) {
    MixedText mixed{std::move(name), before, {}};
    for (int time = 0; time < times; ++time) {
        for (const Part& part : parts) {
            const QString text = QString::fromUtf8(part.utf8);
            if (part.picture) mixed.pictures.emplace_back(mixed.text.size(), mixed.text.size() + text.size());
            mixed.text += text;
        }
    }
    mixed.text += after;
    return mixed;
}

const char* const thai = "\u0E01\u0E49\u0E33\u0E01\u0E36\u0E48\u0E07";  // with tone marks and a vowel sign
const char* const devanagari = "\u0928\u092E\u0938\u094D\u0924\u0947";  // with a virama and a vowel sign
const char* const bengali = "\u0986\u09AE\u09BE\u09B0";

std::vector<MixedText> mixedTexts() {
    return {
        mixedText("Thai before emoji", {{thai, false}, {"\U0001F64F\U0001F3FD", true}, {" ", false}}, 6),
        mixedText("Devanagari before a flag and a keycap",
                  {{devanagari, false}, {"\U0001F1EE\U0001F1F3", true}, {devanagari, false},
                   {"1\uFE0F\u20E3", true}, {" ", false}},
                  4),
        mixedText("Bengali before skin tones",
                  {{bengali, false}, {"\U0001F44D\U0001F3FD", true}, {bengali, false}, {"\U0001F44D\U0001F3FF", true}},
                  4),
        mixedText("combining marks on an emoji and after a flag",
                  {{thai, false}, {"\U0001F389\u0301", true}, {"\U0001F1EF\U0001F1F5\u0301", true}, {" ", false}},
                  5),
        mixedText("tag flags after Thai",
                  {{thai, false}, {"\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F", true}},
                  5),
        mixedText("Thai and Devanagari alone", {{thai, false}, {devanagari, false}, {" ", false}}, 6),
        // As the rules list quotes a phrase.
        mixedText("a clause of Thai, marks and emoji",
                  {{thai, false}, {"\u0E01\u0E49\u0E49\u0E49", false}, {"\U0001F64F\U0001F3FD", true},
                   {"\U0001F1EF\U0001F1F5", true}},
                  8, QStringLiteral("subject \u2287 \""), QStringLiteral("\"")),
    };
}

// The grapheme boundaries of a text as ICU finds them.
class Boundaries {
  public:
    explicit Boundaries(const QString& text) : text_(text) {
        UErrorCode status = U_ZERO_ERROR;
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        units_ = icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        iterator_->setText(units_);
    }
    bool at(qsizetype position) const { return iterator_->isBoundary(int32_t(position)); }

    // Whether `shown`, less an ellipsis at its end, is the text from one boundary to another.
    bool holdsWholeCharacters(QString shown) const {
        if (shown.endsWith(ellipsis)) shown.chop(1);
        for (qsizetype from = text_.indexOf(shown); from >= 0; from = text_.indexOf(shown, from + 1))
            if (at(from) && at(from + shown.size())) return true;
        return false;
    }

  private:
    QString text_;
    icu::UnicodeString units_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

bool hasLoneSurrogate(const QString& text) {
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate())
            ++i;
        else if (text[i].isSurrogate())
            return true;
    }
    return false;
}

// Whether the pictures of `mixed` that lie in its first `length` units are each one object of `laidOut`.
testing::AssertionResult picturesAreObjects(const MixedText& mixed, const triage::PictureText& laidOut,
                                            qsizetype length) {
    for (const auto& [start, end] : mixed.pictures) {
        if (end > length) break;
        const int position = laidOut.positionOf(start);
        if (laidOut.positionOf(end - 1) != position || laidOut.positionOf(end) != position + 1)
            return testing::AssertionFailure() << "the picture at " << start << " is not one object";
    }
    return testing::AssertionSuccess();
}

// Whether the lines a row draws end inside its cell, at least half of the last one showing: a cut
// text ends in its ellipsis, which must show.
testing::AssertionResult endsInsideTheCell(const triage::ShownRowText& row, int height) {
    const QTextLayout& drawn = row.layout.layout();
    if (drawn.lineCount() == 0) return testing::AssertionSuccess();
    const QTextLine last = drawn.lineAt(drawn.lineCount() - 1);
    const qreal bottom = row.offset.y() + last.y() + last.height();
    if (bottom <= height + last.height() / 2) return testing::AssertionSuccess();
    return testing::AssertionFailure() << drawn.lineCount() << " lines drawn reach " << bottom << " in a cell of "
                                       << height;
}

// From every place in a text, the characters before it and after it end where ICU says they do: a
// cut walked back from the end of an emoji must not pass over the character before it.
TEST(CharacterCuts, TheBoundaryBeforeAndAfterEveryPlaceIsTheNearestOne) {
    for (const MixedText& mixed : mixedTexts()) {
        SCOPED_TRACE(mixed.name);
        const Boundaries boundaries(mixed.text);
        qsizetype previous = 0;
        for (qsizetype position = 0; position <= mixed.text.size(); ++position) {
            if (boundaries.at(position)) previous = position;
            qsizetype next = position;
            while (!boundaries.at(next)) ++next;
            SCOPED_TRACE(position);
            EXPECT_EQ(triage::boundaryBefore(mixed.text, position), previous);
            EXPECT_EQ(triage::headOf(mixed.text, position).size(), next);
        }
    }
}

// Texts of pictures among letters that take marks, cut at every width, as a row of one line, a
// clause wrapped onto two or three lines and the pane's subject of up to four lines show them: no
// half character shows, each line shown is the text from one character to another, a cut text ends
// in an ellipsis that is drawn inside the cell, and each emoji that shows is a picture.
TEST(CharacterCuts, EveryWidthCutsBetweenCharactersAndKeepsEmojiPictures) {
    const QFont font = QApplication::font();
    const int lineHeight = QFontMetrics(font).height();
    for (const MixedText& mixed : mixedTexts()) {
        SCOPED_TRACE(mixed.name);
        const Boundaries boundaries(mixed.text);
        const int fullWidth = QFontMetrics(font).horizontalAdvance(mixed.text);
        const auto expectShownWell = [&](const QString& shown) {
            EXPECT_FALSE(hasLoneSurrogate(shown)) << shown.toStdString();
            for (const QString& line : shown.split(QChar::LineSeparator))
                EXPECT_TRUE(boundaries.holdsWholeCharacters(line)) << line.toStdString();
            // Nothing at all shows where not even the ellipsis fits. A word wider than its line is cut
            // inside that line, as an item view cuts it, and the lines after it go on to the end.
            if (shown != mixed.text && !QString(shown).remove(QChar::LineSeparator).isEmpty()) {
                const bool cutInsideALine =
                    shown.contains(ellipsis) && mixed.text.endsWith(shown.section(QChar::LineSeparator, -1));
                EXPECT_TRUE(shown.endsWith(ellipsis) || cutInsideALine) << shown.toStdString();
            }
        };
        triage::RowTextLayouts rows;
        for (int width = 1; width <= fullWidth + 8; ++width) {
            SCOPED_TRACE(width);
            for (const int lines : {1, 2, 3}) {
                triage::RowTextFormat format;
                format.font = font;
                format.size = QSize(width, lines * lineHeight);
                format.wrap = lines > 1;
                const triage::ShownRowText& row = rows.shown(mixed.text, format);
                expectShownWell(row.text);
                EXPECT_TRUE(endsInsideTheCell(row, format.size.height())) << row.text.toStdString();
                if (lines == 1) {
                    EXPECT_TRUE(picturesAreObjects(mixed, row.layout, row.text.size() - row.text.endsWith(ellipsis)));
                }
            }
        }
        for (int lines = 1; lines <= 4; ++lines) {
            LinesLabel subject(lines, LinesLabel::Reads::whole);
            subject.setText(mixed.text);
            for (int width = 1; width <= fullWidth / lines + 8; ++width) {
                SCOPED_TRACE(std::to_string(lines) + " lines at " + std::to_string(width));
                const ShownLines& shown = subject.shownAt(width);
                expectShownWell(shown.text);
                EXPECT_TRUE(picturesAreObjects(mixed, shown.layout, shown.text.size() - shown.text.endsWith(ellipsis)));
            }
        }
    }
}

// Lines of both directions, as a subject or a sender reads: a Latin start and Hebrew words, Arabic
// words with an emoji after each, a right-to-left text with a long English run.
struct TwoWayText {
    const char* name;
    QString text;
    QString kept;  // kept whole after the text, as the address after a name
    int lines;
    bool title;  // in the subject's font, else the caption's
};

std::vector<TwoWayText> twoWayTexts() {
    QString hebrew = QStringLiteral("BCH Latin head ");
    QString arabic;
    for (int i = 1; i <= 80; ++i) {
        hebrew += QString::fromUtf8("מילה") + QString::number(i) + u' ';
        QString digits = QString::number(i);
        for (QChar& digit : digits) digit = QChar(0x0660 + digit.digitValue());  // Arabic-Indic
        arabic += QString::fromUtf8("كلمة") + digits + QString::fromUtf8(" \xF0\x9F\x99\x82 ");
    }
    const QString english = QStringLiteral("and then a long English run that goes on for quite a while ").repeated(4);
    const QString rightToLeft = QString::fromUtf8("שלום רב לכולם ") + english + QString::fromUtf8("וסוף הדברים כאן");
    const QString address = QStringLiteral(" <sender@shop.example>");
    return {
        {"a Latin start and Hebrew words", hebrew, {}, 4, true},
        {"Arabic words and emoji", arabic, {}, 4, true},
        {"right to left with a long English run", rightToLeft, {}, 4, true},
        {"a Latin start and Hebrew words before the address", hebrew, address, 2, false},
        {"right to left with a long English run before the address", rightToLeft, address, 2, false},
        {"Arabic words and emoji before the address", arabic, address, 2, false},
    };
}

// A label's cut line shows the text it keeps in reading order and then the ellipsis, as that text
// shows as a line of its own: at every width of a range, pixel for pixel. The characters before a
// cut in a line of both directions lie on both sides of it, so clipping the line there shows others.
TEST(CharacterCuts, ACutLineShowsItsTextInReadingOrderThenTheEllipsis) {
    for (const TwoWayText& two : twoWayTexts()) {
        SCOPED_TRACE(two.name);
        LinesLabel label(two.lines, LinesLabel::Reads::whole);
        const QFont font = two.title ? textFont(QApplication::font(), TextSize::title2, true) : captionFont(QApplication::font());
        label.setFont(font);
        label.setText(two.text, two.kept);
        int cuts = 0;
        const auto cutAt = [&](int width) {
            label.resize(width, label.heightForWidth(width));
            const ShownLines& shown = label.shownAt(label.contentsRect().width());
            if (!two.kept.isEmpty()) {
                // The text before the address is cut, the lines never.
                EXPECT_FALSE(shown.cut) << shown.text.toStdString();
                EXPECT_TRUE(shown.text.endsWith(QChar(0x2026) + two.kept)) << shown.text.toStdString();
                EXPECT_TRUE(two.text.startsWith(shown.text.chopped(two.kept.size() + 1))) << "the text up to the cut";
            }
            if (!shown.cut) return;
            ++cuts;
            ASSERT_TRUE(shown.text.endsWith(QChar(0x2026)));
            ASSERT_TRUE(two.text.startsWith(shown.text.chopped(1))) << "the text up to the cut";
            const QTextLine line = shown.layout.layout().lineAt(shown.lineCount - 1);
            const QString cutLine = shown.text.mid(shown.lines.back().start);

            // The cut line's text as a line of its own, read in the label's direction.
            LinesLabel alone(1);
            alone.setFont(font);
            alone.setContentsMargins(0, 4, 0, 4);  // room for a band a pixel past the line
            const QChar mark(two.text.isRightToLeft() ? 0x200F : 0x200E);
            alone.setText(mark + cutLine);
            alone.resize(width, alone.heightForWidth(width));
            const ShownLines& aloneShown = alone.shownAt(alone.contentsRect().width());
            ASSERT_FALSE(aloneShown.cut) << cutLine.toStdString();
            ASSERT_EQ(aloneShown.lineCount, 1) << cutLine.toStdString();
            const QTextLine aloneLine = aloneShown.layout.layout().lineAt(0);

            // Each from its ascent over the baseline to its descent under it.
            const int up = int(std::ceil(aloneLine.ascent()));
            const int down = int(std::ceil(aloneLine.descent()));
            const auto band = [&](QWidget& widget, qreal baseline) {
                const int y = widget.contentsRect().top() + int(std::lround(baseline));
                return widget.grab().toImage().convertToFormat(QImage::Format_ARGB32).copy(0, y - up, width, up + down);
            };
            const QImage drawn = band(label, line.y() + line.ascent());
            const QImage expected = band(alone, aloneLine.ascent());
            if (drawn != expected) {
                drawn.save(QStringLiteral("cut-line-drawn.png"));
                expected.save(QStringLiteral("cut-line-expected.png"));
                ADD_FAILURE() << "the cut line shows otherwise than " << cutLine.toStdString();
            }
        };
        // A text before an address is cut to a budget measured on its own, at widths of a narrow
        // and a wide pane alike.
        const int widest = two.kept.isEmpty() ? 300 : 700;
        for (int width = 240; width < widest; ++width) {
            SCOPED_TRACE(width);
            cutAt(width);
        }
        if (two.kept.isEmpty()) {
            EXPECT_GT(cuts, 0) << "some widths cut the text";
        }
    }
}

// A row's cut lines show the text up to each cut, in reading order, then the ellipsis: its lines are
// laid out anew from that text, never clipped.
TEST(CharacterCuts, ARowCutsTwoWayTextsInReadingOrder) {
    const QFont font = QApplication::font();
    const int lineHeight = QFontMetrics(font).height();
    triage::RowTextLayouts rows;
    for (const TwoWayText& two : twoWayTexts()) {
        SCOPED_TRACE(two.name);
        for (const Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft}) {
            for (const int lines : {1, 2}) {
                for (int width = 240; width < 300; ++width) {
                    SCOPED_TRACE(std::to_string(lines) + " lines at " + std::to_string(width));
                    triage::RowTextFormat format;
                    format.font = font;
                    format.size = QSize(width, lines * lineHeight);
                    format.direction = direction;
                    format.wrap = lines > 1;
                    const triage::ShownRowText& row = rows.shown(two.text, format);
                    // An item view's eliding joins a cut Arabic letter to the ellipsis, and cuts a
                    // wrapped line too wide for the cell where it is, going on after it.
                    QString read = row.text;
                    read.remove(QChar::LineSeparator).remove(QChar(0x200D));
                    EXPECT_TRUE(read.endsWith(QChar(0x2026))) << row.text.toStdString();
                    qsizetype at = 0;
                    for (const QString& piece : read.split(QChar(0x2026), Qt::SkipEmptyParts)) {
                        const qsizetype found = two.text.indexOf(piece, at);
                        EXPECT_TRUE(at == 0 ? found == 0 : found >= at) << row.text.toStdString();
                        at = found + piece.size();
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qh::test

