#pragma once

#include <QString>
#include <QtGlobal>
#include <string_view>

namespace qh {

// An error text can quote whatever a server sent, megabytes of it; a label handed that lays it
// out on the GUI thread for minutes. Every error line and banner shows at most this many
// characters (UTF-16 units), the ellipsis included.
inline constexpr qsizetype maxShownErrorLength = 2000;

// The text as an error line shows it: whole when short enough, else its start and "…".
inline QString shownErrorText(const QString& text) {
    if (text.size() <= maxShownErrorLength) return text;
    qsizetype keep = maxShownErrorLength - 1;
    if (text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
    return text.left(keep) + QChar(0x2026);
}

inline QString shownErrorText(std::string_view utf8) {
    // A UTF-16 unit takes at most three UTF-8 bytes: this many bytes hold about the bound, so the
    // rest is never converted.
    constexpr size_t enoughBytes = static_cast<size_t>(maxShownErrorLength) * 3;
    if (utf8.size() <= enoughBytes)
        return shownErrorText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    size_t cut = enoughBytes;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    QString start = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(cut));
    return shownErrorText(start.append(QChar(0x2026)));
}

}  // namespace qh
