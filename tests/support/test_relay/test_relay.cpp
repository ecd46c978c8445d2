/*
 * Plays a relay on loopback-style listeners: one for hosts, plain or TLS, one for devices, plus a
 * UDP socket. Each host connection follows a script and is recorded, while a device's registration
 * is announced to the host it names and, when that host answers with the token, the two
 * connections are bridged byte for byte. Datagrams that carry a bridged token are passed between
 * the two ends. All socket work runs on one relay thread, and the public methods either post to it
 * or take the mutex that guards the records, scripts and counters. Tests watch progress through
 * waitFor.
 */
#include "tests/support/test_relay/test_relay.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>

// The label is the one constant the relay shares with the host: a relay is built to verify with it.
#include "kit/relay/relay.h"

namespace qs::test {

namespace {

// EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' takes one off the
// length. A 32-byte key is 44 characters: 44 / 4 * 3 = 33, less one '=' gives 32. Text whose
// length is not a multiple of four is refused.
std::optional<std::vector<unsigned char>> decodeBase64(const std::string& text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t length = static_cast<std::size_t>(n);
  if (!text.empty() && text.back() == '=') --length;
  if (text.size() > 1 && text[text.size() - 2] == '=') --length;
  out.resize(length);
  return out;
}

std::string hexOf(const unsigned char* data, std::size_t size) {
  std::string out;
  // Two digits and the terminating null that snprintf writes.
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
  }
  return out;
}

}  // namespace

// The nonce goes out as one JSON line; accept() reads it back from firstWrite, so the record knows
// which nonce the signature must cover.
ConnectionScript ConnectionScript::challenge(const std::string& nonce, std::vector<std::string> answers) {
  ConnectionScript script;
  script.firstWrite = nlohmann::json{{"nonce", nonce}}.dump() + "\n";
  script.answers = std::move(answers);
  return script;
}

// Checks the signature and the id separately: the result speaks for the signature alone, and
// idValid tells whether the id belongs to the key. idValid is cleared first, so every early return
// leaves it false.
bool verifyRegistration(const std::string& line, const std::string& nonce, bool* idValid) {
  if (idValid) *idValid = false;
  const auto parsed = nlohmann::json::parse(line, nullptr, false);
  if (!parsed.is_object()) return false;
  for (const char* key : {"id", "pub", "sig"}) {
    if (!parsed.contains(key) || !parsed[key].is_string()) return false;
  }
  const auto pub = decodeBase64(parsed["pub"].get<std::string>());
  const auto sig = decodeBase64(parsed["sig"].get<std::string>());
  if (!pub || !sig || pub->size() != 32) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(pub->data(), pub->size(), digest);
  const std::string id = parsed["id"].get<std::string>();
  // The id must be the first 16 bytes of the public key's SHA-256 hash, as 32 lower-case hex
  // digits.
  if (idValid) *idValid = id == hexOf(digest, 16);
  // The signed text is the label, the id as sent, a bar and the nonce, so a signature made for
  // another nonce fails.
  const std::string message = std::string(Relay::registrationLabel) + id + "|" + nonce;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument stays null and the whole message is verified
  // in one call.
  bool valid = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return valid;
}

// Builds the line that deviceLine() accepts: the role must be "client", the id picks the host and
// the key must equal the one that host registered.
std::string clientRegistrationLine(const std::string& hostID, const std::string& key) {
  return nlohmann::json{{"id", hostID}, {"key", key}, {"role", "client"}}.dump() + "\n";
}

struct TestRelay::Impl {
  using Tcp = asio::ip::tcp;
  using TlsStream = asio::ssl::stream<Tcp::socket>;

