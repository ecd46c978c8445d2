/*
 * Lays out the question about one paired device as a fixed-width dialog and passes the person's
 * decision to a callback. The constructor turns the prompt into text from top to bottom: question,
 * route, cipher suite and device id, then the reason for asking. The buttons come from the base
 * class, and the two overrides translate its allow and deny into true and false.
 */
#include "app/confirm_window.h"

#include <QVBoxLayout>

#include "app/prompt_parts.h"

namespace qs {

namespace {

constexpr int windowWidth = 420;
constexpr int padding = 28;
constexpr int spacing = 14;
constexpr int symbolSize = 40;

}  // namespace

QString ConfirmWindow::question(const std::string& name) {
  return QString("“") + QString::fromStdString(name) +
         QString("” is already paired with this computer and wants to connect now.");
}

// A relayed route wins over a remote address, which is then not shown. A direct route without an
// address reads "Directly from the local network".
QString ConfirmWindow::routeText(const AccessLogRoute& route) {
  if (route.relayed) return relayedText;
  return QString(directPrefix) + (route.remote ? QString::fromStdString(*route.remote) : QString(localNetworkText));
}

const char* ConfirmWindow::routeSymbol(const AccessLogRoute& route) { return route.relayed ? "globe" : "wifi"; }

ConfirmWindow::ConfirmWindow(const ConfirmPrompt& prompt, PromptPresenter::ConfirmAnswerCallback answer,
                             QWidget* parent)
    : PromptDialog(title, parent), answer_(std::move(answer)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(spacing);

  layout->addWidget(
      PromptParts::symbol("person.badge.shield.checkmark", symbolSize, palette().color(QPalette::WindowText), this), 0,
      Qt::AlignHCenter);
  auto* head = PromptParts::text(title, this);
  head->setFont(PromptParts::scaled(font(), 1.1, QFont::Bold));
  head->setAlignment(Qt::AlignHCenter);
  layout->addWidget(head);

  auto* ask = PromptParts::text(
      question(PromptParts::fittedName(prompt.name, font(), windowWidth - 2 * padding).toStdString()), this);
  ask->setWordWrap(true);
  ask->setAlignment(Qt::AlignHCenter);
  ask->setObjectName("question");
  layout->addWidget(ask);

  auto* details = new QWidget(this);
  auto* detailsLayout = new QVBoxLayout(details);
  detailsLayout->setContentsMargins(0, 0, 0, 0);
  detailsLayout->setSpacing(4);
  auto* route = PromptParts::symbolLine(routeSymbol(prompt.route), routeText(prompt.route),
                                        PromptParts::secondary(*this), details);
  route->setObjectName("route");
  detailsLayout->addWidget(route);
  detailsLayout->addWidget(PromptParts::suiteLine(prompt.suite, details));
  detailsLayout->addWidget(PromptParts::deviceID(prompt.fingerprint, details));
  layout->addWidget(details);

  auto* reason = PromptParts::text(reasonText, this);
  reason->setWordWrap(true);
  reason->setAlignment(Qt::AlignHCenter);
  reason->setFont(PromptParts::scaled(font(), 0.85));
  auto tertiaryPalette = reason->palette();
  tertiaryPalette.setColor(QPalette::WindowText, PromptParts::tertiary(*this));
  reason->setPalette(tertiaryPalette);
  layout->addWidget(reason);

  layout->addWidget(buttonRow());
  // Comes last, once the layout holds its contents.
  fixSize(windowWidth);
}

// An empty callback is allowed; the answer then goes nowhere.
void ConfirmWindow::answerAllow() {
  if (answer_) answer_(true);
}

void ConfirmWindow::answerDeny() {
  if (answer_) answer_(false);
}

}  // namespace qs
