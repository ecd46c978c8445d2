/*
 * Shows, replaces and closes the two kinds of prompt window. Both kinds take the same path: the
 * old window is detached and disposed of, the new one gets its callbacks before it is presented,
 * and openChanged() comes last, so listeners see the new state.
 */
#include "app/qt_prompt_presenter.h"

namespace qs {

QtPromptPresenter::QtPromptPresenter(QObject* parent) : QObject(parent) {}

QtPromptPresenter::~QtPromptPresenter() {
  dispose(pairing_);
  dispose(confirm_);
}

void QtPromptPresenter::dispose(PromptDialog* window) {
  if (!window) return;
  window->closeDetached();
  // Deletion waits for the event loop, as the window may still be inside one of its own handlers.
  window->deleteLater();
}

bool QtPromptPresenter::anyOpen() const {
  return (pairing_ && pairing_->isVisible()) || (confirm_ && confirm_->isVisible());
}

void QtPromptPresenter::showPairing(const PairingPrompt& prompt, bool activate, PairingAnswer answer,
                                    ClosedByPerson closed) {
  dispose(pairing_);
  pairing_ = new PairingWindow(prompt, std::move(answer));
  pairing_->setOnClosedByPerson(std::move(closed));
  pairing_->present(activate);
  Q_EMIT openChanged();
}

void QtPromptPresenter::closePairing() {
  dispose(pairing_);
  // Cleared by hand, since a QPointer turns null only once the deferred deletion has happened.
  pairing_ = nullptr;
  Q_EMIT openChanged();
}

void QtPromptPresenter::showConfirmation(const ConfirmPrompt& prompt, ConfirmAnswerCallback answer,
                                         ClosedByPerson closed) {
  dispose(confirm_);
  confirm_ = new ConfirmWindow(prompt, std::move(answer));
  confirm_->setOnClosedByPerson(std::move(closed));
  confirm_->present(true);
  Q_EMIT openChanged();
}

void QtPromptPresenter::closeConfirmation() {
  dispose(confirm_);
  confirm_ = nullptr;
  Q_EMIT openChanged();
}

}  // namespace qs
