/*
 * Defines the dns_sd C functions under their usual names and passes each call on through a pointer
 * looked up at run time. The first call of one of them, or of dns_sd_unavailable(), runs loaded(),
 * which keeps either a complete pointer table or an error text. That result is shared by the whole
 * process and does not change afterwards, so a failed load is not tried again.
 */
#include "core/util/dns_sd_loader.h"

#include <dlfcn.h>
#include <dns_sd.h>

#include <cstdint>
#include <mutex>

#include <fmt/format.h>

namespace {

// The versioned name: the unversioned one exists only with the headers.
constexpr char kLibrary[] = "libdns_sd.so.1";

struct DnsSdApi {
  int(DNSSD_API* ref_sock_fd)(DNSServiceRef) = nullptr;
  DNSServiceErrorType(DNSSD_API* process_result)(DNSServiceRef) = nullptr;
  void(DNSSD_API* ref_deallocate)(DNSServiceRef) = nullptr;
  DNSServiceErrorType(DNSSD_API* browse)(DNSServiceRef*, DNSServiceFlags, std::uint32_t, const char*, const char*,
                                         DNSServiceBrowseReply, void*) = nullptr;
  DNSServiceErrorType(DNSSD_API* resolve)(DNSServiceRef*, DNSServiceFlags, std::uint32_t, const char*, const char*,
                                          const char*, DNSServiceResolveReply, void*) = nullptr;
  DNSServiceErrorType(DNSSD_API* query_record)(DNSServiceRef*, DNSServiceFlags, std::uint32_t, const char*,
                                               std::uint16_t, std::uint16_t, DNSServiceQueryRecordReply,
                                               void*) = nullptr;
};

struct Loaded {
  DnsSdApi api;
  // Set when the library or one of its entry points is missing; the
  // entry points are then all left null.
  std::string error;
};

// F is deduced from the slot, so the cast takes its type from the DnsSdApi field. dlsym gives a
// bare address: a field whose signature differs from the library's would still compile.
template <typename F>
bool bind(void* lib, F& slot, const char* name) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  return slot != nullptr;
}

const Loaded& loaded() {
  static Loaded result;
  static std::once_flag once;
  // Threads that arrive during the first load wait here until it ends. The early returns below
  // count as completion too, which makes a failure final.
  std::call_once(once, [] {
    // RTLD_NOW makes unresolved functions fail here instead of at a later call. The handle stays
    // open because the stored pointers lead into the library; looking names up through it finds
    // the library's functions, not the forwarders of the same names below.
    void* lib = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) {
      const char* why = ::dlerror();
      result.error = fmt::format("{} could not be loaded: {}", kLibrary, why != nullptr ? why : "unknown reason");
      return;
    }
    // Filled aside and copied only when complete, so that no request can start through browse
    // while process_result is missing.
    DnsSdApi a;
    const char* missing = nullptr;
    const auto need = [&](auto& slot, const char* name) {
      // bind() runs first, so each slot is tried, but only the first failure is kept: with resolve
      // and query_record both absent, the error names DNSServiceResolve.
      if (!bind(lib, slot, name) && missing == nullptr) missing = name;
    };
    need(a.ref_sock_fd, "DNSServiceRefSockFD");
    need(a.process_result, "DNSServiceProcessResult");
    need(a.ref_deallocate, "DNSServiceRefDeallocate");
    need(a.browse, "DNSServiceBrowse");
    need(a.resolve, "DNSServiceResolve");
    need(a.query_record, "DNSServiceQueryRecord");
    if (missing != nullptr) {
      result.error = fmt::format("{} lacks {}", kLibrary, missing);
      return;
    }
    result.api = a;
  });
  return result;
}

const DnsSdApi& api() { return loaded().api; }

}  // namespace

namespace qz {

std::optional<std::string> dns_sd_unavailable() {
  const Loaded& l = loaded();
  if (l.error.empty()) return std::nullopt;
  return l.error;
}

}  // namespace qz

extern "C" {

// Without the library the result is -1, since 0 would be a valid descriptor.
int DNSSD_API DNSServiceRefSockFD(DNSServiceRef ref) { return api().ref_sock_fd ? api().ref_sock_fd(ref) : -1; }

DNSServiceErrorType DNSSD_API DNSServiceProcessResult(DNSServiceRef ref) {
  return api().process_result ? api().process_result(ref) : kDNSServiceErr_NotInitialized;
}

void DNSSD_API DNSServiceRefDeallocate(DNSServiceRef ref) {
  if (api().ref_deallocate) api().ref_deallocate(ref);
}

DNSServiceErrorType DNSSD_API DNSServiceBrowse(DNSServiceRef* ref, DNSServiceFlags flags, std::uint32_t interface_index,
                                               const char* type, const char* domain, DNSServiceBrowseReply reply,
                                               void* context) {
  // On this path *ref is not written and reply is never called, so the caller must go by the
  // returned code.
  if (!api().browse) return kDNSServiceErr_NotInitialized;
  return api().browse(ref, flags, interface_index, type, domain, reply, context);
}

DNSServiceErrorType DNSSD_API DNSServiceResolve(DNSServiceRef* ref, DNSServiceFlags flags,
                                                std::uint32_t interface_index, const char* name, const char* type,
                                                const char* domain, DNSServiceResolveReply reply, void* context) {
  if (!api().resolve) return kDNSServiceErr_NotInitialized;
  return api().resolve(ref, flags, interface_index, name, type, domain, reply, context);
}

DNSServiceErrorType DNSSD_API DNSServiceQueryRecord(DNSServiceRef* ref, DNSServiceFlags flags,
                                                    std::uint32_t interface_index, const char* full_name,
                                                    std::uint16_t record_type, std::uint16_t record_class,
                                                    DNSServiceQueryRecordReply reply, void* context) {
  if (!api().query_record) return kDNSServiceErr_NotInitialized;
  return api().query_record(ref, flags, interface_index, full_name, record_type, record_class, reply, context);
}

}  // extern "C"
