#pragma once

class QCheckBox;
class QLineEdit;
class QToolBar;

namespace qh {

// Keeps the outline of a check box, or of a text field, readable (3:1 against the ground around it
// and the fill inside): a style that draws it from the palette can leave it all but invisible on a
// dark one. Where the style's own outline is faint, an outline in the secondary text colour is
// drawn over it, except while the control has the focus, which the style marks there.
void keepOutlineVisible(QCheckBox* box);
void keepOutlineVisible(QLineEdit* field);

// The symbols of a tool bar's buttons in the colour of their titles (a destructive button's red
// too), not in the lighter grey of a symbol that stands alone. Call it after the buttons' looks
// are set.
void showSymbolsInTitleColour(QToolBar* toolbar);

}  // namespace qh
