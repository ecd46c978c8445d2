#pragma once
// The Pasteboard on QClipboard. Needs a QGuiApplication; every call except changeCount() must come
// from the GUI thread, which is also where QClipboard reports changes. Pictures are read as the raw
// bytes of an image type, never through QClipboard::image(), which would decode before any size check.

#include <QMetaObject>

#include <atomic>
#include <cstdint>

#include "host/platform/pasteboard.h"

class QClipboard;
class QMimeData;

namespace qs {

class QtPasteboard final : public Pasteboard {
 public:
  // Uses the application's clipboard; create it after the QGuiApplication.
  QtPasteboard();
  ~QtPasteboard() override;
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  std::uint64_t changeCount() const override { return changeCount_.load(); }
  std::vector<std::string> types() const override;
  std::optional<std::string> text() const override;
  std::optional<Bytes> imageData() const override;
  std::uint64_t setText(const std::string& text) override;
  std::uint64_t setPng(const Bytes& png) override;

 private:
  std::uint64_t replace(QMimeData* contents);

  QClipboard* clipboard_;
  QMetaObject::Connection changed_;
  // While we write, Qt reports our own change: the write itself raises the count once.
  bool writing_ = false;
  std::atomic<std::uint64_t> changeCount_{0};
};

}  // namespace qs
