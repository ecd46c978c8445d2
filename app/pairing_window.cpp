/*
 * Builds the pairing prompt from top to bottom in the constructor and turns the person's decision
 * into a call of the stored answer: allowed with a set of rights, or refused with none. Each right
 * is a row of a bare check box and a separate label, and labelBoxes_ ties the two together so that
 * eventFilter can toggle the box when its text is clicked. The boxes themselves hold the choice:
 * it is read from them through chosenRights when answerAllow runs.
 */
#include "app/pairing_window.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/prompt_parts.h"

namespace qs {

namespace {

constexpr int windowWidth = 400;
constexpr int padding = 28;
constexpr int spacing = 16;
constexpr int symbolSize = 40;
constexpr int codePointSize = 44;
constexpr qreal codeTracking = 6;

}  // namespace

QString PairingWindow::headline(const std::string& name) {
  return QString("“") + QString::fromStdString(name) + QString("” wants to control this computer");
}

PairingWindow::PairingWindow(const PairingPrompt& prompt, PromptPresenter::PairingAnswer answer, QWidget* parent)
    : PromptDialog(title, parent), answer_(std::move(answer)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(spacing);

  layout->addWidget(PromptParts::symbol("iphone.and.arrow.forward", symbolSize, palette().color(QPalette::WindowText),
                                        this),
                    0, Qt::AlignHCenter);

  // The name is measured with the same font the label gets below, against 400 - 2 * 28 = 344; with
  // two different fonts the fit would be wrong. Only the name is fitted, so the words around it
  // can still need another line, hence the word wrap.
  const QFont headFont = PromptParts::scaled(font(), 1.1, QFont::Bold);
  auto* head = PromptParts::text(headline(PromptParts::fittedName(prompt.name, headFont, windowWidth - 2 * padding)
                                              .toStdString()),
                                 this);
  head->setFont(headFont);
  head->setWordWrap(true);
  head->setAlignment(Qt::AlignHCenter);
  head->setObjectName("headline");
  layout->addWidget(head);

  auto* compare = PromptParts::text(compareText, this);
  auto secondaryPalette = compare->palette();
  secondaryPalette.setColor(QPalette::WindowText, PromptParts::secondary(*this));
  compare->setPalette(secondaryPalette);
  compare->setAlignment(Qt::AlignHCenter);
  layout->addWidget(compare);

  auto* code = PromptParts::text(QString::fromStdString(prompt.code), this);
  auto codeFont = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  codeFont.setPointSize(codePointSize);
  codeFont.setWeight(QFont::DemiBold);
  codeFont.setLetterSpacing(QFont::AbsoluteSpacing, codeTracking);
  code->setFont(codeFont);
  code->setAlignment(Qt::AlignHCenter);
  code->setObjectName("code");
  layout->addWidget(code);

  auto* id = PromptParts::deviceID(prompt.fingerprint, this);
  id->setAlignment(Qt::AlignHCenter);
  layout->addWidget(id);
  layout->addWidget(PromptParts::suiteLine(prompt.suite, this), 0, Qt::AlignHCenter);

  auto* rights = new QWidget(this);
  auto* rightsLayout = new QVBoxLayout(rights);
  rightsLayout->setContentsMargins(0, 0, 0, 0);
  rightsLayout->setSpacing(4);
  auto* may = PromptParts::text(mayText, rights);
  may->setFont(PromptParts::scaled(font(), 0.85));
  may->setPalette(secondaryPalette);
  rightsLayout->addWidget(may);

  // A check box with a label that wraps inside the window's width; clicking the text toggles it.
  auto addBox = [&](const char* text, bool on) {
    auto* row = new QWidget(rights);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(6);
    auto* box = new QCheckBox(row);
    box->setChecked(on);
    // The box carries no text of its own, so without this name a screen reader could not tell the
    // rights apart.
    box->setAccessibleName(text);
    box->setFocusPolicy(Qt::TabFocus);
    auto* label = PromptParts::text(text, row);
    label->setWordWrap(true);
    // Both steps are needed: the filter brings the label's events to this window, and the map
    // entry says which box they belong to.
    label->installEventFilter(this);
    labelBoxes_.emplace(label, box);
    rowLayout->addWidget(box, 0, Qt::AlignTop);
    rowLayout->addWidget(label, 1);
    rightsLayout->addWidget(row);
    return box;
  };
  const auto standard = DevicePermissions::standard();
  auto* screen = addBox(seeScreenText, true);
  // This box stays checked and is kept in no member, as chosenRights has no field for it. Being
  // disabled also stops eventFilter from toggling it through its label.
  screen->setEnabled(false);
  control_ = addBox(controlText, standard.control);
  clipboard_ = addBox(clipboardText, standard.clipboard);
  audio_ = addBox(audioText, standard.audio);
  files_ = addBox(filesText, standard.files);
  privacy_ = addBox(privacyText, standard.privacy);

  auto* later = PromptParts::text(laterText, rights);
  later->setFont(PromptParts::scaled(font(), 0.78));
  auto tertiaryPalette = later->palette();
  tertiaryPalette.setColor(QPalette::WindowText, PromptParts::tertiary(*this));
  later->setPalette(tertiaryPalette);
  rightsLayout->addWidget(later);
  layout->addWidget(rights);

  layout->addWidget(buttonRow());
  fixSize(windowWidth);
}

bool PairingWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    // Clicks on the label of a disabled box, and events of objects outside the map, go on to the
    // base class.
    if (auto it = labelBoxes_.find(watched); it != labelBoxes_.end() && it->second->isEnabled()) {
      it->second->toggle();
      return true;
    }
  }
  return PromptDialog::eventFilter(watched, event);
}

QCheckBox* PairingWindow::rightBox(DeviceRight right) const {
  switch (right) {
    case DeviceRight::control:
      return control_;
    case DeviceRight::clipboard:
      return clipboard_;
    case DeviceRight::audio:
      return audio_;
    case DeviceRight::files:
      return files_;
    case DeviceRight::privacy:
      return privacy_;
  }
  // Reached for a value that no case names. Without a default label the compiler can warn when the
  // enum gains a right that has no box here.
  return nullptr;
}

DevicePermissions PairingWindow::chosenRights() const {
  // The values are matched by position and are all bools, so two swapped entries would still
  // compile and grant the wrong right.
  return DevicePermissions{control_->isChecked(), clipboard_->isChecked(), audio_->isChecked(), files_->isChecked(),
                           privacy_->isChecked()};
}

void PairingWindow::answerAllow() {
  if (answer_) answer_(true, chosenRights());
}

void PairingWindow::answerDeny() {
  if (answer_) answer_(false, std::nullopt);
}

}  // namespace qs
