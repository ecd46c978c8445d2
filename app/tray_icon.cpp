/*
 * Builds the icon and its menu in the constructor and routes their signals to the caller's
 * callbacks, skipping an empty one. Symbol and tooltip are both set in setClient, which the
 * constructor calls without a name before it shows the icon, so the icon has a picture from the
 * start.
 */
#include "app/tray_icon.h"

#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

#include "app/symbol_icon.h"

namespace qs {

namespace {

constexpr const char* toolTipPrefix = "Quillspan Host — ";
constexpr const char* connectedPart = "connected to ";
constexpr const char* idlePart = "no device connected";

}  // namespace

TrayIcon::TrayIcon(Actions actions, QObject* parent) : QObject(parent), actions_(std::move(actions)) {
  icon_ = new QSystemTrayIcon(this);
  // A QMenu has no parent QWidget to follow: it is deleted with the icon by hand.
  menu_ = new QMenu();
  auto* open = menu_->addAction(openText);
  menu_->addSeparator();
  auto* quit = menu_->addAction(quitText);
  connect(open, &QAction::triggered, this, [this] {
    if (actions_.open) actions_.open();
  });
  connect(quit, &QAction::triggered, this, [this] {
    if (actions_.quit) actions_.quit();
  });
  icon_->setContextMenu(menu_);
  connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // Trigger is the plain click; other reasons, such as a request for the context menu, must not
    // toggle the panel.
    if (reason == QSystemTrayIcon::Trigger && actions_.toggle) actions_.toggle();
  });
  setClient(std::nullopt);
  icon_->show();
}

TrayIcon::~TrayIcon() {
  // The icon does not own the menu and, as a child of this object, is deleted only after this
  // body, so it must let go of the menu first.
  icon_->setContextMenu(nullptr);
  delete menu_;
}

void TrayIcon::setClient(const std::optional<std::string>& name) {
  const char* symbol = name ? connectedSymbol : idleSymbol;
  // The colour is painted into the pixmaps, so an icon already set does not follow a later palette
  // change.
  icon_->setIcon(symbolIcon(symbol, QApplication::palette().color(QPalette::WindowText)));
  icon_->setProperty("symbol", symbol);
  icon_->setToolTip(QString::fromStdString(toolTip(name)));
}

QRect TrayIcon::geometry() const { return icon_->geometry(); }

void TrayIcon::hide() { icon_->hide(); }

std::string TrayIcon::toolTip(const std::optional<std::string>& clientName) {
  std::string text(toolTipPrefix);
  if (clientName) {
    text += connectedPart;
    text += *clientName;
  } else {
    text += idlePart;
  }
  return text;
}

}  // namespace qs
