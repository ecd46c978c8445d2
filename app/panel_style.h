#pragma once
// The panel's text styles and tones, shared by its sections: sizes relative to the application
// font, the named colours, labels that never read markup, and link-style buttons.

#include <string_view>

#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include "app/panel_items.h"

namespace qs::PanelStyle {

inline constexpr qreal captionScale = 0.85;
inline constexpr qreal caption2Scale = 0.78;
inline constexpr qreal calloutScale = 0.95;
inline constexpr int rowSymbolSize = 16;
inline constexpr int smallSymbolSize = 12;

QColor toneColor(PanelTone tone, const QWidget& widget);
// The tertiary tone: fainter than secondary.
QColor tertiaryColor(const QWidget& widget);
void setTextColor(QWidget* widget, const QColor& color);
void scaleFont(QWidget* widget, qreal factor);
// A label that shows its text as plain text (names may hold markup).
QLabel* plainLabel(QWidget* parent, bool wrap);
// A flat button drawn as a link, in the caption size.
QPushButton* linkButton(const QString& text, QWidget* parent);
// The symbol as a label's picture, remembered in its "symbol" property for tests.
void setSymbol(QLabel* label, std::string_view symbol, const QColor& color, int size);
QString qtext(std::string_view text);

}  // namespace qs::PanelStyle
