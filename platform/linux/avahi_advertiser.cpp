/*
 * Publishes a service by DNS-SD through the Avahi daemon and keeps it published across daemon
 * restarts and name clashes. Two Avahi state machines drive it: the client's state says when the
 * daemon can take a registration, the entry group's state says how that registration went. Both
 * callbacks get the announcement itself as context and end in the caller's state callback. That
 * callback can run before announce() returns, since avahi_client_new() already delivers the first
 * client state.
 */
#include "platform/linux/avahi_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include <string>
#include <utility>

#include "kit/base/graphemes.h"

namespace qs {

namespace {

// One announcement. Everything after start() runs on the poll's thread, in Avahi's callbacks; the
// destructor stops that thread before it frees anything.
class AvahiAnnouncement final : public ServiceAdvertiser::Advertisement {
 public:
  AvahiAnnouncement(std::string name, std::uint16_t port, ServiceAdvertiser::StateChange changed)
      : name_(std::move(name)), port_(port), changed_(std::move(changed)) {}

  ~AvahiAnnouncement() override {
    // Stopping joins the poll's thread, so the announcement must not be destroyed from inside its
    // own state callback. The client goes before the poll because it uses the poll's API.
    if (poll_) avahi_threaded_poll_stop(poll_);
    if (client_) avahi_client_free(client_);  // frees the group too
    if (poll_) avahi_threaded_poll_free(poll_);
  }

  // Avahi holds this object's address as callback context, and a copy would free the same handles
  // twice.
  AvahiAnnouncement(const AvahiAnnouncement&) = delete;
  AvahiAnnouncement& operator=(const AvahiAnnouncement&) = delete;

  // False, with the failure reported, when no poll or client could be made at all.
  bool start() {
    poll_ = avahi_threaded_poll_new();
    if (!poll_) {
      notRegistered(AVAHI_ERR_NO_MEMORY);
      return false;
    }
    if (!makeClient()) return false;
    // The client is made before the thread runs, so making it needs no poll lock.
    if (avahi_threaded_poll_start(poll_) < 0) {
      notRegistered(AVAHI_ERR_FAILURE);
      return false;
    }
    return true;
  }

 private:
  bool makeClient() {
    int error = 0;
    client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &clientChanged, this, &error);
    if (!client_) {
      notRegistered(error);
      return false;
    }
    return true;
  }

  // Uses the client passed in, because client_ is still unset when avahi_client_new() makes the
  // first call.
  static void clientChanged(AvahiClient* client, AvahiClientState state, void* context) {
    auto& self = *static_cast<AvahiAnnouncement*>(context);
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        self.registerService(client);
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The daemon is (re)naming the host; the service follows once it runs again.
        if (self.group_) avahi_entry_group_reset(self.group_);
        break;
      case AVAHI_CLIENT_CONNECTING:
        self.notRegistered(AVAHI_ERR_NO_DAEMON);
        break;
      case AVAHI_CLIENT_FAILURE: {
        const int error = avahi_client_errno(client);
        self.notRegistered(error);
        if (error == AVAHI_ERR_DISCONNECTED) {
          // The daemon went away: start over, waiting for it to come back.
          avahi_client_free(client);
          // Freeing the client freed its group. Both pointers are cleared before makeClient(),
          // whose first callback may already register and must then create a new group.
          self.client_ = nullptr;
          self.group_ = nullptr;
          self.makeClient();
        }
        break;
      }
    }
  }

  void registerService(AvahiClient* client) {
    if (!group_) group_ = avahi_entry_group_new(client, &groupChanged, this);
    if (!group_) {
      notRegistered(avahi_client_errno(client));
      return;
    }
    // A group with entries is already registered or on its way; only a reset one is filled again.
    if (!avahi_entry_group_is_empty(group_)) return;
    // All interfaces and protocols, default domain and host; the last nullptr ends an empty TXT
    // list.
    int error = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                              name_.c_str(), std::string(ServiceAdvertiser::serviceType).c_str(),
                                              nullptr, nullptr, port_, nullptr);
    // A clash with a service on this host shows up here at once; one on the network arrives later
    // in groupChanged().
    if (error == AVAHI_ERR_COLLISION) {
      rename();
      registerService(client);
      return;
    }
    // Commit only starts the registration; success is reported from groupChanged().
    if (error >= 0) error = avahi_entry_group_commit(group_);
    if (error < 0) notRegistered(error);
  }

  static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    auto& self = *static_cast<AvahiAnnouncement*>(context);
    AvahiClient* client = avahi_entry_group_get_client(group);
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self.changed_(ServiceAdvertiser::State{true, self.name_, {}});
        break;
      case AVAHI_ENTRY_GROUP_COLLISION:
        self.rename();
        // Without the reset the group would not be empty and registerService() would return early.
        avahi_entry_group_reset(group);
        self.registerService(client);
        break;
      case AVAHI_ENTRY_GROUP_FAILURE:
        self.notRegistered(avahi_client_errno(client));
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  void rename() {
    char* next = avahi_alternative_service_name(name_.c_str());
    if (!next) return;
    // Cut again so that the new name also keeps the byte limit; the result is a copy, so Avahi's
    // string can be freed.
    name_ = AvahiAdvertiser::serviceName(next);
    avahi_free(next);
  }

  void notRegistered(int error) { changed_(ServiceAdvertiser::State{false, {}, avahi_strerror(error)}); }

  std::string name_;
  std::uint16_t port_;
  ServiceAdvertiser::StateChange changed_;
  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  AvahiEntryGroup* group_ = nullptr;
};

}  // namespace

std::string AvahiAdvertiser::serviceName(std::string_view name) { return cutToUtf8Bytes(name, maxNameBytes); }

std::unique_ptr<ServiceAdvertiser::Advertisement> AvahiAdvertiser::announce(std::string_view name, std::uint16_t port,
                                                                            StateChange changed) {
  auto announcement = std::make_unique<AvahiAnnouncement>(serviceName(name), port, std::move(changed));
  // The cause has already gone to the callback; the destructor releases whatever start() had made.
  if (!announcement->start()) return nullptr;
  return announcement;
}

std::unique_ptr<ServiceAdvertiser::Advertisement> AvahiAdvertiser::advertise(std::string_view name, std::uint16_t port,
                                                                             Failure failed) {
  // Passes on failures only, possibly several times, as when the daemon goes away again; an empty
  // callback is allowed.
  return announce(name, port, [failed = std::move(failed)](const State& state) {
    if (!state.registered && failed) failed(state.reason);
  });
}

}  // namespace qs
