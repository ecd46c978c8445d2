#pragma once
// SIGTERM and SIGINT as an orderly quit. The handlers only write a byte into a pipe; a socket
// notifier on the GUI thread reads it and emits requested(). A self-pipe rather than a blocked
// mask for signalfd, because a blocked mask is inherited by the programs Qt starts itself
// (xdg-open for a link), which then could not be ended with these signals.

#include <QObject>
#include <QSocketNotifier>

namespace qs {

class QuitSignals final : public QObject {
  Q_OBJECT

 public:
  // Before any other thread exists, so every thread inherits the handlers' setting. False when the
  // pipe or the handlers could not be set up (the signals then end the process as usual).
  static bool install();

  // GUI thread, after install().
  explicit QuitSignals(QObject* parent = nullptr);
  ~QuitSignals() override;

 Q_SIGNALS:
  void requested();

 private:
  void drain();

  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace qs
