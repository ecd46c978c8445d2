#include "app/host_app.h"

#include <iostream>
#include <system_error>

#include <QApplication>
#include <QEventLoop>
#include <QPalette>
#include <QTimer>

#include "app/access_log_window.h"
#include "app/file_banner.h"
#include "app/host_panel.h"
#include "app/qt_main_executor.h"
#include "app/qt_prompt_presenter.h"
#include "app/start_up.h"
#include "app/symbol_icon.h"
#include "app/text_focus_probe.h"
#include "kit/base/clock.h"
#include "kit/identity/identity_store.h"
#include "kit/trust/hardened_peers.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "host/assistant/accessibility_assistant_bridge.h"
#include "host/desktop_takeover.h"
#include "host/host_log.h"
#include "host/host_name.h"
#include "host/platform/virtual_display.h"
#include "host/server/host_session_entry.h"
#include "platform/linux/a11y_status.h"
#include "platform/linux/atspi_accessibility.h"
#include "platform/linux/avahi_advertiser.h"
#include "platform/linux/drm_kernel_gamma.h"
#include "platform/linux/ewmh_window_manager.h"
#include "platform/linux/ffmpeg_encoder.h"
#include "platform/linux/gamma_curtain.h"
#include "platform/linux/linux_input_probes.h"
#include "platform/linux/logind_idle_inhibitor.h"
#include "platform/linux/logind_screen_lock.h"
#include "platform/linux/x11_capturer.h"
#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_host_permissions.h"
#include "platform/linux/xdg_login_item.h"
#include "platform/linux/xfixes_cursor_monitor.h"
#include "platform/linux/xtest_injector.h"
#include "platform/qt/qt_pasteboard.h"
#include "platform/qt/qt_picture_converter.h"

