#pragma once

#include "App/Widgets/ShownText.h"

namespace qh {

// An error text can quote whatever a server sent; every error line and banner is bounded as any
// other shown text is.
inline constexpr qsizetype maxShownErrorLength = maxShownTextLength;

inline QString shownErrorText(const QString& text) {
    return shownText(text);
}
inline QString shownErrorText(std::string_view utf8) {
    return shownText(utf8);
}

}  // namespace qh
