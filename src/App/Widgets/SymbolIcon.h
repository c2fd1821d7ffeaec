#pragma once

#include <QIcon>
#include <QString>

namespace qh {

// An icon for one of the symbol names the window uses ("tray", "gearshape", ...): the desktop
// theme's icon of the matching freedesktop name, else the SVG bundled with the application.
QIcon symbolIcon(const QString& symbol);

// The freedesktop icon-theme name for a symbol, or an empty text for an unknown symbol.
QString themeNameForSymbol(const QString& symbol);

// The bundled fallback's resource path, ":/icons/<symbol>.svg".
QString bundledIconPath(const QString& symbol);

}  // namespace qh
