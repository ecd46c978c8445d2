#pragma once
// The short text of a connection's remote end that the host keeps for a session and shows in its
// lines, prompts and access records: "192.168.1.20:80", and "[fe80::1]:9" for IPv6. An IPv4-mapped
// IPv6 address is written as the IPv4 address it carries; IPv6 addresses are written as inet_ntop
// writes them, without a zone.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

namespace qs {

std::string endpointText(const asio::ip::address& address, std::uint16_t port);
std::string endpointText(const asio::ip::tcp::endpoint& endpoint);
// An endpoint given by host and port, as a connection is made for it: an address as above, a name
// as it is written ("relay.example:4000").
std::string endpointText(std::string_view host, std::uint16_t port);
// The socket's remote end; absent when it has none (closed, never connected).
std::optional<std::string> endpointText(const asio::ip::tcp::socket& socket);

}  // namespace qs
