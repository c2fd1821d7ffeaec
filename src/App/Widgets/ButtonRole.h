#pragma once

class QAbstractButton;
class QPalette;

namespace qh {

// The bordered-prominent look: filled with the accent colour, in a shade deep enough for its text,
// a symbol on it in the colour of its text, and side padding. Only the enabled states take it: a disabled
// prominent button looks like any other disabled button. `prominent` false undoes it.
void setProminentStyle(QAbstractButton* button, bool prominent = true);
// Room beside the title, as a filled button needs for its title not to crowd its edges: the
// prominent style sets it, and controls whose buttons take that style in turn set it on all of
// them, so that none changes width when it does.
void setSidePadding(QAbstractButton* button);
// The destructive role: red text while the button can be pressed.
void setDestructiveRole(QAbstractButton* button);
// The large control size: taller, with more room around the text.
void setLargeControlSize(QAbstractButton* button);

// The colours of the two looks above, over a palette, for buttons that are painted, not made.
QPalette prominentPalette(const QPalette& base);
QPalette destructivePalette(const QPalette& base);

}  // namespace qh
