// avahi's dns_sd compatibility library, loaded when first used instead of at
// program start. Opening it pulls in avahi-client and libdbus, which only
// Hub discovery needs; the dns_sd entry points the program calls are defined
// in dns_sd_loader.cc and forward to the library, opened on the first call.
// When it cannot be opened, every request fails with
// kDNSServiceErr_NotInitialized and dns_sd_unavailable() says why.
#pragma once

#include <optional>
#include <string>

namespace qz {

// Nothing when the library is loaded (opening it if needed), else a text
// naming the library and the loader's reason.
std::optional<std::string> dns_sd_unavailable();

}  // namespace qz
