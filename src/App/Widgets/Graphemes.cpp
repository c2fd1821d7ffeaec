#include "App/Widgets/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace qh {
namespace {

using BreakIterator = std::unique_ptr<icu::BreakIterator>;

// The iterators this thread made and is not using now.
std::vector<BreakIterator>& spareIterators() {
    thread_local std::vector<BreakIterator> spare;
    return spare;
}

BreakIterator takeIterator() {
    std::vector<BreakIterator>& spare = spareIterators();
    if (!spare.empty()) {
        BreakIterator iterator = std::move(spare.back());
        spare.pop_back();
        return iterator;
    }
    UErrorCode status = U_ZERO_ERROR;
    BreakIterator made(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return U_SUCCESS(status) ? std::move(made) : nullptr;
}

}  // namespace

struct Graphemes::Iterator {
    BreakIterator iterator;
};

Graphemes::Graphemes(QStringView text)
    : iterator_(std::make_unique<Iterator>()),
      text_(text),
      size_(std::min<qsizetype>(text.size(), std::numeric_limits<int32_t>::max())) {
    iterator_->iterator = takeIterator();
    if (!iterator_->iterator) return;
    static const char16_t empty[] = u"";
    UErrorCode status = U_ZERO_ERROR;
    UText utext = UTEXT_INITIALIZER;
    utext_openUChars(&utext, size_ > 0 ? text.utf16() : empty, size_, &status);
    // The iterator keeps a shallow copy of the UText, over the same characters.
    if (U_SUCCESS(status)) iterator_->iterator->setText(&utext, status);
    utext_close(&utext);
    if (U_FAILURE(status)) iterator_->iterator.reset();
}

Graphemes::~Graphemes() {
    if (iterator_->iterator) spareIterators().push_back(std::move(iterator_->iterator));
}

// Without an iterator (ICU could not make one) each code point is a character of its own: never
// half a surrogate pair, at least.

qsizetype Graphemes::after(qsizetype position) {
    if (position >= size_) return size_;
    if (position < 0) return 0;
    if (!iterator_->iterator) return isBoundary(position + 1) ? position + 1 : position + 2;
    const int32_t found = iterator_->iterator->following(static_cast<int32_t>(position));
    return found == icu::BreakIterator::DONE ? size_ : found;
}

qsizetype Graphemes::before(qsizetype position) {
    if (position <= 0) return 0;
    if (position > size_) return size_;
    if (!iterator_->iterator) return isBoundary(position - 1) ? position - 1 : position - 2;
    // ICU reads a position inside a surrogate pair as the pair's start, and would pass over a
    // boundary there: the first after it gives the same answer.
    const bool insidePair = position < size_ && text_[position - 1].isHighSurrogate() && text_[position].isLowSurrogate();
    const int32_t found = iterator_->iterator->preceding(static_cast<int32_t>(insidePair ? position + 1 : position));
    return found == icu::BreakIterator::DONE ? 0 : found;
}

bool Graphemes::isBoundary(qsizetype position) {
    if (position <= 0 || position >= size_) return true;
    if (iterator_->iterator) return iterator_->iterator->isBoundary(static_cast<int32_t>(position));
    return !(text_[position - 1].isHighSurrogate() && text_[position].isLowSurrogate());
}

qsizetype graphemeBoundaryAtOrBefore(QStringView text, qsizetype position) {
    return Graphemes(text).atOrBefore(position);
}

qsizetype graphemeBoundaryAtOrAfter(QStringView text, qsizetype position) {
    return Graphemes(text).atOrAfter(position);
}

qsizetype graphemesLength(QStringView text, qsizetype count) {
    if (count >= text.size()) return text.size();
    Graphemes graphemes(text);
    qsizetype position = 0;
    for (qsizetype i = 0; i < count && position < text.size(); ++i) position = graphemes.after(position);
    return position;
}

}  // namespace qh