  // One accepted TCP connection, used on the relay thread. Every pending handler holds a shared
  // pointer to it, so it outlives its own reads and writes. Exactly one of plain and tls is set,
  // before begin().
  struct Connection : std::enable_shared_from_this<Connection> {
    Impl* relay = nullptr;
    std::size_t index = 0;
    bool device = false;  // from the device listener: not among the host's records
    std::unique_ptr<Tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    // Room for a line of maxHostLine bytes and its line feed; a longer one ends the read with an
    // error, which goes to closed().
    asio::streambuf buffer{maxHostLine + 1};
    ConnectionScript script;
    std::array<char, 4096> chunk{};
    // Writes go out one at a time (a TLS stream allows no more), each with what follows it.
    std::deque<std::pair<std::shared_ptr<std::string>, std::function<void()>>> outbox;
    bool writing = false;
    bool closeWhenWritten = false;
    bool isClosed = false;
    // A registration's id and key, once its line checked out.
    std::string hostID;
    std::string hostKey;
    std::weak_ptr<Connection> peer;  // the other end of a bridge

    Tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

    // Queues the text and starts writing only when no write is under way. The optional callback
    // runs after this text has been written, and not at all if the write fails.
    void send(std::string text, std::function<void()> then = nullptr) {
      outbox.emplace_back(std::make_shared<std::string>(std::move(text)), std::move(then));
      if (!writing) writeNext();
    }

    void writeNext() {
      if (outbox.empty()) {
        writing = false;
        if (closeWhenWritten) close();
        return;
      }
      writing = true;
      // The front entry stays in the outbox until its write completes, because the socket reads
      // straight from that string. The writing flag is still set while the callback runs, so a
      // send() from inside it only queues, and the writeNext() after it picks that text up.
      auto handler = [self = shared_from_this()](std::error_code ec, std::size_t) {
        auto then = std::move(self->outbox.front().second);
        self->outbox.pop_front();
        if (ec) {
          self->outbox.clear();
          self->writing = false;
          return;
        }
        if (then) then();
        self->writeNext();
      };
      const auto& text = *outbox.front().first;
      if (tls) {
        asio::async_write(*tls, asio::buffer(text), handler);
      } else {
        asio::async_write(*plain, asio::buffer(text), handler);
      }
    }

