// The system browser on the Avahi client API. Avahi runs its callbacks on the
// threaded poll's own thread; they only append to the browse's channel, which the
// caller's thread drains with a deadline. Avahi resolves an instance once per
// interface and protocol it was seen on, one address each time: the browser keeps
// every address seen for an instance during the browse and reports the whole set
// with each resolution, so a caller sees the host's addresses together.

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>

#include "platform/mdns/avahi_txt.hpp"
#include "platform/mdns/browser.hpp"

namespace zelvo::platform::mdns {
namespace {

// Queue between Avahi's callbacks and one browse's reader. The mutex guards both the events and
// the closed flag, and closing is final: nothing here clears closed_ again.
class Channel {
 public:
  void push(BrowseEvent event) {
    {
      std::lock_guard lock(mutex_);
      // Events arriving after the close are dropped, so a reader that has been told closed never
      // gets another event.
      if (closed_) return;
      events_.push_back(std::move(event));
    }
    // Notified after the lock is released, so the woken reader does not at once block on the
    // mutex.
    ready_.notify_all();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  Next next_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and an event or close that came before the wait. With
    // a deadline already past it is still checked, so a queued event is returned rather than a
    // timeout.
    ready_.wait_until(lock, deadline, [&] { return closed_ || !events_.empty(); });
    // Events go out before the closed state: with two queued at the close, the next two calls
    // return them and the third reports closed.
    if (!events_.empty()) {
      Next next{Next::Kind::event, std::move(events_.front())};
      events_.pop_front();
      return next;
    }
    return Next{closed_ ? Next::Kind::closed : Next::Kind::timed_out, {}};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<BrowseEvent> events_;
  bool closed_ = false;
};

// Shares ownership of the channel, so a receiver stays usable after the browser is gone: it drains
// what is queued, then reports closed.
class ChannelReceiver final : public Receiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
  Next next_until(Clock::time_point deadline) override { return channel_->next_until(deadline); }

 private:
  std::shared_ptr<Channel> channel_;
};

// Found, removed and resolved events all build their name here, so a caller can match them by it.
// "Lamp", "_http._tcp" and "local" give "Lamp._http._tcp.local.".
std::string full_name(const char* name, const char* type, const char* domain) {
  return std::string(name) + "." + type + "." + domain + ".";
}

Address address_of(const AvahiAddress& a, AvahiIfIndex interface) {
  char text[AVAHI_ADDRESS_STR_MAX] = {};
  avahi_address_snprint(text, sizeof text, &a);
  Address address;
  address.text = text;
  if (a.proto == AVAHI_PROTO_INET6) {
    address.family = Family::ipv6;
    // Link-local IPv6 is fe80::/10, so only the top two bits of the second byte count: 0xbf & 0xc0
    // is 0x80 and matches, 0xc0 & 0xc0 is 0xc0 and does not.
    const bool link_local = a.data.ipv6.address[0] == 0xfe && (a.data.ipv6.address[1] & 0xc0) == 0x80;
    // Such an address is only meaningful together with its interface. Avahi's unspecified index is
    // negative and leaves the scope unset.
    if (link_local && interface > 0) address.scope_id = static_cast<std::uint32_t>(interface);
  }
  return address;
}

class AvahiSystemBrowser final : public Browser {
 public:
  // What one browse's callbacks work on. Avahi holds a raw pointer to it, so it is kept behind a
  // unique_ptr, whose target stays put when browses_ grows, and must outlive the service browser
  // and its resolvers.
  struct Browse {
    AvahiSystemBrowser* owner = nullptr;
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    // Addresses seen so far per instance (name, type, domain).
    std::map<std::tuple<std::string, std::string, std::string>, std::vector<Address>> seen;
  };

  ~AvahiSystemBrowser() override { shutdown(); }

  static Result<std::unique_ptr<Browser>> open() {
    // From here on each early return destroys the browser, and shutdown() releases whatever was
    // made so far.
    std::unique_ptr<AvahiSystemBrowser> browser(new AvahiSystemBrowser);
    browser->poll_ = avahi_threaded_poll_new();
    if (!browser->poll_) return fail("could not create the event loop");
    int error = 0;
    // Without flags this fails when no daemon is running. The state callback can already run
    // inside this call, while client_ is still null and browses_ empty.
    AvahiClient* client = avahi_client_new(avahi_threaded_poll_get(browser->poll_), AvahiClientFlags(0),
                                           &AvahiSystemBrowser::on_client_state, browser.get(), &error);
    if (!client) return fail(avahi_strerror(error));
    browser->client_ = client;
    // Started last, so client_ is set before the poll's thread exists.
    if (avahi_threaded_poll_start(browser->poll_) < 0) return fail("could not start the event loop");
    browser->running_ = true;
    return std::unique_ptr<Browser>(std::move(browser));
  }

