#pragma once
// The window that asks whether an unpaired device may pair: its name, the comparison code, its
// device id and cipher suite, and the rights it will get (the standard rights until the person
// changes them). "Allow" answers with the rights as the boxes stand; "Deny" with none.

#include <map>

#include <QCheckBox>

#include "app/prompt_dialog.h"
#include "host/server/prompt_presenter.h"

namespace qs {

class PairingWindow final : public PromptDialog {
  Q_OBJECT

 public:
  static constexpr const char* title = "Pair iPhone";
  static constexpr const char* compareText = "Only allow if your iPhone shows the same code:";
  static constexpr const char* mayText = "This device may";
  static constexpr const char* laterText = "You can change this later in the Quillspan Host panel.";
  static constexpr const char* seeScreenText = "See the screen";
  static constexpr const char* controlText = "Control mouse and keyboard";
  static constexpr const char* clipboardText = "Use the clipboard";
  static constexpr const char* audioText = "Hear this computer's sound";
  static constexpr const char* filesText = "Transfer files (into Downloads › Quillspan)";
  static constexpr const char* privacyText = "Use the privacy screen (experimental: this computer's displays show black)";

  // "“" + name + "” wants to control this computer" (the window shows the name fitted to its width).
  static QString headline(const std::string& name);

  PairingWindow(const PairingPrompt& prompt, PromptPresenter::PairingAnswer answer, QWidget* parent = nullptr);

  DevicePermissions chosenRights() const;
  QCheckBox* rightBox(DeviceRight right) const;

 protected:
  void answerAllow() override;
  void answerDeny() override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  PromptPresenter::PairingAnswer answer_;
  std::map<QObject*, QCheckBox*> labelBoxes_;
  QCheckBox* control_ = nullptr;
  QCheckBox* clipboard_ = nullptr;
  QCheckBox* audio_ = nullptr;
  QCheckBox* files_ = nullptr;
  QCheckBox* privacy_ = nullptr;
};

}  // namespace qs
