// Reading what the error-reporting client sent: envelopes of
// newline-separated JSON (envelope header, then item header and payload per
// item), as the ingest endpoint receives them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_server.h"

namespace qz::test {

struct EnvelopeItem {
  nlohmann::json header;
  nlohmann::json payload;
};

struct Envelope {
  nlohmann::json header;
  std::vector<EnvelopeItem> items;
};

// The envelope, or nothing when the body is not one (bad JSON, an item whose
// declared length does not match its payload).
std::optional<Envelope> parse_envelope(const std::string& body);

// The event payloads of every request, in arrival order. A request that is
// not an envelope fails the current test.
std::vector<nlohmann::json> events_in(const std::vector<HttpRequest>& requests);

}  // namespace qz::test