namespace qs {

namespace {

// The host queue, the access log's queue, the pictures queue and the sessions' file queues share
// these threads.
constexpr int poolThreads = 4;

#ifndef QS_PROJECT_VERSION
#error "QS_PROJECT_VERSION must name the build's version"
#endif
constexpr const char* version = QS_PROJECT_VERSION;

// A privacy lock confirmed during the shutdown's wait keeps the cover up this long after it, then
// takes it away from the event loop the quit keeps running.
static_assert(HostApp::quitWait > HostSession::lockDelay);

// The assistant bridge with what it reads through, in one allocation: whoever lets go of the
// bridge last (a session's queued request may) frees the backend, the window list and the queue
// with it, never before it.
struct AssistantParts {
  AssistantParts(std::shared_ptr<AsioExecutor> assistantQueue, std::shared_ptr<EwmhWindowManager> windowList,
                 AssistantWriter::InjectorFactory makeInjector)
      : queue(std::move(assistantQueue)),
        windows(std::move(windowList)),
        bridge(accessibility, windows.get(), std::move(makeInjector), *queue, AssistantClock::system()) {}
  std::shared_ptr<AsioExecutor> queue;
  std::shared_ptr<EwmhWindowManager> windows;
  AtspiAccessibility accessibility;
  AccessibilityAssistantBridge bridge;
};

// The host's own folder in the state folder (the diagnostic log's), made private when missing.
std::optional<std::filesystem::path> stateFolder() {
  const auto log = HostLogFile::defaultPath();
  if (!log) return std::nullopt;
  const auto folder = log->parent_path();
  std::error_code error;
  if (std::filesystem::create_directories(folder, error)) {
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  }
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

// The curtain's guardian is installed beside the host's own executable.
std::string guardianProgram() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (self.parent_path() / GammaGuardian::programName).string();
}

}  // namespace

HostApp::HostApp() = default;

HostApp::~HostApp() {
  if (!quitting_ && server_) finish();
}

bool HostApp::launch() {
  pool_ = std::make_unique<ExecutorPool>(poolThreads);
  main_ = std::make_shared<QtMainExecutor>();
  queue_ = pool_->makeExecutor();
  if (const auto logPath = HostLogFile::defaultPath()) {
    installDiagnosticSink(HostLogFile::create(*logPath, pool_->makeExecutor()));
  }

  items_ = FileItemStore::openDefault();
  const auto preferencesPath = PreferencesStore::defaultPath();
  const auto accessLogDirectory = AccessLog::defaultDirectory();
  if (!items_ || !preferencesPath || !accessLogDirectory) {
    std::cerr << "quillspan-host: no home folder is known, so the stores cannot be opened\n";
    return false;
  }
  stores_ = HostStores::make(HostStores::Sources{std::make_shared<PreferencesStore>(*preferencesPath), items_,
                                                 *accessLogDirectory, pool_->makeExecutor(), pool_->makeExecutor(),
                                                 std::make_shared<QtPasteboard>()});
  secrets_ = std::make_shared<SecretStore>(items_);
  presenter_ = std::make_shared<QtPromptPresenter>();

  std::shared_ptr<const DeviceIdentity> identity;
  if (auto loaded = IdentityStore::loadOrCreate("host", items_)) {
    identity = std::make_shared<const DeviceIdentity>(std::move(*loaded));
  }
  auto permissions = std::make_shared<X11HostPermissions>();
  auto screenLock = std::make_shared<LogindScreenLock>();

  HostSession::Services session;
  session.queue = queue_;
  session.main = main_;
  session.identity = identity;
  session.peers = std::make_shared<PairedPeers>(stores_.defaults);
  session.rights = std::make_shared<PeerPermissions>(stores_.defaults);
  session.marks = std::make_shared<HardenedPeers>(stores_.defaults);
  session.stores = stores_;
  session.screenLock = screenLock;
  session.permissions = permissions;
  session.hostName = [] { return localHostName(); };
  session.makeCapturer = [] { return std::make_unique<X11Capturer>(); };
  const auto makeInjector = [queue = queue_, screenLock]() -> std::unique_ptr<InputInjector> {
    return std::make_unique<XTestInjector>(queue, XTestInjector::Options{{}, screenLock});
  };
  session.makeInjector = makeInjector;
  session.makeCursorMonitor = [queue = queue_] { return std::make_unique<XFixesCursorMonitor>(queue->strand()); };
  session.makeFileQueue = [pool = pool_.get()] { return std::shared_ptr<Executor>(pool->makeExecutor()); };
  auto windows = std::make_shared<EwmhWindowManager>();
  auto displays = std::make_shared<X11Displays>(XConnection::create({}));
  session.displays = displays;
  session.windowManager = windows;
  session.pictureConverter = std::make_shared<QtPictureConverter>();
  session.makeSendQueue = [pool = pool_.get()] { return std::shared_ptr<Executor>(pool->makeExecutor()); };
  encoderIdleThread_ = std::make_unique<ExecutorPool>(1);
  refineThread_ = std::make_unique<ExecutorPool>(1);
  std::shared_ptr<Executor> encoderIdle = encoderIdleThread_->makeExecutor();
  session.makeStreamEncoder = [encoderIdle](VideoCodec codec,
                                            VideoEncoder::OnFrame onFrame) -> std::shared_ptr<VideoEncoder> {
    return FfmpegEncoder::create(codec, std::move(onFrame), encoderIdle, [] { return monotonicMicros(); });
  };
  session.makeRefineQueue = [pool = refineThread_.get()] { return std::shared_ptr<Executor>(pool->makeExecutor()); };
  session.takeover = DesktopTakeover::create(main_, windows, std::make_shared<NoVirtualDisplay>());
  session.sleepInhibitor = std::make_shared<LogindIdleInhibitor>();

  // Made at every start: it puts back the ramps a run that ended while dark left behind.
  if (const auto folder = stateFolder()) {
    GammaCurtain::Options options;
    options.guardian = guardianProgram();
    options.kernel = std::make_shared<DrmKernelGamma>();
    curtain_ = GammaCurtain::create(XConnection::create({}), main_, pool_->makeExecutor()->strand(),
                                    (*folder / curtainStateName).string(), std::move(options));
  }
  session.curtain = curtain_;
  assistantThread_ = std::make_unique<ExecutorPool>(1);
  auto assistantQueue = assistantThread_->makeExecutor();
  auto assistantParts = std::make_shared<AssistantParts>(assistantQueue, windows, makeInjector);
  std::shared_ptr<AccessibilityAssistantBridge> assistant(assistantParts, &assistantParts->bridge);
  session.assistant = assistant;
  session.inputProbes = std::make_shared<LinuxInputProbes>(
      std::string(), TextFocusProbe(assistantQueue, [weak = std::weak_ptr<AccessibilityAssistantBridge>(assistant)] {
        const auto bridge = weak.lock();
        return bridge && bridge->textFieldFocused();
      }));

  HostServer::Services services;
  services.main = main_;
  services.queue = queue_;
  services.socketExecutor = queue_->strand();
  services.stores = stores_;
  services.makeSession = HostSessionEntry::factory(std::move(session));
  services.permissions = permissions;
  services.displays = displays;
  services.advertiser = std::make_shared<AvahiAdvertiser>();
  services.hostName = [] { return localHostName(); };
  services.version = version;
  services.presenter = presenter_;
  services.enableAccessibility = [] { A11yStatus::setEnabled(true); };
  services.identity = identity;
  identity_ = identity;
  server_ = HostServer::create(std::move(services));
  server_->setOnChange([this](HostServer::Field field) { serverChanged(field); });
  banner_ = std::make_unique<FileBanner>(FileBanner::Services{main_});
  server_->setBannerCallback([this](const std::string& text, const std::optional<std::string>& location) {
    if (banner_) banner_->show(text, location);
  });

  if (QSystemTrayIcon::isSystemTrayAvailable()) {
    tray_ = new QSystemTrayIcon(this);
    updateTrayIcon();
    tray_->setToolTip(HostPanel::windowTitle);
    connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
      if (reason == QSystemTrayIcon::Trigger && panel_) panel_->toggleAt(trayGeometry());
    });
    tray_->show();
  } else {
    // No tray on this desktop: the panel opens as a window once it is built.
    showWhenBuilt_ = true;
  }
  // The start task runs from the event loop, whether or not a tray ever appears.
  QTimer::singleShot(0, this, [this] { startUp(); });
  return true;
}

