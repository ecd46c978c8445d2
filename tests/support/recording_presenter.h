#pragma once
// A PromptPresenter for tests: records every call the server makes and plays the person at the
// computer (answering, or closing the window).
//
// Like a real window, a prompt whose close the server ordered may still have a close on its way
// from the window system. The fake keeps the callbacks of the last prompt it showed after the
// server closed it, so a test can deliver such a late close (lateClose*) and check that it counts
// nothing. The person's own actions reach only a prompt that is shown; one for a prompt that is not
// shown fails the test. Main executor only.
// Keeps of Qt windows: a close may still arrive after the server closed the prompt.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/server/prompt_presenter.h"

namespace qs::test {

class RecordingPresenter final : public PromptPresenter {
 public:
  enum class Kind { showPairing, closePairing, showConfirmation, closeConfirmation };
  struct Call {
    Kind kind;
    std::string id;         // the prompt's session id; empty for a close
    bool activate = false;  // showPairing only
    friend bool operator==(const Call&, const Call&) = default;
  };

  void showPairing(const PairingPrompt& prompt, bool activate, PairingAnswer answer, ClosedByPerson closed) override {
    calls_.push_back(Call{Kind::showPairing, prompt.id, activate});
    pairing_ = Pairing{prompt, std::move(answer), std::move(closed)};
    pairingShown_ = true;
  }
  void closePairing() override {
    calls_.push_back(Call{Kind::closePairing, {}, false});
    pairingShown_ = false;
  }
  void showConfirmation(const ConfirmPrompt& prompt, ConfirmAnswerCallback answer, ClosedByPerson closed) override {
    calls_.push_back(Call{Kind::showConfirmation, prompt.id, true});
    confirmation_ = Confirmation{prompt, std::move(answer), std::move(closed)};
    confirmationShown_ = true;
  }
  void closeConfirmation() override {
    calls_.push_back(Call{Kind::closeConfirmation, {}, false});
    confirmationShown_ = false;
  }

  // ---- The person ----
  void answerPairing(bool allow, std::optional<DevicePermissions> rights = std::nullopt) {
    ASSERT_TRUE(pairingShown_) << "no pairing prompt is shown";
    auto answer = pairing_->answer;
    answer(allow, rights);
  }
  void closePairingWindow() {
    ASSERT_TRUE(pairingShown_) << "no pairing prompt is shown";
    auto closed = pairing_->closed;
    closed();
  }
  void answerConfirmation(bool allow) {
    ASSERT_TRUE(confirmationShown_) << "no confirmation prompt is shown";
    auto answer = confirmation_->answer;
    answer(allow);
  }
  void closeConfirmationWindow() {
    ASSERT_TRUE(confirmationShown_) << "no confirmation prompt is shown";
    auto closed = confirmation_->closed;
    closed();
  }
  // A close of the last shown prompt arriving after the server closed it.
  void lateClosePairing() {
    ASSERT_TRUE(pairing_) << "no pairing prompt was ever shown";
    auto closed = pairing_->closed;
    closed();
  }
  void lateCloseConfirmation() {
    ASSERT_TRUE(confirmation_) << "no confirmation prompt was ever shown";
    auto closed = confirmation_->closed;
    closed();
  }

  // ---- What the server did ----
  bool pairingShown() const { return pairingShown_; }
  // The last pairing prompt shown, also after it closed.
  std::optional<PairingPrompt> lastPairing() const {
    return pairing_ ? std::optional<PairingPrompt>(pairing_->prompt) : std::nullopt;
  }
  bool confirmationShown() const { return confirmationShown_; }
  const std::vector<Call>& calls() const { return calls_; }
  void clear() { calls_.clear(); }

 private:
  struct Pairing {
    PairingPrompt prompt;
    PairingAnswer answer;
    ClosedByPerson closed;
  };
  struct Confirmation {
    ConfirmPrompt prompt;
    ConfirmAnswerCallback answer;
    ClosedByPerson closed;
  };
  std::vector<Call> calls_;
  std::optional<Pairing> pairing_;
  std::optional<Confirmation> confirmation_;
  bool pairingShown_ = false;
  bool confirmationShown_ = false;
};

}  // namespace qs::test
