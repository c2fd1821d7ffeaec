#pragma once

// The settings page draws with the window's shared text styles, colours and spinner; these names
// stay for the sections that still use them.
#include <QColor>
#include <QFont>
#include <QWidget>

#include "App/Widgets/Spinner.h"
#include "App/Widgets/TextStyle.h"

namespace qh {

inline QFont settingsFont(const QFont& base, TextSize size, bool bold = false) { return textFont(base, size, bold); }
inline void setSettingsTextColor(QWidget* widget, const QColor& color) { setTextColor(widget, color); }
inline void setSettingsSecondaryStyle(QWidget* widget) { setSecondaryStyle(widget); }
inline QColor settingsRed() { return statusRed(); }
inline QColor settingsOrange() { return statusOrange(); }
// An indeterminate progress indicator of text height.
inline QWidget* makeBusyIndicator(QWidget* parent = nullptr) { return new Spinner(parent); }

}  // namespace qh
