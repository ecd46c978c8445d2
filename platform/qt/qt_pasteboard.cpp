/*
 * Reads and replaces the contents of the application's clipboard and counts its changes. Changes
 * reported by Qt raise the count through the signal handler, while both setters go through
 * replace(), which mutes that handler and raises the count itself.
 */
#include "platform/qt/qt_pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QString>
#include <QStringList>

namespace qs {

QtPasteboard::QtPasteboard() : clipboard_(QGuiApplication::clipboard()) {
  // The handler captures this and has no context object to end it, so the destructor must
  // disconnect it.
  changed_ = QObject::connect(clipboard_, &QClipboard::dataChanged, [this] {
    if (!writing_) ++changeCount_;
  });
}

QtPasteboard::~QtPasteboard() { QObject::disconnect(changed_); }

std::vector<std::string> QtPasteboard::types() const {
  std::vector<std::string> out;
  if (const QMimeData* contents = clipboard_->mimeData()) {
    for (const QString& format : contents->formats()) out.push_back(format.toStdString());
  }
  return out;
}

std::optional<std::string> QtPasteboard::text() const {
  const QMimeData* contents = clipboard_->mimeData();
  // No text gives nullopt, which differs from a text that is empty.
  if (contents == nullptr || !contents->hasText()) return std::nullopt;
  return contents->text().toStdString();
}

std::optional<Bytes> QtPasteboard::imageData() const {
  const QMimeData* contents = clipboard_->mimeData();
  if (contents == nullptr) return std::nullopt;
  const QStringList formats = contents->formats();
  // The order of imageTypes decides: the first type with any bytes wins, and one that is offered
  // but empty is passed over.
  for (const char* type : imageTypes) {
    if (!formats.contains(QString::fromLatin1(type))) continue;
    const QByteArray bytes = contents->data(QString::fromLatin1(type));
    if (bytes.isEmpty()) continue;
    const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.constData());
    return Bytes(data, data + bytes.size());
  }
  return std::nullopt;
}

std::uint64_t QtPasteboard::setText(const std::string& value) {
  auto* contents = new QMimeData;
  contents->setText(QString::fromStdString(value));
  return replace(contents);
}

std::uint64_t QtPasteboard::setPng(const Bytes& png) {
  auto* contents = new QMimeData;
  contents->setData(QString::fromLatin1(pngType),
                    QByteArray(reinterpret_cast<const char*>(png.data()), static_cast<qsizetype>(png.size())));
  return replace(contents);
}

std::uint64_t QtPasteboard::replace(QMimeData* contents) {
  writing_ = true;
  clipboard_->setMimeData(contents);  // the clipboard owns it now
  writing_ = false;
  // From a count of 5, a write returns 6 even if Qt reported it meanwhile; the next outside change
  // makes it 7.
  return ++changeCount_;
}

}  // namespace qs
