// The DSN that names where error reports go: an http or https URL whose user
// part is the project's public key and whose last path segment is the
// numeric project id, e.g. "https://<key>@ingest.example.com/42". An
// optional password is the project's secret key; a path before the id is
// kept (for services mounted under a prefix).
#pragma once

#include <string>
#include <string_view>

#include "core/util/result.h"

namespace qz {

struct Dsn {
  std::string scheme;  // "http" or "https"
  std::string public_key;
  std::string secret_key;   // empty when the DSN has none
  std::string host;         // as written in the URL; IPv6 in brackets
  std::string port;         // empty for the scheme's default
  std::string path_prefix;  // "" or "/prefix", never ending in "/"
  std::string project_id;   // ASCII digits
};

// The DSN, or why it is not one ("missing public key", "missing project
// id", ...). The texts never repeat the DSN itself, which holds a key.
Result<Dsn> parse_dsn(std::string_view text);

// Where envelopes are posted: <scheme>://<host>[:port]<prefix>/api/<id>/envelope/.
std::string envelope_url(const Dsn& dsn);

// The value of the authentication header every request carries.
std::string auth_header_value(const Dsn& dsn, std::string_view client_name);

// True for "localhost", 127.0.0.0/8 and ::1: such a host is reached directly,
// never through a proxy.
bool is_loopback_host(std::string_view host);

}  // namespace qz
