/*
 * Builds the small widgets and text pieces of the prompt windows, without state of its own.
 * Widgets are created under the parent passed in, which then owns them. The device-id line and the
 * symbol line both start from text(), so neither reads markup, and the suite line is a symbol line
 * with a smaller font.
 */
#include "app/prompt_parts.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QHBoxLayout>

#include "app/symbol_icon.h"

namespace qs::PromptParts {

QColor secondary(const QWidget& widget) {
  auto color = widget.palette().color(QPalette::WindowText);
  color.setAlphaF(0.62f);
  return color;
}

QColor tertiary(const QWidget& widget) {
  auto color = widget.palette().color(QPalette::WindowText);
  color.setAlphaF(0.42f);
  return color;
}

QLabel* symbol(std::string_view name, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(symbolPixmap(name, color, size));
  label->setFixedSize(size, size);
  label->setProperty("symbol", QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  return label;
}

QLabel* text(const QString& content, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Set before the content, since a QLabel otherwise guesses from the text whether it is rich
  // text.
  label->setTextFormat(Qt::PlainText);
  label->setText(content);
  return label;
}

QLabel* deviceID(const std::string& fingerprint, QWidget* parent) {
  auto* label = text(QString(deviceIDPrefix) + QString::fromStdString(fingerprint), parent);
  auto font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  // The system's fixed font brings its own size, so the size comes from the label's current font:
  // 10 pt gives 8.5 pt.
  font.setPointSizeF(label->font().pointSizeF() * 0.85);
  label->setFont(font);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // Must follow the line above, because setting the interaction flags also sets a focus policy.
  label->setFocusPolicy(Qt::NoFocus);
  auto palette = label->palette();
  palette.setColor(QPalette::WindowText, tertiary(*label));
  label->setPalette(palette);
  return label;
}

QWidget* symbolLine(std::string_view symbolName, const QString& content, const QColor& color, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  // The symbol is as tall as one line of text in the row's font.
  const int size = row->fontMetrics().height();
  layout->addWidget(symbol(symbolName, size, color, row));
  auto* label = text(content, row);
  auto palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
  layout->addWidget(label, 1);
  return row;
}

// The parent must not be null: its palette supplies the colour.
QWidget* suiteLine(CipherSuite suite, QWidget* parent) {
  const std::string_view symbolName = suite.isHardened() ? "lock.shield.fill" : "lock.fill";
  const auto title = suite.title();
  auto* row = symbolLine(symbolName, QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size())),
                         secondary(*parent), parent);
  // Set once the row is built: the label inherits the smaller font, while the symbol keeps the
  // size measured from the larger one.
  row->setFont(scaled(row->font(), 0.85));
  return row;
}

// A negative weight keeps that of the base font, which must be sized in points, as pointSizeF()
// gives -1 for a pixel size.
QFont scaled(const QFont& base, qreal factor, int weight) {
  QFont font(base);
  font.setPointSizeF(base.pointSizeF() * factor);
  if (weight >= 0) font.setWeight(static_cast<QFont::Weight>(weight));
  return font;
}

QString fittedName(const std::string& name, const QFont& font, int width) {
  const QString whole = QString::fromStdString(name);
  const QFontMetrics metrics(font);
  const QString quoted = QString("“") + whole + QString("”");
  bool fits = true;
  // The marks stay attached to the first and last word and are measured with them: “Living and
  // Room” for the name Living Room.
  for (const auto& word : quoted.split(' ', Qt::SkipEmptyParts)) fits = fits && metrics.horizontalAdvance(word) <= width;
  if (fits) return whole;
  // Room for both marks is taken off first: with a width of 200 and marks of 10 together, the name
  // gets 190.
  return metrics.elidedText(whole, Qt::ElideMiddle, width - metrics.horizontalAdvance(QString("“”")));
}

}  // namespace qs::PromptParts
