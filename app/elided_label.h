#pragma once
// A one-line label that shortens its text in the middle to the width it is given, and asks for no
// width of its own: a long name never widens the row it sits in. Its tooltip holds the whole text.

#include <QLabel>
#include <QString>

namespace qs {

class ElidedLabel final : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};

}  // namespace qs
