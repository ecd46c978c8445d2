#pragma once
// The symbols the panel, the prompts and the tray draw, painted with QPainter from their names
// (a bare X server has no icon theme to take them from). Each name is one of the system's symbol
// names; the drawing is a plain rendition of it in one colour.

#include <string_view>

#include <QColor>
#include <QIcon>
#include <QPixmap>

namespace qs {

// True for the names below that have a drawing.
bool isKnownSymbol(std::string_view name);

// A square picture of `size` device-independent pixels; fully transparent for an unknown name.
QPixmap symbolPixmap(std::string_view name, const QColor& color, int size);

// The symbol at the usual icon sizes, for buttons, windows and the tray.
QIcon symbolIcon(std::string_view name, const QColor& color);

}  // namespace qs
