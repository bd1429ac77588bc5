/*
 * Splits a request body into a JSON header line and items, each a header line followed by a JSON
 * payload, then gathers the event payloads of many requests. Parsing is all or nothing: one
 * malformed part yields nullopt, not the items read so far.
 */
#include "tests/support/envelope.h"

#include <gtest/gtest.h>

namespace qz::test {

std::optional<Envelope> parse_envelope(const std::string& body) {
  using nlohmann::json;
  Envelope envelope;
  std::size_t pos = body.find('\n');
  if (pos == std::string::npos) return std::nullopt;
  // With exceptions off, bad JSON comes back as a discarded value, tested next.
  envelope.header = json::parse(body.substr(0, pos), nullptr, false);
  if (envelope.header.is_discarded() || !envelope.header.is_object()) return std::nullopt;
  ++pos;
  while (pos < body.size()) {
    const std::size_t eol = body.find('\n', pos);
    if (eol == std::string::npos) return std::nullopt;
    EnvelopeItem item;
    item.header = json::parse(body.substr(pos, eol - pos), nullptr, false);
    if (item.header.is_discarded() || !item.header.is_object()) return std::nullopt;
    pos = eol + 1;
    std::size_t length;
    // A stated length lets a payload hold newlines; without one it ends at the next newline or the
    // body's end.
    if (item.header.contains("length")) {
      if (!item.header["length"].is_number_unsigned()) return std::nullopt;
      length = item.header["length"].get<std::size_t>();
      if (pos + length > body.size()) return std::nullopt;
    } else {
      const std::size_t end = body.find('\n', pos);
      length = (end == std::string::npos ? body.size() : end) - pos;
    }
    item.payload = json::parse(body.substr(pos, length), nullptr, false);
    if (item.payload.is_discarded()) return std::nullopt;
    pos += length;
    // The newline after a payload is optional: in "{}\n{\"length\":2}\n{}\n" the payload starts at
    // 16, pos becomes 18, then 19, the body's size, ending the loop.
    if (pos < body.size() && body[pos] == '\n') ++pos;
    envelope.items.push_back(std::move(item));
  }
  return envelope;
}

std::vector<nlohmann::json> events_in(const std::vector<HttpRequest>& requests) {
  std::vector<nlohmann::json> events;
  for (const HttpRequest& request : requests) {
    const std::optional<Envelope> envelope = parse_envelope(request.body);
    // A bad body fails the test, yet later requests are still read.
    EXPECT_TRUE(envelope.has_value()) << "not an envelope: " << request.body.substr(0, 200);
    if (!envelope) continue;
    for (const EnvelopeItem& item : envelope->items) {
      if (item.header.value("type", "") == "event") events.push_back(item.payload);
    }
  }
  return events;
}

}  // namespace qz::test
