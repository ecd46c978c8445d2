#pragma once
// The running application: the executors, the stores, the one host server of the process, its
// prompt windows, the panel and the tray icon. main() builds it once the single-instance lock is
// held, runs the event loop, then calls finish().
//
// Order at launch: the diagnostic log, then the privacy curtain (which first puts back the gamma
// ramps a run that ended while dark left behind); the start task runs from the event loop (never
// waiting for a tray); the panel is built after it, since its key field shows the key the start task
// moved into the item store.
// Order at quit: the server's shutdown once (it returns once what the sessions' ends left running
// has recorded its outcome, a privacy lock's confirmation among them, within 2.5 s), 2.6 s more of
// the event loop (so what the shutdown scheduled still runs: a privacy screen's cover comes down
// 1.5 s after its lock was confirmed; a second quit request does nothing), the pools stopped, then
// the windows, the server and the curtain deleted.

#include <chrono>
#include <memory>

#include <QObject>
#include <QSystemTrayIcon>

#include "kit/base/asio_executor.h"
#include "kit/identity/secret_store.h"
#include "kit/store/file_item_store.h"
#include "host/host_stores.h"
#include "host/server/host_server.h"

namespace qs {

class FileBanner;
class GammaCurtain;
class HostPanel;
class QtMainExecutor;
class QtPromptPresenter;

class HostApp final : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds quitWait{2600};
  static constexpr const char* connectedSymbol = "rectangle.on.rectangle.fill";
  static constexpr const char* idleSymbol = "rectangle.on.rectangle";
  // Printed on stdout, followed by the port, once the control listener is open: how scripts
  // that start the host learn where devices connect.
  static constexpr const char* listeningLine = "quillspan-host: listening for devices on port ";
  // The privacy curtain's saved gamma ramps, in the host's state folder beside its diagnostic log.
  static constexpr const char* curtainStateName = "privacy-screen-ramps";

  HostApp();
  ~HostApp() override;

  // False (with the reason on stderr) when the user's stores cannot be opened.
  bool launch();
  // A later start of the program asked for the panel.
  void showPanel();
  // The panel's "Access log…": opens the access-log window or brings it forward.
  void showAccessLog();
  // Quit was asked for (signal or button): leaves the event loop once.
  void requestQuit();
  // After the event loop returned.
  void finish();

 private:
  void startUp();
  void serverChanged(HostServer::Field field);
  void updateTrayIcon();
  QRect trayGeometry() const;
  void announcePort();

  std::unique_ptr<ExecutorPool> pool_;
  // The assistant queue's one thread: the accessibility backend is called from it only.
  std::unique_ptr<ExecutorPool> assistantThread_;
  // The encoders' delayed work, full encodes kept off the host queue's threads: the process-wide
  // "quillspan.encoder.idle" queue (keyframe re-sends) and the streams' "quillspan.refine" queues.
  std::unique_ptr<ExecutorPool> encoderIdleThread_;
  std::unique_ptr<ExecutorPool> refineThread_;
  std::shared_ptr<QtMainExecutor> main_;
  std::shared_ptr<AsioExecutor> queue_;
  std::shared_ptr<FileItemStore> items_;
  HostStores stores_;
  std::shared_ptr<SecretStore> secrets_;
  std::shared_ptr<QtPromptPresenter> presenter_;
  std::shared_ptr<HostServer> server_;
  std::shared_ptr<const DeviceIdentity> identity_;  // the footer's ID
  std::shared_ptr<GammaCurtain> curtain_;
  std::unique_ptr<HostPanel> panel_;
  std::unique_ptr<FileBanner> banner_;
  // Where the log window waits for the access log's queue, so the GUI thread never does.
  std::shared_ptr<AsioExecutor> logWorker_;
  QSystemTrayIcon* tray_ = nullptr;
  bool started_ = false;
  bool quitting_ = false;
  bool refreshQueued_ = false;
  bool showWhenBuilt_ = false;
  bool portAnnounced_ = false;
};

}  // namespace qs
