/*
 * Lets one host run per folder and has a later one ask it to show itself. The file lock alone
 * decides who is first; the local socket only carries the request. The lock is held as long as the
 * object lives, and the kernel drops it when the process ends, so a crash leaves no stale lock.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <QLocalSocket>

#include "kit/store/xdg_folders.h"

namespace qs {

namespace {

constexpr int connectTimeoutMs = 2000;
// The host's own folder in the state folder, beside its diagnostic log.
constexpr const char* stateFolderName = "Quillspan Host";

}  // namespace

std::optional<std::filesystem::path> SingleInstance::folder() {
  // Only absolute paths count; an unset, empty or relative value falls through to the next choice.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    return std::filesystem::path(runtime);
  }
  if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
    return std::filesystem::path(state) / stateFolderName;
  }
  const auto home = XdgFolders::home();
  if (!home) return std::nullopt;
  return std::filesystem::path(*home) / ".local" / "state" / stateFolderName;
}

SingleInstance::SingleInstance(QObject* parent) : QObject(parent) {}

SingleInstance::~SingleInstance() {
  // The socket goes before the lock: the other way round, a new host could already be listening at
  // the path that close() clears.
  if (server_) server_->close();
  if (lockFd_ >= 0) ::close(lockFd_);
}

SingleInstance::Outcome SingleInstance::acquire() {
  const auto where = folder();
  if (!where) return Outcome::unavailable;
  std::error_code ignored;
  // A failure here shows when the lock file is opened below.
  std::filesystem::create_directories(*where, ignored);
  const auto lockPath = *where / lockFileName;
  const auto socketPath = QString::fromStdString((*where / socketFileName).string());

  // The lock belongs to the open file, so without O_CLOEXEC a started program would inherit it and
  // keep it held after this process ends.
  lockFd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd_ < 0) return Outcome::unavailable;
  if (::flock(lockFd_, LOCK_EX | LOCK_NB) != 0) {
    // Read before close(), which may change errno. Only EWOULDBLOCK means that another holder
    // exists.
    const bool held = errno == EWOULDBLOCK;
    ::close(lockFd_);
    lockFd_ = -1;
    if (!held) return Outcome::unavailable;
    QLocalSocket socket;
    socket.connectToServer(socketPath);
    // The waits block for up to 2000 ms each, so no running event loop is needed here.
    if (!socket.waitForConnected(connectTimeoutMs)) return Outcome::unavailable;
    socket.write(showRequest);
    socket.waitForBytesWritten(connectTimeoutMs);
    socket.disconnectFromServer();
    return Outcome::signalled;
  }

  // Holding the lock, any socket left there is a dead host's.
  QLocalServer::removeServer(socketPath);
  server_ = new QLocalServer(this);
  // Lets only the same user connect; it must precede listen(), which creates the socket.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath)) return Outcome::first;  // still the only host; just not reachable
  connect(server_, &QLocalServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, so all are taken.
    while (auto* connection = server_->nextPendingConnection()) {
      connect(connection, &QLocalSocket::readyRead, this, [this, connection] {
        const auto line = connection->readAll();
        if (line.startsWith("show")) Q_EMIT showRequested();
        connection->disconnectFromServer();
      });
      connect(connection, &QLocalSocket::disconnected, connection, &QObject::deleteLater);
    }
  });
  return Outcome::first;
}

}  // namespace qs