void HostApp::startUp() {
  if (started_ || quitting_) return;
  started_ = true;
  const std::string key = StartUp::run(*server_, *stores_.defaults, *secrets_,
                                       [this](const std::string& server, const std::string& relayKey, bool tls) {
                                         server_->applyRelay(server, relayKey, tls);
                                       });
  HostPanel::Services services;
  services.server = server_;
  services.defaults = stores_.defaults;
  services.secrets = secrets_;
  services.keepOpen = [presenter = presenter_] { return presenter->anyOpen(); };
  services.asWindow = tray_ == nullptr;
  services.identity = identity_;
  services.loginItem = std::make_shared<XdgLoginItem>(QCoreApplication::applicationFilePath().toStdString());
  services.onQuit = [this] { requestQuit(); };
  services.onShowAccessLog = [this] { showAccessLog(); };
  panel_ = std::make_unique<HostPanel>(std::move(services), key);
  if (showWhenBuilt_) showPanel();
  // The server opens its control listener in a task it queued on the main executor while starting;
  // this check runs after it.
  main_->post([this] { announcePort(); });
}

void HostApp::announcePort() {
  if (portAnnounced_ || quitting_ || !server_) return;
  const auto port = server_->controlPort();
  if (!port) return;
  portAnnounced_ = true;
  std::cout << listeningLine << *port << std::endl;
}

void HostApp::showPanel() {
  if (quitting_) return;
  if (!panel_) {
    showWhenBuilt_ = true;
    return;
  }
  panel_->showAt(trayGeometry());
}

void HostApp::showAccessLog() {
  if (quitting_ || !server_) return;
  if (!logWorker_) logWorker_ = pool_->makeExecutor();
  AccessLogWindow::Services services;
  services.server = server_;
  services.log = stores_.accessLog;
  services.main = main_;
  services.worker = logWorker_;
  AccessLogWindow::show(std::move(services));
}

QRect HostApp::trayGeometry() const { return tray_ ? tray_->geometry() : QRect(); }

void HostApp::serverChanged(HostServer::Field field) {
  if (field == HostServer::Field::clientName) updateTrayIcon();
  if (field == HostServer::Field::accessLogStatus || field == HostServer::Field::logRetentionMonths) {
    if (auto* window = AccessLogWindow::current()) window->refresh();
  }
  announcePort();
  // Several fields change in one step: the panel follows once, after the step.
  if (refreshQueued_) return;
  refreshQueued_ = true;
  QTimer::singleShot(0, this, [this] {
    refreshQueued_ = false;
    if (panel_) panel_->refresh();
  });
}

void HostApp::updateTrayIcon() {
  if (!tray_ || !server_) return;
  const char* name = server_->clientName() ? connectedSymbol : idleSymbol;
  tray_->setIcon(symbolIcon(name, QApplication::palette().color(QPalette::WindowText)));
  tray_->setProperty("symbol", name);
}

void HostApp::requestQuit() {
  // A second request while the quit runs does nothing.
  if (quitting_) return;
  // exit(), not quit(): quit() first asks every window to close, and the panel refuses (closing it
  // only hides it), which would cancel the quit.
  QCoreApplication::exit(0);
}

void HostApp::finish() {
  if (quitting_) return;
  quitting_ = true;
  if (server_) server_->shutdown();
  {
    // A precise timer: a coarse one may fire up to 5 % early.
    QEventLoop loop;
    QTimer::singleShot(quitWait, Qt::PreciseTimer, &loop, &QEventLoop::quit);
    loop.exec();
  }
  if (server_) server_->setOnChange({});
  if (server_) server_->setBannerCallback({});
  AccessLogWindow::release();
  banner_.reset();
  pool_.reset();
  // Waits for an accessibility call in progress; what is still queued is dropped.
  assistantThread_.reset();
  encoderIdleThread_.reset();
  refineThread_.reset();
  if (tray_) tray_->hide();
  panel_.reset();
  presenter_.reset();
  server_.reset();
  // Puts back ramps still dark (the sessions' ends normally did).
  curtain_.reset();
  if (main_) main_->close();
  installDiagnosticSink(nullptr);
}

}  // namespace qs
