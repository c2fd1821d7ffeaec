#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>

#include <QApplication>
#include <QFontMetrics>
#include <QTextLayout>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "App/Widgets/LinesLabel.h"
#include "App/Widgets/PictureText.h"
#include "App/Triage/RowText.h"
#include "App/Widgets/LinesLabel.h"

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

}  // namespace
}  // namespace qh::test

