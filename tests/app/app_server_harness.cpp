#include "tests/app/app_server_harness.h"

#include <fstream>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

namespace qs::test {

AppServerHarness::AppServerHarness() {
  const std::filesystem::path base = folder.path();
  preferencesPath = base / "config" / "quillspan" / "preferences.json";
  itemsPath = base / "data" / "quillspan" / "items";
  logPath = base / "data" / "Quillspan Host" / "AccessLog";
  std::filesystem::create_directories(preferencesPath.parent_path());
  std::filesystem::create_directories(itemsPath);
  std::filesystem::permissions(base / "config", std::filesystem::perms::owner_all);
  std::filesystem::permissions(preferencesPath.parent_path(), std::filesystem::perms::owner_all);
  std::filesystem::permissions(base / "data", std::filesystem::perms::owner_all);
  std::filesystem::permissions(base / "data" / "quillspan", std::filesystem::perms::owner_all);
  std::filesystem::permissions(itemsPath, std::filesystem::perms::owner_all);
  pool = std::make_unique<ExecutorPool>(2);
  main = std::make_shared<QtMainExecutor>();
  defaults = std::make_shared<PreferencesStore>(preferencesPath.string());
  items = std::make_shared<FileItemStore>(itemsPath.string());
  secrets = std::make_shared<SecretStore>(items);
  stores = HostStores::make(HostStores::Sources{defaults, items, logPath, pool->makeExecutor(), pool->makeExecutor(),
                                                nullptr});
}

AppServerHarness::~AppServerHarness() {
  if (server_) server_->setOnChange({});
  server_.reset();
  pool.reset();
  main->close();
}

HostServer& AppServerHarness::server() { return *serverHandle(); }

std::shared_ptr<HostServer> AppServerHarness::serverHandle() {
  if (server_) return server_;
  HostServer::Services services;
  services.main = main;
  auto queue = pool->makeExecutor();
  services.queue = queue;
  services.socketExecutor = queue->strand();
  services.stores = stores;
  services.makeSession = [](HostServer::Intake) -> std::shared_ptr<ServerSession> { return nullptr; };
  services.permissions = overridePermissions ? overridePermissions : permissions;
  services.hostName = [] { return std::string("Test computer"); };
  server_ = HostServer::create(std::move(services));
  return server_;
}

std::vector<nlohmann::json> AppServerHarness::records() {
  stores.accessLog->flush();
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(logPath)) return out;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(logPath)) {
    if (entry.path().extension() == ".log") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_discarded()) out.push_back(std::move(record));
    }
  }
  return out;
}

std::vector<std::string> AppServerHarness::events() {
  std::vector<std::string> out;
  for (const auto& record : records()) out.push_back(record.value("event", ""));
  return out;
}

std::unique_ptr<HostPanel> AppServerHarness::makePanel(const std::string& relayKey,
                                                       std::shared_ptr<SecretStore> panelSecrets) {
  HostPanel::Services services;
  services.server = serverHandle();
  services.defaults = defaults;
  services.secrets = panelSecrets ? panelSecrets : secrets;
  services.applyRelay = [this, weak = std::weak_ptr<HostServer>(server_)](const std::string& server,
                                                                          const std::string& key, bool tls) {
    applied.push_back(Applied{server, key, tls});
    if (auto s = weak.lock()) s->applyRelay(server, key, tls);
  };
  services.nowSeconds = [this] { return nowSeconds; };
  services.locale = "en_US";
  services.zone = "UTC";
  services.asWindow = true;
  auto panel = std::make_unique<HostPanel>(std::move(services), relayKey);
  server_->setOnChange([raw = panel.get()](HostServer::Field) { raw->refresh(); });
  return panel;
}

bool waitUntil(const std::function<bool()>& predicate, int milliseconds) {
  QElapsedTimer timer;
  timer.start();
  while (!predicate()) {
    if (timer.elapsed() > milliseconds) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

}  // namespace qs::test
