#pragma once
// The two questions the server asks the person at the computer: may an unpaired device pair, and may
// a paired device connect now. The server decides when a prompt opens and closes; the presenter only
// draws it (the application's Qt windows, a recording fake in tests). Every call comes on the main
// executor, and the presenter calls back on it.

#include <functional>
#include <optional>
#include <string>

#include "kit/accesslog/access_log_device.h"
#include "kit/accesslog/access_log_route.h"
#include "kit/channel/cipher_suite.h"
#include "kit/trust/device_permissions.h"

namespace qs {

struct PairingPrompt {
  std::string id;  // the requesting session's id
  std::string name;
  std::string code;  // the six-digit comparison code
  std::string fingerprint;
  CipherSuite suite = CipherSuite::classic;
  AccessLogDevice device;
  AccessLogRoute route;
};

struct ConfirmPrompt {
  std::string id;  // the requesting session's id
  std::string name;
  std::string fingerprint;
  CipherSuite suite = CipherSuite::classic;
  AccessLogDevice device;
  AccessLogRoute route;
};

class PromptPresenter {
 public:
  // The person's answer in the pairing prompt: the rights chosen when allowed, absent when refused.
  using PairingAnswer = std::function<void(bool allow, std::optional<DevicePermissions> rights)>;
  using ConfirmAnswerCallback = std::function<void(bool allow)>;
  // The person closed the prompt's window. Never called for a close the server ordered.
  using ClosedByPerson = std::function<void()>;

  virtual ~PromptPresenter() = default;

  // Replaces any open pairing prompt. `activate` false (strikes were counted) shows the window
  // without taking the focus from what the person is doing.
  virtual void showPairing(const PairingPrompt& prompt, bool activate, PairingAnswer answer,
                           ClosedByPerson closed) = 0;
  virtual void closePairing() = 0;
  // Replaces any open confirmation prompt; always takes the focus.
  virtual void showConfirmation(const ConfirmPrompt& prompt, ConfirmAnswerCallback answer, ClosedByPerson closed) = 0;
  virtual void closeConfirmation() = 0;
};

}  // namespace qs
