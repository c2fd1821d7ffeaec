/*
 * Tests Graphemes against ICU's character break iterator for the root locale, over texts with
 * emoji, flags, combining marks, joined sequences, complex scripts, control characters, CR LF and
 * lone surrogates. IcuBoundaries marks each UTF-16 position that ICU steps to. Then, at every
 * position from 0 to the length, it compares Graphemes' isBoundary, after and before with values
 * worked out from those marks.
 */
#include <gtest/gtest.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <QString>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "App/Widgets/Graphemes.h"

namespace qh {
namespace {

// Whatever way Graphemes takes through a text, it finds the boundaries ICU's own iterator steps
// through: `after`, `before` and `isBoundary` agree with them at every position, inside a surrogate
// pair too.
class IcuBoundaries {
  public:
    IcuBoundaries() {
        UErrorCode status = U_ZERO_ERROR;
        // If ICU cannot make the iterator, it stays null and sameAs reports that instead of
        // crashing.
        iterator_.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    }

    testing::AssertionResult sameAs(const QString& text) {
        if (!iterator_) return testing::AssertionFailure() << "ICU made no iterator";
        // Built from QString's own UTF-16 units, so ICU's positions are QString indices. The text
        // is kept in a member while the iterator works over it.
        units_ = icu::UnicodeString(reinterpret_cast<const UChar*>(text.utf16()), int32_t(text.size()));
        iterator_->setText(units_);
        // One more entry than the length, because the end of the text is a boundary too.
        std::vector<bool> boundary(size_t(text.size()) + 1, false);
        for (int32_t at = iterator_->first(); at != icu::BreakIterator::DONE; at = iterator_->next())
            boundary[size_t(at)] = true;
        Graphemes graphemes(text);
        qsizetype previous = 0;
        // The expected after(at) is the next boundary past at, capped at the end. The expected
        // before(at) is the last boundary before at, or 0. For "ab": after(0)=1, after(2)=2,
        // before(0)=0 and before(2)=1.
        for (qsizetype at = 0; at <= text.size(); ++at) {
            qsizetype next = std::min(at + 1, text.size());
            while (!boundary[size_t(next)]) ++next;
            if (graphemes.isBoundary(at) != boundary[size_t(at)] || graphemes.after(at) != next ||
                graphemes.before(at) != previous)
                return testing::AssertionFailure() << "the boundaries differ at " << at;
            // Updated after the check, so at a boundary before(at) still gives the boundary before
            // it.
            if (boundary[size_t(at)]) previous = at;
        }
        return testing::AssertionSuccess();
    }

  private:
    icu::UnicodeString units_;
    std::unique_ptr<icu::BreakIterator> iterator_;
};

TEST(Graphemes, FindTheBoundariesIcuFinds) {
    const struct {
        const char* name;
        QString text;
    } cases[] = {
        {"empty", QString()},
        {"ASCII", QStringLiteral("Weekly digest, 70% off")},
        {"an emoji and a dash among Latin", QString::fromUtf8("\U0001F525 LIMITED TIME OFFER \u2014 70% off!")},
        {"emoji side by side", QString::fromUtf8("\U0001F525\U0001F389\u2705")},
        {"line feeds and controls", QStringLiteral("a\nb\tc\x01\n")},
        {"CR LF", QStringLiteral("line\r\nnext\r\n")},
        {"a lone CR", QStringLiteral("a\rb")},
        {"a combining accent", QString::fromUtf8("Cafe\u0301 au lait")},
        {"a skin tone", QString::fromUtf8("ok \U0001F44D\U0001F3FD!")},
        {"flags", QString::fromUtf8("\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF")},
        {"a family joined", QString::fromUtf8("\U0001F468\u200D\U0001F469\u200D\U0001F467 home")},
        {"a keycap", QString::fromUtf8("press 1\uFE0F\u20E3")},
        {"a tag flag", QString::fromUtf8("\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F")},
        {"Hangul jamo", QString::fromUtf8("\u1100\u1161\u11A8 \uAC00\u11A8")},
        {"Thai with a spacing vowel", QString::fromUtf8("\u0E01\u0E49\u0E33\u0E01\u0E36\u0E48\u0E07")},
        {"Devanagari", QString::fromUtf8("\u0928\u092E\u0938\u094D\u0924\u0947")},
        {"an Arabic prefix", QString::fromUtf8("\u0600\u0661\u0662")},
        {"a lone surrogate", QString(QChar(0xD83D)) + QStringLiteral("ab") + QChar(0xDE00)},
    };
    // One iterator serves every case; each sameAs sets a new text on it.
    IcuBoundaries icu;
    for (const auto& c : cases) EXPECT_TRUE(icu.sameAs(c.text)) << c.name;
}

}  // namespace
}  // namespace qh
