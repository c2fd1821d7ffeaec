#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace qh {

// An icon for one of the symbol names the window uses ("tray", "gearshape", ...), always drawn from
// the SVG bundled with the application: the window names a symbol by its shape and colour, which a
// desktop theme's icon of a similar name does not keep. Its greys take the text colours of the
// application palette in use. Each size is drawn once and kept.
QIcon symbolIcon(const QString& symbol);
// The symbol in a colour of its own (see symbolPixmap), in every size.
QIcon symbolIcon(const QString& symbol, const QColor& colour);
// The symbol an icon of symbolIcon draws; empty for any other icon.
QString symbolName(const QIcon& icon);

// The symbol drawn `side` pixels square in a colour of its own (a red warning, say): its shape takes
// the colour, and a white mark inside it (the "!" of a warning) stays white.
QPixmap symbolPixmap(const QString& symbol, int side, const QColor& colour);

// The bundled drawing's resource path, ":/icons/<symbol>.svg".
QString bundledIconPath(const QString& symbol);

}  // namespace qh