    void begin() {
      if (tls) {
        // On a TLS connection the script starts after the handshake, so even closeAtOnce lets the
        // handshake finish first.
        tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code ec) {
          if (ec) return self->closed();
          self->open();
        });
      } else {
        open();
      }
    }

    void open() {
      // A device gets no greeting: it speaks first with its registration line.
      if (device) return readLine();
      switch (script.opening) {
        case ConnectionScript::Opening::closeAtOnce:
          return close();
        case ConnectionScript::Opening::silence:
          return readLine();
        case ConnectionScript::Opening::write:
          send(script.firstWrite);
          return readLine();
      }
    }

    void readLine() {
      auto handler = [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (ec) return self->closed();
        // n counts the line feed, hence n - 1. With "abc\nxy" buffered, n is 4, the line is "abc"
        // and "xy" stays in the buffer for the next readLine() or for readRaw().
        std::string line(asio::buffers_begin(self->buffer.data()), asio::buffers_begin(self->buffer.data()) + n - 1);
        self->buffer.consume(n);
        if (self->device) return self->deviceLine(line);
        self->lineArrived(std::move(line));
      };
      if (tls) {
        asio::async_read_until(*tls, buffer, '\n', handler);
      } else {
        asio::async_read_until(*plain, buffer, '\n', handler);
      }
    }

    // Records the line, then acts on the role if it is the connection's first. Later lines are
    // only recorded. A first line with role "accept" switches the connection to raw bytes, by way
    // of bridge() or after the script's answers.
    void lineArrived(std::string line) {
      bool first = false;
      std::string role;
      std::string token;
      {
        std::lock_guard lock(relay->mutex);
        auto& record = relay->records[index];
        // Must be read before the push, or no line would ever count as the first.
        first = record.lines.empty();
        record.lines.push_back(line);
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (first && parsed.is_object() && parsed.contains("role") && parsed["role"].is_string()) {
          role = parsed["role"].get<std::string>();
        }
        if (first && role == "host") {
          record.registration = true;
          record.signatureValid = verifyRegistration(line, record.nonce, &record.idValid);
          // hostID is set only when signature, id and key all check out, so registeredHost()
          // cannot find a host that failed any of them.
          if (record.signatureValid && record.idValid && parsed.contains("key") && parsed["key"].is_string()) {
            hostID = parsed["id"].get<std::string>();
            hostKey = parsed["key"].get<std::string>();
          }
        }
        if (first && role == "accept" && parsed.contains("token") && parsed["token"].is_string()) {
          token = parsed["token"].get<std::string>();
        }
      }
      relay->changed.notify_all();
      // A session the relay announced itself is bridged; the script's answers are for the others.
      if (first && role == "accept") {
        // An unknown or empty token, or a device that has gone, gives null, and the connection
        // falls through to its script.
        if (auto announced = relay->takeWaitingDevice(token)) return bridge(announced, token);
      }
      if (first) {
        for (const auto& answer : script.answers) send(answer);
        if (script.closeAfterAnswers) {
          // An empty write queued behind the answers: its callback closes the connection once they
          // are all out.
          send("", [self = shared_from_this()] { self->close(); });
          return;
        }
      }
      if (first && role == "accept") return readRaw();
      readLine();
    }

    // A device's client registration: announce it to the host it names, or refuse.
    void deviceLine(const std::string& line) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      const auto text = [&](const char* key) {
        // A missing or non-string field reads as empty text, which then fails the checks below
        // like any wrong value.
        return parsed.is_object() && parsed.contains(key) && parsed[key].is_string() ? parsed[key].get<std::string>()
                                                                                     : std::string();
      };
      if (text("role") != "client") return refuse("not a client");
      auto host = relay->registeredHost(text("id"));
      if (!host) return refuse("no host");
      if (host->hostKey != text("key")) return refuse("access key");
      // The token is stored before the host hears of it, so its answer always finds the entry.
      const std::string token = relay->waitForHost(shared_from_this());
      host->send(nlohmann::json{{"incoming", token}, {"udp", relay->udpPort}}.dump() + "\n");
    }

    void refuse(const std::string& error) {
      // Closing in the callback lets the error line go out before the socket shuts.
      send(nlohmann::json{{"ok", false}, {"error", error}}.dump() + "\n", [self = shared_from_this()] { self->close(); });
    }

    // `this` is the host's session connection, `device` the device's; both have read their one line.
    void bridge(const std::shared_ptr<Connection>& deviceEnd, const std::string& token) {
      // Both peers are set before any raw reading, since readRaw() forwards already buffered bytes
      // at once. The device's "ok" line is queued before the host's bytes, so it arrives ahead of
      // them. The links are weak, so the two ends do not keep each other alive.
      peer = deviceEnd;
      deviceEnd->peer = shared_from_this();
      relay->bridged(token);
      deviceEnd->send(nlohmann::json{{"ok", true}, {"token", token}, {"udp", relay->udpPort}}.dump() + "\n");
      readRaw();
      deviceEnd->readRaw();
    }

    void readRaw() {
      // Bytes that arrived together with the line sit in the streambuf, where async_read_some
      // would not return them, so they are handed on first to keep the order.
      if (buffer.size() > 0) {
        std::string rest(asio::buffers_begin(buffer.data()), asio::buffers_end(buffer.data()));
        buffer.consume(buffer.size());
        appendRaw(rest);
      }
      auto handler = [self = shared_from_this()](std::error_code ec, std::size_t n) {
        if (ec) return self->closed();
        self->appendRaw(std::string(self->chunk.data(), n));
        self->readRaw();
      };
      if (tls) {
        tls->async_read_some(asio::buffer(chunk), handler);
      } else {
        plain->async_read_some(asio::buffer(chunk), handler);
      }
    }

    void appendRaw(const std::string& bytes) {
      // Bytes go to the other end if there is one; only what the host sent is also kept in the
      // record.
      if (auto other = peer.lock()) other->send(bytes);
      if (device) return;
      {
        std::lock_guard lock(relay->mutex);
        relay->records[index].raw += bytes;
      }
      relay->changed.notify_all();
    }

    // Reads and writes still pending end with an error and may call closed() again, which then
    // returns at once.
    void close() {
      std::error_code ignored;
      socket().shutdown(Tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
      closed();
    }

    void closed() {
      if (isClosed) return;
      // Set before the peer is touched: closing the peer calls back into this end through its own
      // closed(), and the flag stops the two from recursing. That call back is also what closes
      // this end's socket after it merely read the end of stream.
      isClosed = true;
      // The other end of a bridge goes too, once what it still has to write is out.
      if (auto other = peer.lock()) {
        other->closeWhenWritten = true;
        // A peer in the middle of writing is closed by writeNext() when its outbox runs empty.
        if (!other->writing) other->close();
      }
      if (device) return;
      {
        std::lock_guard lock(relay->mutex);
        relay->records[index].closed = true;
      }
      relay->changed.notify_all();
    }
  };

  // One bridged session's datagram ends, by token.
  struct Bridge {
    // Both addresses start absent and are learned by forward() from the datagrams themselves.
    std::optional<asio::ip::udp::endpoint> host;
    std::optional<asio::ip::udp::endpoint> device;
  };

  asio::io_context context;
  // Keeps run() from returning when no operation is pending.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  Tcp::acceptor acceptor{context};
  Tcp::acceptor deviceAcceptor{context};
  asio::ip::udp::socket udp{context};
  std::uint16_t udpPort = 0;
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ConnectionScript defaultScript = ConnectionScript::challenge("relay-nonce-1");
  std::deque<ConnectionScript> scripts;
  std::vector<RelayConnectionRecord> records;
  // Parallel to records: the same index names a connection in both, as accept() appends to them
  // under one lock.
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<RelayDatagram> datagrams;
  // Larger than any UDP payload, so nothing is cut short. Buffer and sender address are shared by
  // all receives, which works because only one is pending at a time.
  std::array<std::uint8_t, 65536> datagramBuffer{};
  asio::ip::udp::endpoint datagramFrom;
  // Relay thread only.
  std::vector<std::shared_ptr<Connection>> devices;
  std::map<std::string, std::weak_ptr<Connection>> waiting;  // token → device connection
  std::map<std::string, Bridge> bridges;                      // bridged tokens, by their hex text
  // Under mutex.
  std::size_t bridgeCount = 0;
  std::size_t forwarded = 0;

  std::shared_ptr<Connection> registeredHost(const std::string& id) {
    // Searches from the newest, so a host that registered again is found on its latest open
    // connection.
    for (auto it = connections.rbegin(); it != connections.rend(); ++it) {
      if (!(*it)->isClosed && !(*it)->hostID.empty() && (*it)->hostID == id) return *it;
    }
    return nullptr;
  }

  std::string waitForHost(const std::shared_ptr<Connection>& device) {
    unsigned char bytes[16];
    RAND_bytes(bytes, sizeof bytes);
    // 16 random bytes become 32 hex digits, the same text forward() makes from the first 16 bytes
    // of a datagram.
    const std::string token = hexOf(bytes, sizeof bytes);
    waiting[token] = device;
    return token;
  }

  std::shared_ptr<Connection> takeWaitingDevice(const std::string& token) {
    auto it = waiting.find(token);
    if (it == waiting.end()) return nullptr;
    auto device = it->second.lock();
    // A token works once: the entry goes even when its device has already closed.
    waiting.erase(it);
    return device && !device->isClosed ? device : nullptr;
  }

  // Opens the datagram route for the token. The map belongs to the relay thread and needs no lock;
  // the count is read by tests and does.
  void bridged(const std::string& token) {
    bridges[token] = Bridge{};
    {
      std::lock_guard lock(mutex);
      ++bridgeCount;
    }
    changed.notify_all();
  }

  void accept() {
    acceptor.async_accept([this](std::error_code ec, Tcp::socket socket) {
      // Ends the accept loop, as happens when the acceptor is closed.
      if (ec) return;
      auto connection = std::make_shared<Connection>();
      connection->relay = this;
      if (tls) {
        connection->tls = std::make_unique<TlsStream>(std::move(socket), *tls);
      } else {
        connection->plain = std::make_unique<Tcp::socket>(std::move(socket));
      }
      {
        std::lock_guard lock(mutex);
        // Taken before the record is appended, under the same lock, so it is the position the
        // record will get. All of this precedes begin(), because lineArrived() looks the record up
        // by index.
        connection->index = records.size();
        // Pushed scripts serve one connection each, in order; the default serves whenever none is
        // left.
        if (scripts.empty()) {
          connection->script = defaultScript;
        } else {
          connection->script = std::move(scripts.front());
          scripts.pop_front();
        }
        RelayConnectionRecord record;
        // Only the first line is parsed. Text with no line feed is taken whole, and anything but
        // an object with a string nonce leaves the record's nonce unset.
        const auto opening = nlohmann::json::parse(
            connection->script.firstWrite.substr(0, connection->script.firstWrite.find('\n')), nullptr, false);
        if (opening.is_object() && opening.contains("nonce") && opening["nonce"].is_string()) {
          record.nonce = opening["nonce"].get<std::string>();
        }
        records.push_back(std::move(record));
        connections.push_back(connection);
      }
      changed.notify_all();
      connection->begin();
      accept();
    });
  }

  void acceptDevice() {
    deviceAcceptor.async_accept([this](std::error_code ec, Tcp::socket socket) {
      if (ec) return;
      auto connection = std::make_shared<Connection>();
      connection->relay = this;
      connection->device = true;
      // The device side is plain TCP even when the host side uses TLS.
      connection->plain = std::make_unique<Tcp::socket>(std::move(socket));
      devices.push_back(connection);
      connection->begin();
      acceptDevice();
    });
  }

  void receiveDatagram() {
    udp.async_receive_from(asio::buffer(datagramBuffer), datagramFrom, [this](std::error_code ec, std::size_t n) {
      // Closing the socket ends the loop; other errors are skipped and receiving goes on.
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        {
          std::lock_guard lock(mutex);
          if (datagrams.size() < keptDatagrams) {
            datagrams.push_back({std::vector<std::uint8_t>(datagramBuffer.begin(), datagramBuffer.begin() + n), datagramFrom});
          }
        }
        // Runs before the next receive is started, since it still reads the shared buffer and
        // sender address.
        forward(n);
      }
      changed.notify_all();
      receiveDatagram();
    });
  }

  // Passes a bridged session's datagram to the other side, once that side has been heard from.
  void forward(std::size_t n) {
    // The header is 16 token bytes and one direction byte, 0 from the host and anything else from
    // the device, so 17 bytes is the least that can be routed.
    if (n < 17) return;
    auto it = bridges.find(hexOf(datagramBuffer.data(), 16));
    if (it == bridges.end()) return;
    const bool fromHost = datagramBuffer[16] == 0;
    (fromHost ? it->second.host : it->second.device) = datagramFrom;
    const auto& to = fromHost ? it->second.device : it->second.host;
    // The sender's address is already stored by now. If the host speaks first, its datagram is
    // dropped here, but the device's next one can reach it. Each later datagram refreshes its
    // sender's address.
    if (!to) return;
    std::error_code ignored;
    udp.send_to(asio::buffer(datagramBuffer.data(), n), *to, 0, ignored);
    std::lock_guard lock(mutex);
    ++forwarded;
  }
};

