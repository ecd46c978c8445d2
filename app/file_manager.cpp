/*
 * Opens the parent folder itself both when there is no session bus and when the call comes back
 * with an error; a watcher handles the reply later, so the caller does not wait for it.
 */
#include "app/file_manager.h"

#include <filesystem>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace qs::FileManager {

void showItem(const std::string& path) {
  const QString local = QString::fromStdString(path);
  const QUrl folder = QUrl::fromLocalFile(QString::fromStdString(std::filesystem::path(path).parent_path().string()));
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    QDesktopServices::openUrl(folder);
    return;
  }
  auto message = QDBusMessage::createMethodCall(service, objectPath, interface, "ShowItems");
  // ShowItems takes URIs rather than paths; full encoding turns a space into %20.
  message << QStringList{QUrl::fromLocalFile(local).toString(QUrl::FullyEncoded)} << QString();
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message));
  // The folder is captured by value because showItem has returned by then.
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [folder](QDBusPendingCallWatcher* call) {
    if (call->isError()) QDesktopServices::openUrl(folder);
    call->deleteLater();
  });
}

}  // namespace qs::FileManager
