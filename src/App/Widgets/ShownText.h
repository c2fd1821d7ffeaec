#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <string_view>

#include "Core/Text.h"

namespace qh {

// A text from a server (subject, name, folder, error) can be megabytes long; a label or a row
// handed it lays it all out on the GUI thread, for seconds or minutes. A label, a row or an error
// line shows at most this many characters (UTF-16 units), the ellipsis included: enough that
// every ordinary text stays whole.
inline constexpr qsizetype maxShownTextLength = 2000;

// The text as a label or row shows it: whole when short enough, else its start and "…".
inline QString shownText(const QString& text) {
    if (text.size() <= maxShownTextLength) return text;
    qsizetype keep = maxShownTextLength - 1;
    if (text.at(keep - 1).isHighSurrogate()) --keep;  // never half a character
    return text.left(keep) + QChar(0x2026);
}

inline QString shownText(std::string_view utf8) {
    // A UTF-16 unit takes at most three UTF-8 bytes: this many bytes hold about the bound, so the
    // rest is never converted.
    constexpr size_t enoughBytes = static_cast<size_t>(maxShownTextLength) * 3;
    if (utf8.size() <= enoughBytes)
        return shownText(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
    const std::string_view head = utf8Head(utf8, enoughBytes);
    QString start = QString::fromUtf8(head.data(), static_cast<qsizetype>(head.size()));
    return shownText(start.append(QChar(0x2026)));
}

// Shows `text` in a line field as a bounded head, as a label would: a field lays out all it holds
// at each change, focus and paint, and a megabyte name froze its sheet for a second each time. The
// whole text is the caller's until the field is edited; an edit makes it what the field shows. A
// field that holds the text already, as its head or as typed past the bound, is left as it is.
template <class Field>
void showInField(Field* field, std::string_view text) {
    const QString shown = shownText(text);
    const QString current = field->text();
    if (current == shown) return;
    if (current.size() > maxShownTextLength && current.toUtf8() == QByteArrayView(text.data(), qsizetype(text.size())))
        return;
    field->setText(shown);
}

// The labels of `items` joined with ", " as a label shows them; labels past the bound are never made.
template <class Items, class Label>
QString shownJoined(const Items& items, Label label) {
    QString joined;
    for (const auto& item : items) {
        if (!joined.isEmpty()) joined += QStringLiteral(", ");
        joined += label(item);
        if (joined.size() > maxShownTextLength) break;  // the rest would be cut off anyway
    }
    return shownText(joined);
}

}  // namespace qh
