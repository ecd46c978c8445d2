#pragma once
// The server's prompts as windows: one pairing window and one confirmation window at most, each
// replaced by the next prompt of its kind and closed (detached first) when the server says so.
// Main thread only; the answers come back on it.

#include <functional>

#include <QObject>
#include <QPointer>

#include "app/confirm_window.h"
#include "app/pairing_window.h"
#include "host/server/prompt_presenter.h"

namespace qs {

class QtPromptPresenter final : public QObject, public PromptPresenter {
  Q_OBJECT

 public:
  explicit QtPromptPresenter(QObject* parent = nullptr);
  ~QtPromptPresenter() override;

  void showPairing(const PairingPrompt& prompt, bool activate, PairingAnswer answer, ClosedByPerson closed) override;
  void closePairing() override;
  void showConfirmation(const ConfirmPrompt& prompt, ConfirmAnswerCallback answer, ClosedByPerson closed) override;
  void closeConfirmation() override;

  // The open windows, for the panel (it stays open while one shows) and tests.
  PairingWindow* pairingWindow() const { return pairing_; }
  ConfirmWindow* confirmWindow() const { return confirm_; }
  bool anyOpen() const;

 Q_SIGNALS:
  void openChanged();

 private:
  // Closes and deletes a window the server no longer wants, without its callbacks.
  static void dispose(PromptDialog* window);

  QPointer<PairingWindow> pairing_;
  QPointer<ConfirmWindow> confirm_;
};

}  // namespace qs
