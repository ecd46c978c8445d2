/*
 * Keeps the whole text in full_ and gives QLabel only a cut copy, made anew whenever the text or
 * the width changes.
 */
#include "app/elided_label.h"

#include <algorithm>

#include <QResizeEvent>

namespace qs {

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setWordWrap(false);
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void ElidedLabel::setFullText(const QString& text) {
  if (text == full_) return;
  full_ = text;
  setToolTip(text);
  elide();
}

QSize ElidedLabel::minimumSizeHint() const { return QSize(0, QLabel::minimumSizeHint().height()); }

QSize ElidedLabel::sizeHint() const {
  // Measured from full_ and not from the text shown, since a cut text would report too small a
  // width.
  return QSize(fontMetrics().horizontalAdvance(full_), QLabel::sizeHint().height());
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() { setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, width()))); }

}  // namespace qs
