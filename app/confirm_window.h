#pragma once
// The window that asks whether an already paired device may connect now (when every connection
// must be confirmed): its name, how it comes in, its cipher suite and device id.

#include "app/prompt_dialog.h"
#include "host/server/prompt_presenter.h"

namespace qs {

class ConfirmWindow final : public PromptDialog {
  Q_OBJECT

 public:
  static constexpr const char* title = "Allow this connection?";
  static constexpr const char* relayedText = "Through the relay";
  static constexpr const char* directPrefix = "Directly from ";
  static constexpr const char* localNetworkText = "the local network";
  static constexpr const char* reasonText =
      "You see this because “Confirm every connection at this computer” is switched on. No answer within a "
      "minute counts as “Deny”.";

  // "“" + name + "” is already paired with this computer and wants to connect now."
  static QString question(const std::string& name);
  // The route line and its symbol.
  static QString routeText(const AccessLogRoute& route);
  static const char* routeSymbol(const AccessLogRoute& route);

  ConfirmWindow(const ConfirmPrompt& prompt, PromptPresenter::ConfirmAnswerCallback answer, QWidget* parent = nullptr);

 protected:
  void answerAllow() override;
  void answerDeny() override;

 private:
  PromptPresenter::ConfirmAnswerCallback answer_;
};

}  // namespace qs
