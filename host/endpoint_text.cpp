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

std::string endpointText(std::string_view host, std::uint16_t port) {
  // An address's zone ("fe80::1%eth0") is not written; inet_pton-style parsing never looks it up.
  const std::string address(host.substr(0, host.find('%')));
  std::error_code ec;
  const auto parsed = asio::ip::make_address(address, ec);
  if (!ec) return endpointText(parsed, port);
  std::string out(host);
  out += ":";
  out += std::to_string(port);
  return out;
}

std::optional<std::string> endpointText(const asio::ip::tcp::socket& socket) {
  std::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  if (ec) return std::nullopt;
  return endpointText(remote);
}

}  // namespace qs
