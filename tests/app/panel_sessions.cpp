/*
 * Runs real host sessions for the panel's tests, with scripted devices at the other end. The
 * constructor equips the harness to make sessions, so it has to come before the server starts;
 * after that the order is pair, start, connect. A connected device runs its script beside the
 * test, answering the host's messages until the connection ends, and leaves offers, files and
 * errors under the device's lock for the test to read as copies. Shutting down stops the server
 * first, which lets the scripts finish and be joined.
 */
#include "tests/app/panel_sessions.h"

#include "kit/channel/device_identity.h"
#include "kit/crypto/sha256_hasher.h"
#include "kit/transfer/file_block.h"
#include "kit/trust/paired_peers.h"
#include "kit/trust/peer_permissions.h"
#include "kit/wire/control_message.h"
#include "host/server/host_session_entry.h"
#include "tests/support/fake_screen_lock.h"

namespace qs::test {

namespace {

// The device's side of a session: takes every offered file, acknowledging each block.
void deviceScript(PanelSessions::Device& device, TestDevice& client) {
  using M = ControlMessage;
  TestDevice::Options options;
  options.name = device.name;
  TestDevice::Outcome outcome;
  // The first message after the handshake is read and dropped. If either step fails the device
  // still counts as closed, so nobody waits for it in vain.
  if (!client.handshake(options, outcome) || !client.receivePlaintext()) {
    device.closed = true;
    return;
  }
  client.sendMessage(M(M::ClientCaps{{"files"}}));
  constexpr std::uint32_t outgoingID = 7;
  if (device.outgoing) {
    client.sendMessage(M(M::FileOffer{outgoingID, device.outgoing->name, device.outgoing->bytes.size()}));
  }
  std::map<std::uint32_t, std::pair<std::string, Bytes>> incoming;
  while (auto plain = client.receivePlaintext()) {
    // File blocks and control messages share one channel, and the first byte tells them apart.
    if (!plain->empty() && (*plain)[0] == FileBlock::kind) {
      const auto block = FileBlock::decode(ByteView(*plain));
      // An undecodable block takes the end iterator, so the check below skips it before block is
      // dereferenced. Blocks for a file never offered go the same way.
      auto it = block ? incoming.find(block->id) : incoming.end();
      if (it == incoming.end() || !block->isIntact()) continue;
      auto& bytes = it->second.second;
      // Grows but never shrinks: a block at offset 100 with 50 bytes makes the size 150, and an
      // earlier one arriving later just fills its place.
      if (bytes.size() < block->offset + block->data.size()) bytes.resize(block->offset + block->data.size());
      std::copy(block->data.begin(), block->data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(block->offset));
      client.sendMessage(M(M::FileProgress{block->id, bytes.size()}));
      continue;
    }
    const auto message = M::decode(ByteView(*plain));
    if (!message) continue;
    if (const auto* accepted = message->as<M::FileAccept>()) {
      // With sendBlocks off the accepted file gets no data, so the transfer stays open for the
      // test to look at.
      if (accepted->id != outgoingID || !device.outgoing || !device.outgoing->sendBlocks) continue;
      // Small files only: one block, then the end with the digest.
      client.sendPlaintext(ByteView(FileBlock::make(outgoingID, 0, device.outgoing->bytes).encoded()));
      Sha256Hasher hasher;
      hasher.update(ByteView(device.outgoing->bytes));
      const auto digest = hasher.finish();
      client.sendMessage(M(M::FileEnd{outgoingID, Bytes(digest->begin(), digest->end())}));
    } else if (const auto* offer = message->as<M::FileOffer>()) {
      {
        std::lock_guard hold(device.lock);
        device.offers.push_back(offer->name);
      }
      incoming[offer->id] = {offer->name, Bytes()};
      client.sendMessage(M(M::FileAccept{offer->id}));
    } else if (const auto* end = message->as<M::FileEnd>()) {
      auto it = incoming.find(end->id);
      if (it == incoming.end()) continue;
      {
        // The file is published at its end and not block by block, so a test never sees half of
        // one. A second file of the same name replaces the first.
        std::lock_guard hold(device.lock);
        device.files[it->second.first] = it->second.second;
      }
      client.sendMessage(M(M::FileDone{end->id}));
    } else if (const auto* error = message->as<M::Error>()) {
      std::lock_guard hold(device.lock);
      device.errors.push_back(error->value);
    }
  }
  device.closed = true;
}

}  // namespace

std::vector<std::string> PanelSessions::Device::offered() const {
  std::lock_guard hold(lock);
  return offers;
}

std::vector<std::string> PanelSessions::Device::errorTexts() const {
  std::lock_guard hold(lock);
  return errors;
}

std::optional<Bytes> PanelSessions::Device::file(const std::string& fileName) const {
  std::lock_guard hold(lock);
  auto it = files.find(fileName);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Peers and rights are built on the harness's own preferences, the same ones that pair writes to.
PanelSessions::PanelSessions(AppServerHarness& harness)
    : harness_(harness), fileQueues_(std::make_unique<ExecutorPool>(1)) {
  HostSession::Services base;
  base.queue = harness.queue;
  base.main = harness.main;
  base.identity = std::make_shared<DeviceIdentity>(*DeviceIdentity::fresh());
  base.peers = std::make_shared<PairedPeers>(harness.defaults);
  base.rights = std::make_shared<PeerPermissions>(harness.defaults);
  base.marks = std::make_shared<HardenedPeers>(harness.defaults);
  base.stores = harness.stores;
  base.screenLock = std::make_shared<FakeScreenLock>();
  base.hostName = [] { return std::string("Test computer"); };
  base.downloadsFolder = downloads_.path();
  // Holds a bare pointer to the pool, so fileQueues_ must outlive every session that may still ask
  // for a queue.
  base.makeFileQueue = [pool = fileQueues_.get()] { return std::shared_ptr<Executor>(pool->makeExecutor()); };
  harness.makeSession = HostSessionEntry::factory(std::move(base));
  harness.controlPort = 0;
}

PanelSessions::~PanelSessions() { shutdown(); }

// Devices are held by pointer, so the returned reference stays good when later pairings make the
// vector grow.
PanelSessions::Device& PanelSessions::pair(const std::string& name, std::optional<DevicePermissions> rights) {
  auto device = std::make_unique<Device>();
  device->name = name;
  device->client = std::make_unique<TestDevice>(*DeviceIdentity::fresh());
  device->key = PairedPeers::keyText(device->client->identity().publicKey());
  PairedPeers(harness_.defaults).add(device->client->identity().publicKey(), name);
  if (rights) PeerPermissions(harness_.defaults).set(*rights, device->key);
  devices_.push_back(std::move(device));
  return *devices_.back();
}

bool PanelSessions::start() {
  harness_.server().start();
  return waitUntil([&] { return harness_.server().controlPort().has_value(); });
}

bool PanelSessions::connect(Device& device) {
  auto& server = harness_.server();
  if (!server.controlPort() || !device.client->connect(*server.controlPort())) return false;
  // Set before the script runs, because shutdown joins only devices marked as started.
  device.started = true;
  device.client->run([&device](TestDevice& client) { deviceScript(device, client); });
  // Waits for this device's key and for a session ID, so another device's session does not count
  // as success.
  return waitUntil([&] { return server.connectedKey() == device.key && server.activeSessionID().has_value(); },
                   10000);
}

// Can be called by a test and again by the destructor: the second call does nothing.
void PanelSessions::shutdown() {
  if (shutDown_) return;
  shutDown_ = true;
  harness_.server().shutdown();
  for (auto& device : devices_) {
    if (!device->started) continue;
    waitUntil([&] { return device->client->finished() || device->closed; }, 25000);
    device->client->join();
  }
}

}  // namespace qs::test