  Result<std::unique_ptr<Receiver>> browse(std::string_view service_type) override {
    auto split = split_service_type(service_type);
    if (!split) return fail(split.error());
    if (!client_) return fail("the browser was shut down");
    auto browse = std::make_unique<Browse>();
    browse->owner = this;
    // Holds off the callbacks while the client is used and browses_ changes, since both are shared
    // with the poll's thread.
    avahi_threaded_poll_lock(poll_);
    AvahiServiceBrowser* made =
        avahi_service_browser_new(client_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, split->type.c_str(),
                                  split->domain.c_str(), AvahiLookupFlags(0), &AvahiSystemBrowser::on_browse,
                                  browse.get());
    // Read before unlocking, as later work on the client could change its last error.
    const int error = made ? 0 : avahi_client_errno(client_);
    auto channel = browse->channel;
    if (made) browses_.push_back(std::move(browse));
    avahi_threaded_poll_unlock(poll_);
    if (!made) return fail(avahi_strerror(error));
    return std::unique_ptr<Receiver>(new ChannelReceiver(std::move(channel)));
  }

  // Can be called repeatedly: a null poll_ marks it as done. The order matters: the thread stops
  // first, freeing the client then releases its browsers and resolvers, and only afterwards go the
  // Browse objects they point to and the poll the client ran on.
  void shutdown() override {
    if (!poll_) return;
    // After the stop no callback runs, so the browses can go with the client.
    if (running_) avahi_threaded_poll_stop(poll_);
    running_ = false;
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    // Wakes readers still waiting, who would otherwise sit until their deadline.
    for (auto& browse : browses_) browse->channel->close();
    browses_.clear();
    avahi_threaded_poll_free(poll_);
    poll_ = nullptr;
  }

 private:
  AvahiSystemBrowser() = default;

  static void on_client_state(AvahiClient*, AvahiClientState state, void* userdata) {
    auto* self = static_cast<AvahiSystemBrowser*>(userdata);
    // The daemon went away: every browse ends as a closed channel.
    if (state == AVAHI_CLIENT_FAILURE) {
      // Runs with the poll's lock held, so browse() cannot be adding to browses_ during this loop.
      for (auto& browse : self->browses_) browse->channel->close();
    }
  }

  static void on_browse(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                        AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                        AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    switch (event) {
      case AVAHI_BROWSER_NEW:
        // Pushed before the resolver is made, so found precedes its resolution. An instance seen
        // on several interfaces or protocols is announced once for each, so the same name can
        // repeat.
        browse->channel->push({BrowseEvent::Kind::found, full_name(name, type, domain), std::nullopt});
        // Freed in its own callback, or with the client at shutdown.
        avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface, protocol, name, type,
                                   domain, AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0),
                                   &AvahiSystemBrowser::on_resolve, browse);
        break;
      case AVAHI_BROWSER_REMOVE:
        browse->channel->push({BrowseEvent::Kind::removed, full_name(name, type, domain), std::nullopt});
        break;
      case AVAHI_BROWSER_ALL_FOR_NOW:
        browse->channel->push({BrowseEvent::Kind::all_for_now, {}, std::nullopt});
        break;
      case AVAHI_BROWSER_CACHE_EXHAUSTED:
        break;
      // Ends this browse alone; the others keep their channels open.
      case AVAHI_BROWSER_FAILURE:
        browse->channel->close();
        break;
    }
  }

  // Handles one resolver's answer. A failed resolution pushes nothing, so an instance can be found
  // without ever being resolved.
  static void on_resolve(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* host_name, const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                         AvahiLookupResultFlags, void* userdata) {
    auto* browse = static_cast<Browse*>(userdata);
    if (event == AVAHI_RESOLVER_FOUND && name && type && domain) {
      auto& addresses = browse->seen[{name, type, domain}];
      if (address) {
        Address found = address_of(*address, interface);
        // Repeats are left out: resolutions bringing A, B and A again report {A}, {A, B} and {A,
        // B}.
        if (std::find(addresses.begin(), addresses.end(), found) == addresses.end()) addresses.push_back(found);
      }
      ResolvedService service{full_name(name, type, domain), host_name ? host_name : "", port, addresses,
                              txt_properties(txt)};
      // Copied out first because service itself is moved into the same event.
      auto fullname = service.fullname;
      browse->channel->push({BrowseEvent::Kind::resolved, std::move(fullname), std::move(service)});
    }
    // Reached on success and failure alike, so each resolver reports at most once.
    avahi_service_resolver_free(resolver);
  }

  AvahiThreadedPoll* poll_ = nullptr;
  AvahiClient* client_ = nullptr;
  bool running_ = false;
  std::vector<std::unique_ptr<Browse>> browses_;
};

}  // namespace

Result<std::unique_ptr<Browser>> open_system_browser() { return AvahiSystemBrowser::open(); }

}  // namespace zelvo::platform::mdns