// Port 0 lets the kernel choose each port, which is then read back. The first accepts and the
// receive are started before the thread exists, and no handler runs until it calls run(), so this
// setup needs no lock.
TestRelay::TestRelay(const std::string& address, std::optional<CertificatePair> tls)
    : impl_(std::make_unique<Impl>()), address_(address) {
  const auto ip = asio::ip::make_address(address);
  if (tls) {
    impl_->tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certificate);
    impl_->tls->use_private_key_file(tls->key, asio::ssl::context::pem);
  }
  const asio::ip::tcp::endpoint endpoint(ip, 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->udp.open(ip.is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4());
  impl_->udp.bind(asio::ip::udp::endpoint(ip, 0));
  udpPort_ = impl_->udp.local_endpoint().port();
  // The handlers announce this port to hosts and devices, so it is set before they can run.
  impl_->udpPort = udpPort_;
  const asio::ip::tcp::endpoint deviceEndpoint(ip, 0);
  impl_->deviceAcceptor.open(deviceEndpoint.protocol());
  impl_->deviceAcceptor.bind(deviceEndpoint);
  impl_->deviceAcceptor.listen();
  devicePort_ = impl_->deviceAcceptor.local_endpoint().port();
  impl_->accept();
  impl_->acceptDevice();
  impl_->receiveDatagram();
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

TestRelay::~TestRelay() {
  asio::post(impl_->context, [this] {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->deviceAcceptor.close(ignored);
    impl_->udp.close(ignored);
    for (auto& connection : impl_->connections) connection->socket().close(ignored);
    for (auto& connection : impl_->devices) connection->socket().close(ignored);
  });
  impl_->work.reset();
  impl_->context.stop();
  // Joined before the lists are cleared, so no handler can be using them.
  impl_->thread.join();
  impl_->connections.clear();
  impl_->devices.clear();
}

// Applies to connections accepted from now on; those already accepted keep their own copy.
void TestRelay::setDefaultScript(ConnectionScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultScript = std::move(script);
}

void TestRelay::pushScript(ConnectionScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

// Posted because the outbox belongs to the relay thread. An index with no connection by the time
// it runs is ignored.
void TestRelay::sendOn(std::size_t index, const std::string& text) {
  asio::post(impl_->context, [this, index, text] {
    if (index < impl_->connections.size()) impl_->connections[index]->send(text);
  });
}

void TestRelay::closeConnection(std::size_t index) {
  asio::post(impl_->context, [this, index] {
    if (index < impl_->connections.size()) impl_->connections[index]->close();
  });
}

void TestRelay::sendDatagram(const std::vector<std::uint8_t>& bytes, const asio::ip::udp::endpoint& to) {
  // The send happens later on the relay thread, so it needs its own copy of the bytes.
  auto kept = std::make_shared<std::vector<std::uint8_t>>(bytes);
  asio::post(impl_->context, [this, kept, to] {
    std::error_code ec;
    impl_->udp.send_to(asio::buffer(*kept), to, 0, ec);
  });
}

std::size_t TestRelay::connectionCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

// Returns a copy, which does not follow later changes; an index out of range gives an empty
// record.
RelayConnectionRecord TestRelay::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->records.size() ? impl_->records[index] : RelayConnectionRecord{};
}

std::vector<RelayDatagram> TestRelay::datagrams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->datagrams;
}

std::size_t TestRelay::bridgedCount() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->bridgeCount;
}

std::size_t TestRelay::forwardedDatagrams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->forwarded;
}

// The predicate runs without the mutex, because the accessors it calls lock it themselves. A
// change signalled between the check and the wait is missed, so each wait is cut at 5 ms and the
// predicate tried again. Even a limit of zero tries it once.
bool TestRelay::waitFor(const std::function<bool(const TestRelay&)>& predicate, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!predicate(*this)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait_for(lock, std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace qs::test
