/*
 * Turns tones, scales and symbol names into concrete Qt colours, fonts and widgets. The functions
 * keep no state: palette-based colours are worked out from the widget passed in, and the setters
 * copy a widget's palette or font, change the copy and set it back.
 */
#include "app/panel_style.h"

#include <QApplication>
#include <QPalette>

#include "app/symbol_icon.h"

namespace qs::PanelStyle {

// Primary and secondary follow the widget's palette; green, orange and red are fixed and look the
// same under any palette.
QColor toneColor(PanelTone tone, const QWidget& widget) {
  switch (tone) {
    case PanelTone::primary:
      return widget.palette().color(QPalette::WindowText);
    case PanelTone::secondary: {
      auto color = widget.palette().color(QPalette::WindowText);
      color.setAlphaF(0.62f);
      return color;
    }
    case PanelTone::green:
      return QColor(0x1f, 0x9d, 0x3a);
    case PanelTone::orange:
      return QColor(0xe0, 0x7a, 0x00);
    case PanelTone::red:
      return QColor(0xd9, 0x30, 0x25);
  }
  // Reached only for a value outside the cases above, which then reads as primary.
  return widget.palette().color(QPalette::WindowText);
}

QColor tertiaryColor(const QWidget& widget) {
  auto color = widget.palette().color(QPalette::WindowText);
  color.setAlphaF(0.42f);
  return color;
}

void setTextColor(QWidget* widget, const QColor& color) {
  auto palette = widget->palette();
  // Labels draw with WindowText, entry fields with Text and buttons with ButtonText, so one call
  // suits any of them.
  palette.setColor(QPalette::WindowText, color);
  palette.setColor(QPalette::Text, color);
  palette.setColor(QPalette::ButtonText, color);
  widget->setPalette(palette);
}

void scaleFont(QWidget* widget, qreal factor) {
  auto font = widget->font();
  // The base is the application font, not the widget's own, so repeated calls do not add up: at 10
  // pt, a factor of 0.85 gives 8.5 pt every time.
  font.setPointSizeF(QApplication::font().pointSizeF() * factor);
  widget->setFont(font);
}

QLabel* plainLabel(QWidget* parent, bool wrap) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(wrap);
  return label;
}

QPushButton* linkButton(const QString& text, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFlat(true);
  button->setAutoDefault(false);
  button->setCursor(Qt::PointingHandCursor);
  scaleFont(button, captionScale);
  // A link takes no more room than its text.
  button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0px 2px; color: %1; }")
                            .arg(button->palette().color(QPalette::Link).name()));
  return button;
}

void setSymbol(QLabel* label, std::string_view symbol, const QColor& color, int size) {
  label->setFixedSize(size, size);
  label->setPixmap(symbolPixmap(symbol, color, size));
  label->setProperty("symbol", qtext(symbol));
}

// The length is passed along because a string_view need not end in a null character.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace qs::PanelStyle
