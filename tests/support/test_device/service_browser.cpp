/*
 * Finds one DNS-SD service by chaining two Avahi lookups inside a single blocking call: browsing
 * reports that a service exists, and resolving turns it into an address and a port. Both callbacks
 * run while find() iterates the poll and share one Search on its stack, so they need no lock. The
 * loop ends with the first resolved service, at the deadline or when the poll stops. A failure
 * noted by a callback does not end it, since another service may still resolve; it only adds
 * detail to the timeout's reason.
 */
#include "tests/support/test_device/service_browser.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

#include <memory>

namespace qs::test {

namespace {

struct PollDeleter {
  void operator()(AvahiSimplePoll* p) const { avahi_simple_poll_free(p); }
};
struct ClientDeleter {
  void operator()(AvahiClient* c) const { avahi_client_free(c); }
};
struct BrowserDeleter {
  void operator()(AvahiServiceBrowser* b) const { avahi_service_browser_free(b); }
};

// What the callbacks share; they all run inside avahi_simple_poll_iterate on the caller's thread.
struct Search {
  std::optional<std::string> wanted;
  std::optional<ServiceBrowser::Found> found;
  std::string failure;
  // Borrowed from find(), so that the callbacks can read Avahi's error code.
  AvahiClient* client = nullptr;
};

void resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
              const char* name, const char*, const char*, const char* hostName, const AvahiAddress* address,
              std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* context) {
  auto& search = *static_cast<Search*>(context);
  // The first address wins: several matching services may be resolving at once, and a later answer
  // must not replace the one already found.
  if (event == AVAHI_RESOLVER_FOUND && address && !search.found) {
    char text[AVAHI_ADDRESS_STR_MAX] = {};
    avahi_address_snprint(text, sizeof text, address);
    search.found = ServiceBrowser::Found{name ? name : "", hostName ? hostName : "", text, port};
  } else if (event == AVAHI_RESOLVER_FAILURE) {
    search.failure = std::string("resolving failed: ") + avahi_strerror(avahi_client_errno(search.client));
  }
  // Nothing else keeps the resolver, so its callback frees it after success and failure alike.
  avahi_service_resolver_free(resolver);
}

void browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
             const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* context) {
  auto& search = *static_cast<Search*>(context);
  if (event == AVAHI_BROWSER_FAILURE) {
    search.failure = std::string("browsing failed: ") + avahi_strerror(avahi_client_errno(search.client));
    return;
  }
  // This has to come before the name check: events such as "all for now" carry no name to compare.
  if (event != AVAHI_BROWSER_NEW || search.found) return;
  if (search.wanted && *search.wanted != name) return;
  if (!avahi_service_resolver_new(search.client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                  AvahiLookupFlags(0), resolved, &search)) {
    search.failure = std::string("could not resolve: ") + avahi_strerror(avahi_client_errno(search.client));
  }
}

}  // namespace

std::optional<ServiceBrowser::Found> ServiceBrowser::find(std::string_view type, std::chrono::milliseconds limit,
                                                          std::optional<std::string> name, std::string* error) {
  const auto fail = [error](std::string why) -> std::optional<Found> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::unique_ptr<AvahiSimplePoll, PollDeleter> poll(avahi_simple_poll_new());
  if (!poll) return fail("no Avahi poll");
  int clientError = 0;
  std::unique_ptr<AvahiClient, ClientDeleter> client(
      avahi_client_new(avahi_simple_poll_get(poll.get()), AvahiClientFlags(0), nullptr, nullptr, &clientError));
  if (!client) return fail(std::string("no Avahi client: ") + avahi_strerror(clientError));

  Search search;
  search.wanted = std::move(name);
  search.client = client.get();
  // Avahi takes a C string, and a string_view need not end in a null character.
  const std::string typeText(type);
  std::unique_ptr<AvahiServiceBrowser, BrowserDeleter> browser(
      avahi_service_browser_new(client.get(), AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, typeText.c_str(), nullptr,
                                AvahiLookupFlags(0), browsed, &search));
  if (!browser) return fail(std::string("no browser: ") + avahi_strerror(avahi_client_errno(client.get())));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!search.found) {
    // Rounded down to whole milliseconds, so less than one left counts as none. With a limit of
    // 250 ms and a quiet bus, the waits are about 100, 100 and 50 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // Wakes at least every 100 ms, so the deadline holds however quiet the bus is.
    if (avahi_simple_poll_iterate(poll.get(), static_cast<int>(std::min<long long>(left.count(), 100))) != 0) {
      return fail("the Avahi poll stopped");
    }
  }
  if (!search.found) {
    std::string why("no ");
    why += typeText;
    why += " service resolved in time";
    if (!search.failure.empty()) why += " (" + search.failure + ")";
    return fail(std::move(why));
  }
  return search.found;
}

}  // namespace qs::test
