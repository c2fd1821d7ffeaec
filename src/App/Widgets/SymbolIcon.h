#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qh {

// An icon for one of the symbol names the window uses ("tray", "gearshape", ...): the desktop
// theme's icon of the matching freedesktop name, else the SVG bundled with the application.
QIcon symbolIcon(const QString& symbol);

// The symbol drawn `side` pixels square in one colour, for a symbol the page shows in a colour of
// its own (a red warning, say).
QPixmap symbolPixmap(const QString& symbol, int side, const QColor& colour);

// The freedesktop icon-theme name for a symbol, or an empty text for an unknown symbol.
QString themeNameForSymbol(const QString& symbol);

// The bundled fallback's resource path, ":/icons/<symbol>.svg".
QString bundledIconPath(const QString& symbol);

}  // namespace qh
