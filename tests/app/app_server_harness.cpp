/*
 * Builds a host server over stores in a temporary folder and hands out panels, log records and
 * edited preference files around it. The constructor makes the folders, executors and stores;
 * serverHandle() makes the server on its first call from whatever the public fields hold then.
 * makePanel() goes through serverHandle() too and passes on the same preferences store, so panel
 * and server work on shared state. The log readers flush the access log before they read its
 * files. Teardown runs from the server down to the executors, and waitUntil() turns the Qt event
 * loop so that work posted to it can run.
 */
#include "tests/app/app_server_harness.h"

#include <fstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include "tests/app/x_probe.h"
#include "tests/support/access_log_files.h"

namespace qs::test {

AppServerHarness::AppServerHarness() {
  const std::filesystem::path base = folder.path();
  preferencesPath = base / "config" / "quillspan" / "preferences.json";
  itemsPath = base / "data" / "quillspan" / "items";
  logPath = base / "data" / "Quillspan Host" / "AccessLog";
  std::filesystem::create_directories(preferencesPath.parent_path());
  std::filesystem::create_directories(itemsPath);
  // create_directories leaves modes to the umask, and permissions() changes just the path it is
  // given, so each level below the base gets its 0700 by itself.
  std::filesystem::permissions(base / "config", std::filesystem::perms::owner_all);
  std::filesystem::permissions(preferencesPath.parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(base / "data", std::filesystem::perms::owner_all);
  std::filesystem::permissions(base / "data" / "quillspan", std::filesystem::perms::owner_all);
  std::filesystem::permissions(itemsPath, std::filesystem::perms::owner_all);
  pool = std::make_unique<ExecutorPool>(2);
  main = std::make_shared<QtMainExecutor>();
  queue = pool->makeExecutor();
  defaults = std::make_shared<PreferencesStore>(preferencesPath.string());
  items = std::make_shared<FileItemStore>(itemsPath.string());
  secrets = std::make_shared<SecretStore>(items);
  stores = HostStores::make(HostStores::Sources{defaults, items, logPath, pool->makeExecutor(), pool->makeExecutor(),
                                                nullptr});
}

AppServerHarness::~AppServerHarness() {
  // The callback from makePanel() holds a raw panel pointer, and the panel may be gone already; it
  // is cleared before the server winds down, and also for a server that another shared_ptr keeps
  // alive.
  if (server_) server_->setOnChange({});
  server_.reset();
  // The queue goes before the pool it came from; the main executor closes last, once the pool is
  // gone.
  queue.reset();
  pool.reset();
  main->close();
}

HostServer& AppServerHarness::server() { return *serverHandle(); }

std::shared_ptr<HostServer> AppServerHarness::serverHandle() {
  // The fields below are read once. Changing makeSession, controlPort or overridePermissions after
  // this point has no effect on the server already made.
  if (server_) return server_;
  HostServer::Services services;
  services.main = main;
  services.queue = queue;
  services.socketExecutor = queue->strand();
  services.stores = stores;
  services.makeSession = makeSession ? makeSession
                                     : [](HostServer::Intake) -> std::shared_ptr<ServerSession> { return nullptr; };
  // Tests whether a port was set, not whether it is nonzero: 0 is a valid choice and must be
  // passed on.
  if (controlPort) services.controlPort = *controlPort;
  services.permissions = overridePermissions ? overridePermissions : permissions;
  services.hostName = [] { return std::string("Test computer"); };
  services.askForAccessibility = askForAccessibility;
  server_ = HostServer::create(std::move(services));
  return server_;
}

std::vector<nlohmann::json> AppServerHarness::records() {
  stores.accessLog->flush();
  return accessLogRecords(logPath);
}

namespace {

// Finds the key at any depth, then inverts booleans and swaps "0" and "1" in whatever lies below
// it: {"shareRelay":{"value":"1"}} becomes {"shareRelay":{"value":"0"}}. Other values keep their
// content.
constexpr const char* flipShareRelay =
    "import json,sys\n"
    "p=sys.argv[1]\n"
    "d=json.load(open(p))\n"
    "def flipv(v):\n"
    "  if isinstance(v,bool): return not v\n"
    "  if v=='0': return '1'\n"
    "  if v=='1': return '0'\n"
    "  if isinstance(v,dict): return {k:flipv(x) for k,x in v.items()}\n"
    "  if isinstance(v,list): return [flipv(x) for x in v]\n"
    "  return v\n"
    "def walk(o):\n"
    "  if isinstance(o,dict):\n"
    "    for k in list(o):\n"
    "      if k=='shareRelay': o[k]=flipv(o[k])\n"
    "      else: walk(o[k])\n"
    "  elif isinstance(o,list):\n"
    "    for v in o: walk(v)\n"
    "walk(d)\n"
    "json.dump(d,open(p,'w'))\n";

// Creates no missing level: without values.pairedPeers.map the script ends with a KeyError before
// it opens the file for writing, so the file stays as it was and the caller gets false.
constexpr const char* addPairedPeer =
    "import json,sys\n"
    "p=sys.argv[1]\n"
    "d=json.load(open(p))\n"
    "d['values']['pairedPeers']['map']['AAAA']={'text':'Intruder'}\n"
    "json.dump(d,open(p,'w'))\n";

}  // namespace

bool AppServerHarness::tamperWithStoredPairings() {
  return runProgram({"python3", "-c", addPairedPeer, preferencesPath.string()}).status == 0;
}

bool AppServerHarness::tamperWithStoredSettings() {
  return runProgram({"python3", "-c", flipShareRelay, preferencesPath.string()}).status == 0;
}

std::vector<std::string> AppServerHarness::events() {
  stores.accessLog->flush();
  return accessLogEvents(logPath);
}

std::unique_ptr<HostPanel> AppServerHarness::makePanel(const std::string& relayKey,
                                                       std::shared_ptr<SecretStore> panelSecrets,
                                                       const std::function<void(HostPanel::Services&)>& adjust) {
  HostPanel::Services services;
  services.server = serverHandle();
  services.defaults = defaults;
  services.secrets = panelSecrets ? panelSecrets : secrets;
  // server_ is set here because serverHandle() ran above. The weak pointer keeps this callback
  // from holding the server alive; once it is gone, a call is still recorded in `applied`.
  services.applyRelay = [this, weak = std::weak_ptr<HostServer>(server_)](const std::string& server,
                                                                          const std::string& key, bool tls) {
    applied.push_back(Applied{server, key, tls});
    if (auto s = weak.lock()) s->applyRelay(server, key, tls);
  };
  services.nowSeconds = [this] { return nowSeconds; };
  services.locale = "en_US";
  services.zone = "UTC";
  services.asWindow = true;
  if (adjust) adjust(services);
  auto panel = std::make_unique<HostPanel>(std::move(services), relayKey);
  // The panel must outlive any change the server may still report, or this callback must be
  // replaced first.
  server_->setOnChange([raw = panel.get()](HostServer::Field) { raw->refresh(); });
  return panel;
}

bool waitUntil(const std::function<bool()>& predicate, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  // The predicate is tested before the clock, so it runs at least once, and a condition that came
  // true during the last pass still counts after the time is up.
  while (!predicate()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace qs::test
