// How the scrubber's time grows with the size of the text: 64 KB, 256 KB and
// 1 MB (and more, up to the largest size given) of credentials nested inside
// each other's passwords, of credentials side by side (plain and escaped),
// of quoted values that never close, of keywords inside one long string,
// and of ordinary log text, each scrubbed whole by scrub_string.
//
//   qz_bench_scrub_size [largest-KB] [rounds]    (defaults 1024 and 3)
//
// Sizes double from 64 KB to the largest; each figure is the fastest of the
// rounds, with its time per KB, which stays flat while the time is linear.
#include <string>

#include "scrub_growth.h"

namespace {

// `open` as often as the size allows, a password, then `close` as often:
// credentials inside each other's passwords.
std::string nested(std::size_t size, const std::string& open, const std::string& close) {
  const std::size_t depth = size / (open.size() + close.size());
  std::string s;
  s.reserve(size + 8);
  for (std::size_t i = 0; i < depth; ++i) s += open;
  s += "pw";
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// "https://u:https://u:…pw@@…@h".
std::string nested_urls(std::size_t size) { return nested(size, "https://u:", "@"); }

// JSON-escaped URLs and plain ones nested in each other, each level ending
// in a fragment mark: a shape that takes one pass per level to scrub when
// passes repeat until nothing matches.
std::string nested_mixed_urls(std::size_t size) { return nested(size, R"(https:\/\/u:pw://#)", R"(@://:\/\/)"); }

// Percent-encoded, as in another URL's query.
std::string nested_encoded_urls(std::size_t size) { return nested(size, "https%3A%2F%2Fu%3A", "%40"); }

// Keyword credentials, bearer tokens and URLs run into each other, with
// home folders between them, without a blank.
std::string credentials_side_by_side(std::size_t size) {
  const std::string unit =
      R"({"cwd":"/home/bob","dsn":"postgres://hub:s3cretpw@db:5432/hub","h":"Bearer abc","auth":"Basic x"},)";
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// Credentials escaped by the text around them, and apostrophes in URL
// passwords: JSON inside a JSON string, a query inside a query.
std::string escaped_credentials_side_by_side(std::size_t size) {
  const std::string unit =
      R"({"log":"{\"password\":\"hunter2\",\"dsn\":\"postgres://hub:pa'ss@db:5432/hub\"}",)"
      R"("q":"next=%2Fcb%3Ftoken%3Dabc","h":"Bearer abc\/def+ghi==","u":"'https://o'brien:pw@h/x'"},)";
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// Quoted values that never close, in every form of quote, on one line:
// each keyword's value runs to the end of the line.
std::string unclosed_quoted_values(std::size_t size) {
  const std::string unit = R"(password="a token='b secret: \"c auth=\\\"d api_key:\u0022e jwt=')";
  std::string s;
  while (s.size() + unit.size() <= size) s += unit;
  return s;
}

// Keywords inside one long JSON string, at every depth: apostrophes with
// and without a blank after them, values that start with "}" or ":", and
// quotes that close the string around the keyword.
std::string keywords_inside_strings(std::size_t size) {
  const std::string unit =
      R"(token ' in x, token 'a, password="}b c", secret=":d e", {\"k\":\"token: \",\"m\":\"jwt 'f\"}, )"
      R"(\u0022auth\u0022:\u0022}g\u0022 password:", )";
  std::string s = R"({"message":")";
  while (s.size() + unit.size() + 2 <= size) s += unit;
  s += R"("})";
  return s;
}

// Log lines as the desktop log holds them: paths, counts, a URL without a
// password, no secret.
std::string ordinary_text(std::size_t size) {
  const std::string line =
      "hub.start: container quorvel-hub-db is healthy after 3 checks; compose file "
      "/Users/alice/Projects/quorvel/docker-compose.prod.yml; portal https://portal.quorvel.dev/hub?x=1\n";
  std::string s;
  while (s.size() + line.size() <= size) s += line;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  return qz::bench::print_scrub_growth(
      argc, argv, 1024,
      {
          {"nested URL credentials, JSON-escaped and plain, with fragment marks", nested_mixed_urls},
          {"nested URL credentials", nested_urls},
          {"nested URL credentials, percent-encoded", nested_encoded_urls},
          {"credentials beside home folders (JSON)", credentials_side_by_side},
          {"escaped credentials and apostrophes in URL passwords (JSON in JSON)", escaped_credentials_side_by_side},
          {"quoted values never closed, every form of quote", unclosed_quoted_values},
          {"keywords inside one long string, quotes that open and close values", keywords_inside_strings},
          {"ordinary log text", ordinary_text},
      });
}
