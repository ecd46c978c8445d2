#include "host/endpoint_text.h"

#include <arpa/inet.h>

namespace qs {

std::string endpointText(const asio::ip::address& address, std::uint16_t port) {
  const std::string portText = std::to_string(port);
  if (address.is_v4()) return address.to_v4().to_string() + ":" + portText;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() + ":" + portText;
  }
  // Asio appends "%scope"; inet_ntop over the bytes writes the address alone.
  const auto bytes = v6.to_bytes();
  char text[INET6_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) == nullptr) return {};
  // Appended rather than `"[" + …`: g++ 12's -O3 misreads that form as an overlapping copy.
  std::string out = "[";
  out += text;
  out += "]:";
  out += portText;
  return out;
}

std::string endpointText(const asio::ip::tcp::endpoint& endpoint) {
  return endpointText(endpoint.address(), endpoint.port());
}

std::optional<std::string> endpointText(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointText(remote);
}

}  // namespace qs
