#include "tests/support/test_relay/test_relay.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>

// The label is the one constant the relay shares with the host: a relay is built to verify with it.
#include "kit/relay/relay.h"

namespace qs::test {

namespace {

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
  char pair[3];
  for (std::size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", data[i]);
    out += pair;
  }
  return out;
}

}  // namespace

ConnectionScript ConnectionScript::challenge(const std::string& nonce, std::vector<std::string> answers) {
  ConnectionScript script;
  script.firstWrite = nlohmann::json{{"nonce", nonce}}.dump() + "\n";
  script.answers = std::move(answers);
  return script;
}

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
  if (idValid) *idValid = id == hexOf(digest, 16);
  const std::string message = std::string(Relay::registrationLabel) + id + "|" + nonce;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub->data(), pub->size());
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool valid = ctx != nullptr && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
               EVP_DigestVerify(ctx, sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                                message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return valid;
}

struct TestRelay::Impl {
  using Tcp = asio::ip::tcp;
  using TlsStream = asio::ssl::stream<Tcp::socket>;

  struct Connection : std::enable_shared_from_this<Connection> {
    Impl* relay = nullptr;
    std::size_t index = 0;
    std::unique_ptr<Tcp::socket> plain;
    std::unique_ptr<TlsStream> tls;
    asio::streambuf buffer{maxHostLine + 1};
    ConnectionScript script;
    std::array<char, 4096> chunk{};

    Tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

    template <typename Buffers, typename Handler>
    void write(const Buffers& b, Handler&& h) {
      if (tls) {
        asio::async_write(*tls, b, std::forward<Handler>(h));
      } else {
        asio::async_write(*plain, b, std::forward<Handler>(h));
      }
    }

    void send(std::string text, std::function<void()> then = nullptr) {
      auto kept = std::make_shared<std::string>(std::move(text));
      write(asio::buffer(*kept), [kept, then = std::move(then)](std::error_code ec, std::size_t) {
        if (!ec && then) then();
      });
    }

    void begin() {
      if (tls) {
        tls->async_handshake(asio::ssl::stream_base::server, [self = shared_from_this()](std::error_code ec) {
          if (ec) return self->closed();
          self->open();
        });
      } else {
        open();
      }
    }

    void open() {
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
        std::string line(asio::buffers_begin(self->buffer.data()), asio::buffers_begin(self->buffer.data()) + n - 1);
        self->buffer.consume(n);
        self->lineArrived(std::move(line));
      };
      if (tls) {
        asio::async_read_until(*tls, buffer, '\n', handler);
      } else {
        asio::async_read_until(*plain, buffer, '\n', handler);
      }
    }

    void lineArrived(std::string line) {
      bool first = false;
      std::string role;
      {
        std::lock_guard lock(relay->mutex);
        auto& record = relay->records[index];
        first = record.lines.empty();
        record.lines.push_back(line);
        const auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (first && parsed.is_object() && parsed.contains("role") && parsed["role"].is_string()) {
          role = parsed["role"].get<std::string>();
        }
        if (first && role == "host") {
          record.registration = true;
          record.signatureValid = verifyRegistration(line, record.nonce, &record.idValid);
        }
      }
      relay->changed.notify_all();
      if (first) {
        for (const auto& answer : script.answers) send(answer);
        if (script.closeAfterAnswers) {
          send("", [self = shared_from_this()] { self->close(); });
          return;
        }
      }
      if (first && role == "accept") return readRaw();
      readLine();
    }

    void readRaw() {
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
      {
        std::lock_guard lock(relay->mutex);
        relay->records[index].raw += bytes;
      }
      relay->changed.notify_all();
    }

    void close() {
      std::error_code ignored;
      socket().shutdown(Tcp::socket::shutdown_both, ignored);
      socket().close(ignored);
      closed();
    }

    void closed() {
      {
        std::lock_guard lock(relay->mutex);
        relay->records[index].closed = true;
      }
      relay->changed.notify_all();
    }
  };

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{context.get_executor()};
  Tcp::acceptor acceptor{context};
  asio::ip::udp::socket udp{context};
  std::unique_ptr<asio::ssl::context> tls;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  ConnectionScript defaultScript = ConnectionScript::challenge("relay-nonce-1");
  std::deque<ConnectionScript> scripts;
  std::vector<RelayConnectionRecord> records;
  std::vector<std::shared_ptr<Connection>> connections;
  std::vector<RelayDatagram> datagrams;
  std::array<std::uint8_t, 65536> datagramBuffer{};
  asio::ip::udp::endpoint datagramFrom;

  void accept() {
    acceptor.async_accept([this](std::error_code ec, Tcp::socket socket) {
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
        connection->index = records.size();
        if (scripts.empty()) {
          connection->script = defaultScript;
        } else {
          connection->script = std::move(scripts.front());
          scripts.pop_front();
        }
        RelayConnectionRecord record;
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

  void receiveDatagram() {
    udp.async_receive_from(asio::buffer(datagramBuffer), datagramFrom, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::lock_guard lock(mutex);
        datagrams.push_back({std::vector<std::uint8_t>(datagramBuffer.begin(), datagramBuffer.begin() + n), datagramFrom});
      }
      changed.notify_all();
      receiveDatagram();
    });
  }
};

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
  impl_->accept();
  impl_->receiveDatagram();
  impl_->thread = std::thread([this] { impl_->context.run(); });
}

TestRelay::~TestRelay() {
  asio::post(impl_->context, [this] {
    std::error_code ignored;
    impl_->acceptor.close(ignored);
    impl_->udp.close(ignored);
    for (auto& connection : impl_->connections) connection->socket().close(ignored);
  });
  impl_->work.reset();
  impl_->context.stop();
  impl_->thread.join();
  impl_->connections.clear();
}

void TestRelay::setDefaultScript(ConnectionScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->defaultScript = std::move(script);
}

void TestRelay::pushScript(ConnectionScript script) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.push_back(std::move(script));
}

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

RelayConnectionRecord TestRelay::connection(std::size_t index) const {
  std::lock_guard lock(impl_->mutex);
  return index < impl_->records.size() ? impl_->records[index] : RelayConnectionRecord{};
}

std::vector<RelayDatagram> TestRelay::datagrams() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->datagrams;
}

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
