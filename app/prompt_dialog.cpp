#include "app/prompt_dialog.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLayout>
#include <QMouseEvent>
#include <QTimer>

namespace qs {

namespace {

// "Allow" stands out by its look only: a default button would answer a stray Return.
constexpr const char* allowStyle =
    "QPushButton { background-color: #0a64d8; color: white; border: 1px solid #0850b0; border-radius: 5px;"
    " padding: 4px 18px; font-weight: 600; }"
    "QPushButton:pressed { background-color: #0850b0; }"
    "QPushButton:focus { border: 2px solid #7fb2ff; }";

}  // namespace

PromptDialog::PromptDialog(const QString& title, QWidget* parent) : QDialog(parent) {
  setWindowTitle(title);
  setWindowFlags(Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
  setModal(false);
  setAttribute(Qt::WA_DeleteOnClose, false);
  setFocusPolicy(Qt::StrongFocus);

  deny_ = new QPushButton(denyTitle, this);
  allow_ = new QPushButton(allowTitle, this);
  for (auto* button : {deny_, allow_}) {
    button->setAutoDefault(false);
    button->setDefault(false);
    button->setFocusPolicy(Qt::TabFocus);
  }
  allow_->setStyleSheet(allowStyle);
  connect(deny_, &QPushButton::clicked, this, [this] { answer(false); });
  // Allow's clicks are decided by the guard in eventFilter, never by clicked().
  allow_->installEventFilter(this);
}

PromptDialog::~PromptDialog() = default;

QWidget* PromptDialog::buttonRow() {
  auto* row = new QWidget(this);
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addStretch(1);
  layout->addWidget(deny_);
  layout->addWidget(allow_);
  layout->addStretch(1);
  return row;
}

void PromptDialog::fixSize(int width) {
  auto* content = layout();
  content->activate();
  const int height = content->hasHeightForWidth() ? content->totalHeightForWidth(width) : content->sizeHint().height();
  setFixedSize(width, height);
}

void PromptDialog::present(bool activate) {
  setAttribute(Qt::WA_ShowWithoutActivating, !activate);
  // The dialog, not its first check box, has the focus once shown.
  setFocus(Qt::OtherFocusReason);
  show();
  if (activate) {
    raise();
    activateWindow();
  }
}

void PromptDialog::closeDetached() {
  detached_ = true;
  closed_ = nullptr;
  close();
}

void PromptDialog::reject() { answer(false); }

void PromptDialog::answer(bool allow) {
  if (answered_ || detached_) return;
  answered_ = true;
  if (allow) {
    answerAllow();
  } else {
    answerDeny();
  }
}

bool PromptDialog::pressCounts() const {
  return isActiveWindow() && activeSince_.isValid() &&
         activeSince_.elapsed() >= std::chrono::duration_cast<std::chrono::milliseconds>(allowDelay).count();
}

bool PromptDialog::event(QEvent* event) {
  if (event->type() == QEvent::WindowActivate) {
    activeSince_.start();
  } else if (event->type() == QEvent::WindowDeactivate) {
    activeSince_.invalidate();
    allowPressValid_ = false;
  }
  return QDialog::event(event);
}

void PromptDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // Some window managers (openbox) offer minimising whatever the window asks; a question that waits
  // for its answer still does not go out of sight.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && !answered_ && !detached_) {
    QTimer::singleShot(0, this, [this] {
      if (isMinimized()) showNormal();
    });
  }
}

void PromptDialog::closeEvent(QCloseEvent* event) {
  event->accept();
  if (detached_ || answered_) return;
  answered_ = true;
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

void PromptDialog::keyPressEvent(QKeyEvent* event) {
  // Return and Enter belong to no button here; Escape still reaches reject().
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  QDialog::keyPressEvent(event);
}

bool PromptDialog::eventFilter(QObject* watched, QEvent* event) {
  if (watched != allow_) return QDialog::eventFilter(watched, event);
  switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() == Qt::LeftButton) allowPressValid_ = pressCounts();
      return false;  // the button still draws itself pressed
    }
    case QEvent::MouseButtonRelease: {
      auto* mouse = static_cast<QMouseEvent*>(event);
      if (mouse->button() != Qt::LeftButton) return false;
      const bool counts = std::exchange(allowPressValid_, false) && isActiveWindow() &&
                          allow_->rect().contains(mouse->position().toPoint());
      if (counts) answer(true);
      return false;
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
      auto* key = static_cast<QKeyEvent*>(event);
      if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) return true;
      if (key->key() != Qt::Key_Space) return false;
      // Space on the focused button (reached by Tab) counts like a click, under the same rule.
      if (event->type() == QEvent::KeyPress) {
        if (!key->isAutoRepeat()) allowPressValid_ = pressCounts();
      } else if (!key->isAutoRepeat() && std::exchange(allowPressValid_, false) && isActiveWindow()) {
        answer(true);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace qs
