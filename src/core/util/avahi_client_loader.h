// avahi's client library (libavahi-client and libavahi-common), opened when
// first used instead of at program start: it pulls in libdbus, which only Hub
// discovery needs. The entry points the program calls are reached through
// the table below, never by their own names, so nothing links against the
// libraries. Opening happens once per process, on whichever thread asks
// first; the table is then read-only and may be used from any thread.
#pragma once

#include <cstdint>
#include <string>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-common/error.h>
#include <avahi-common/simple-watch.h>

namespace qz {

struct AvahiClientApi {
  AvahiSimplePoll* (*simple_poll_new)();
  void (*simple_poll_free)(AvahiSimplePoll*);
  const AvahiPoll* (*simple_poll_get)(AvahiSimplePoll*);
  int (*simple_poll_iterate)(AvahiSimplePoll*, int sleep_time);
  const char* (*strerror)(int error);

  AvahiClient* (*client_new)(const AvahiPoll*, AvahiClientFlags, AvahiClientCallback, void*, int* error);
  void (*client_free)(AvahiClient*);
  int (*client_errno)(AvahiClient*);

  AvahiServiceBrowser* (*service_browser_new)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* type,
                                              const char* domain, AvahiLookupFlags, AvahiServiceBrowserCallback, void*);
  AvahiServiceResolver* (*service_resolver_new)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* name,
                                                const char* type, const char* domain, AvahiProtocol aprotocol,
                                                AvahiLookupFlags, AvahiServiceResolverCallback, void*);
  int (*service_resolver_free)(AvahiServiceResolver*);
  AvahiRecordBrowser* (*record_browser_new)(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* name,
                                            std::uint16_t clazz, std::uint16_t type, AvahiLookupFlags,
                                            AvahiRecordBrowserCallback, void*);
  int (*record_browser_free)(AvahiRecordBrowser*);
};

// The table, opening the libraries if needed; null when they cannot be
// opened or lack an entry point, and then `why` (if given) names the library
// and the loader's reason.
const AvahiClientApi* avahi_client_api(std::string* why = nullptr);

}  // namespace qz
