#include "Core/Text.h"

#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

namespace qh {
namespace {

icu::UnicodeString fromUtf8(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const auto* normalizer = icu::Normalizer2::getNFCInstance(status);
    auto result = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? result : text;
}

}  // namespace

std::string lowercased(std::string_view text) {
    auto s = fromUtf8(text);
    s.toLower(icu::Locale::getRoot());
    return toUtf8(s);
}

bool containsIgnoringCase(std::string_view haystack, std::string_view needle) {
    if (needle.empty()) return false;
    auto h = nfc(fromUtf8(haystack));
    auto n = nfc(fromUtf8(needle));
    h.foldCase();
    n.foldCase();
    return h.indexOf(n) >= 0;
}

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return nfc(fromUtf8(a)) == nfc(fromUtf8(b));
}

bool canonicalLess(std::string_view a, std::string_view b) {
    return toUtf8(nfc(fromUtf8(a))) < toUtf8(nfc(fromUtf8(b)));
}

}  // namespace qh
