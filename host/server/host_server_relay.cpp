// Relay clients: one registration client per listed relay entry, kept in step with the owner's
// settings, their states folded into one status line, and the configuration sessions may share.
//
// Clients live on the host queue; every configuration reaches them there. A removed client's last
// reference travels in its stopping task, so it is destroyed on the host queue with its sockets.
#include <string>
#include <utility>

#include "kit/relay/relay.h"
#include "host/host_log.h"
#include "host/server/host_server.h"

namespace qs {

namespace {

constexpr std::string_view relaySettingKey = "relay";
constexpr std::string_view relayConfiguredValue = "configured";
constexpr std::string_view relayRemovedValue = "removed";

}  // namespace

void HostServer::applyRelay(std::string_view server, std::string_view key, bool tls) {
  const std::vector<std::string> entries = Relay::serverList(server);
  const bool listed = !entries.empty();
  if (relayConfigured_ && *relayConfigured_ != listed) {
    settingChanged(relaySettingKey, listed ? relayConfiguredValue : relayRemovedValue);
  }
  relayConfigured_ = listed;

  for (auto it = relayClients_.begin(); it != relayClients_.end();) {
    if (std::find(entries.begin(), entries.end(), it->first) != entries.end()) {
      ++it;
      continue;
    }
    services_.queue->post([client = std::move(it->second.client)] { client->configure("", "", false); });
    relayStates_.erase(it->first);
    it = relayClients_.erase(it);
  }

  for (const std::string& entry : entries) {
    auto found = relayClients_.find(entry);
    if (found == relayClients_.end()) {
      if (!services_.identity) continue;
      const std::uint64_t serial = ++relaySerial_;
      auto client = RelayClient::create(
          services_.queue, services_.socketExecutor, *services_.identity,
          [weak = weak_from_this(), main = services_.main](std::shared_ptr<RelayStream> stream, Relay::Route route,
                                                          Bytes preamble) {
            acceptRelayed(weak, main, Connection{nullptr, std::move(stream), std::move(route), std::move(preamble)});
          },
          [weak = weak_from_this(), main = services_.main, entry, serial](const std::string& text) {
            main->post([weak, entry, serial, text] {
              if (auto self = weak.lock()) self->relayStatusChanged(text, entry, serial);
            });
          });
      found = relayClients_.emplace(entry, RelayEntry{std::move(client), serial}).first;
    }
    services_.queue->post([client = found->second.client, entry, key = std::string(key), tls] {
      client->configure(entry, key, tls);
    });
  }
  updateRelayStatus();

  const std::optional<RelayConfig> config = RelayConfig::make(server, key, tls);
  if (config == relayInUse_) return;
  relayInUse_ = config;
  const std::optional<RelayConfig> shared = shareRelay_ ? relayInUse_ : std::nullopt;
  forEachSession([shared](ServerSession& session) { session.shareRelay(shared); });
}

void HostServer::relayStatusChanged(const std::string& text, const std::string& entry, std::uint64_t client) {
  // A text of a removed client, or of the client an entry had before it was removed and listed
  // again, is dropped.
  auto it = relayClients_.find(entry);
  if (it == relayClients_.end() || it->second.serial != client) return;
  relayStates_[entry] = text;
  updateRelayStatus();
}

void HostServer::updateRelayStatus() {
  if (relayClients_.empty()) {
    publish(Field::relayStatus, relayStatus_, std::string(relayOffText));
    return;
  }
  // The map's order is the byte order of UTF-8, which is the order of code points.
  std::vector<std::string> texts;
  for (const auto& [entry, client] : relayClients_) {
    auto state = relayStates_.find(entry);
    texts.push_back(state == relayStates_.end() ? std::string(relayConnectingText) : state->second);
  }
  const auto ready = static_cast<std::size_t>(std::count(texts.begin(), texts.end(), relayReadyText));
  if (texts.size() > 1 && ready > 0) {
    std::string text(relayReadyText);
    text += " — ";
    text += std::to_string(ready);
    text += " of ";
    text += std::to_string(texts.size());
    text += " regions";
    publish(Field::relayStatus, relayStatus_, std::move(text));
    return;
  }
  publish(Field::relayStatus, relayStatus_, texts.front());
}

}  // namespace qs
