#pragma once
// What the pairing and the confirmation windows share: a modeless dialog that stays on top, with
// "Deny" and "Allow" at the bottom, guarded so that no stray key or click answers it. X11 has no
// rule that a window's first click only activates it, so:
// - no button is the default (a shown dialog presses its default button on Return) and the dialog
//   itself holds the focus (else Qt focuses the first check box, and Space toggles a right); the
//   buttons take the focus only by Tab;
// - "Allow" answers only for a press and a release while the window is active, the press at least
//   allowDelay after the window became active (monotonic clock); earlier presses are ignored;
// - Escape and "Deny" refuse; closing the window is the person's close, reported apart;
// - it asks for no minimise or maximise button, and where the window manager minimises it anyway
//   (openbox offers that to every dialog) the question comes back at once.
// Each window answers at most once. A close the server orders detaches the callbacks first.

#include <chrono>
#include <functional>

#include <QDialog>
#include <QElapsedTimer>
#include <QPushButton>

class QBoxLayout;

namespace qs {

class PromptDialog : public QDialog {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds allowDelay{500};
  static constexpr const char* denyTitle = "Deny";
  static constexpr const char* allowTitle = "Allow";

  ~PromptDialog() override;

  void setOnClosedByPerson(std::function<void()> closed) { closed_ = std::move(closed); }
  // The server closes the window: no callback runs any more.
  void closeDetached();
  // `activate` false shows the window without taking the focus.
  void present(bool activate);

  QPushButton* allowButton() const { return allow_; }
  QPushButton* denyButton() const { return deny_; }
  bool answered() const { return answered_; }

 public Q_SLOTS:
  // Escape (QDialog sends no close event for it) and "Deny".
  void reject() override;

 protected:
  explicit PromptDialog(const QString& title, QWidget* parent = nullptr);

  // The row of the two buttons, for the window's layout.
  QWidget* buttonRow();
  // Fixes the window at this width and the height its content needs there (the window manager
  // then offers no resizing).
  void fixSize(int width);
  virtual void answerAllow() = 0;
  virtual void answerDeny() = 0;

  bool event(QEvent* event) override;
  void changeEvent(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void answer(bool allow);
  bool pressCounts() const;

  QPushButton* deny_ = nullptr;
  QPushButton* allow_ = nullptr;
  QElapsedTimer activeSince_;  // invalid while the window is not active
  bool allowPressValid_ = false;
  bool answered_ = false;
  bool detached_ = false;
  std::function<void()> closed_;
};

}  // namespace qs
