#include "core/hub_manager/compose_template.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/platform/build_settings.h"
#include "core/util/process.h"
#include "tests/support/real_tools.h"
#include "tests/support/sandbox.h"

namespace qz {
namespace {

using nlohmann::json;
using test::read_text;
using test::Sandbox;
using test::write_text;

using StringMap = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// An absolute path, so finding Docker does not depend on a PATH, which run_config replaces along
// with the rest of the environment.
const char* const kDocker = "/usr/bin/docker";
// Comma-separated, as COMPOSE_PROFILES expects. Compose leaves services of inactive profiles out
// of its output, so config() defaults to both names to make the two sidecars visible to the
// tables.
const char* const kAllProfiles = "cloudflare,private-vpn";
// Searched for as a substring of Compose's stderr, so rewording the message in the template means
// changing it here too.
const char* const kRootMissing = "ROOT_FOLDER_HOST must be set to an absolute host path";

// ---------------------------------------------------------------------------
// Order the parser does not keep: read from the text itself.

// Keys of the block mapping at `path`, in the order written. Enough YAML for
// this file: two-space indents, comments and blank lines skipped.
Strings child_keys(std::string_view text, const Strings& path) {
  // Walks the text once, using `depth` as a cursor into `path`. For {"services"}, top-level lines
  // are compared until "services:" raises depth to 1. From then on level-1 keys are collected,
  // deeper lines are ignored, and the next level-0 key ends the walk. An empty path matches at
  // once and yields the top-level keys. A path that is not found yields an empty list.
  Strings keys;
  std::size_t depth = 0;  // elements of `path` matched so far
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    const std::size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos || line[first] == '#') continue;
    // Integer division turns the indent into a nesting level: 4 blanks give level 2. An odd indent
    // rounds down, so 3 blanks count as level 1.
    const std::size_t level = first / 2;
    const std::size_t colon = line.find(':', first);
    // A line without a colon, such as a plain list item or a line of a block scalar, gets an empty
    // key and so matches no named path element.
    const std::string key = colon == std::string::npos ? "" : line.substr(first, colon - first);
    // The line has left the block matched so far. After a full match the mapping is complete.
    // After a partial one, the cursor falls back to the line's level and the same line is then
    // tested against that path element, so a sibling can still match.
    if (level < depth) {
      if (depth == path.size()) break;
      depth = level;
    }
    if (depth < path.size()) {
      // Requiring the exact level keeps a key of the same name deeper in the file from being taken
      // for the path element.
      if (level == depth && key == path[depth]) ++depth;
    } else if (level == depth) {
      keys.push_back(key);
    }
  }
  return keys;
}

// Order has to be checked on the text because nlohmann::json sorts object keys by default, so the
// parsed output would hide a reordering. The lists are compared whole, so an added, dropped or
// renamed key fails too.
TEST(ComposeTemplateText, MappingsKeepTheirOrder) {
  const struct {
    Strings path;
    Strings keys;
  } cases[] = {
      {{}, {"x-logging", "services", "networks", "volumes"}},
      {{"services"}, {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik", "cloudflared", "hub-tailscale"}},
      {{"services", "qz-hub-db", "environment"}, {"POSTGRES_PASSWORD", "POSTGRES_USER", "POSTGRES_DB"}},
      {{"services", "qz-hub-queue", "environment"},
       {"RABBITMQ_DEFAULT_USER", "RABBITMQ_DEFAULT_PASS", "RABBITMQ_FEATURE_FLAGS"}},
      {{"services", "qz-hub", "environment"},
       {"HUB_CONTAINER_NAME",
        "HUB_EDGE_CLOUDFLARED_IP",
        "HUB_EDGE_TAILSCALE_IP",
        "HUB_EDGE_TRAEFIK_IP",
        "TAILSCALE_SERVE_UPSTREAM",
        "OLLAMA_URL",
        "VLLM_URL",
        "OMLX_URL",
        "VLLM_API_KEY",
        "OMLX_API_KEY",
        "LEMONADE_URL",
        "API_PORT",
        "QZ_HUB_ENVIRONMENT",
        "LOCAL",
        "NODE_ENV",
        "NODE_OPTIONS",
        "HOME",
        "ROOT_FOLDER_HOST",
        "DOCKER_CONFIG",
        "QZ_HUB_CONTAINER_UID",
        "QZ_HUB_CONTAINER_GID",
        "DOCKER_GID",
        "POSTGRES_HOST",
        "POSTGRES_PASSWORD",
        "POSTGRES_USERNAME",
        "POSTGRES_DBNAME",
        "POSTGRES_PORT",
        "RABBITMQ_USERNAME",
        "RABBITMQ_PASSWORD",
        "RABBITMQ_HOST",
        "RABBITMQ_PORT",
        "INTERNAL_IP",
        "QZ_HUB_VERSION",
        "LOG_LEVEL"}},
      {{"services", "hub-tailscale", "environment"},
       {"TAILSCALE_AUTHKEY", "TS_EXTRA_ARGS", "TS_STATE_DIR", "TS_USERSPACE", "TS_SOCKET"}},
  };
  for (const auto& c : cases) {
    // Labels a failure with the path, for instance "/services/qz-hub/environment". The label is
    // empty for the top-level case.
    std::string where;
    for (const auto& p : c.path) where += "/" + p;
    EXPECT_EQ(child_keys(EMBEDDED_COMPOSE_TEMPLATE, c.path), c.keys) << where;
  }
}

// Works on the text because the parser expands aliases: in Compose's output a copied logging block
// looks the same as a reference to the anchor.
TEST(ComposeTemplateText, EveryServiceLogsThroughTheSharedAnchor) {
  const std::string_view t = EMBEDDED_COMPOSE_TEMPLATE;
  // The leading newline ties the match to the start of a line, which makes the anchor a top-level
  // key.
  EXPECT_NE(t.find("\nx-logging: &default-logging\n"), std::string_view::npos);
  for (const auto& service : child_keys(t, {"services"})) {
    const Strings keys = child_keys(t, {"services", service});
    // Counting instead of searching also catches a key written twice in one service.
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "logging"), 1) << service;
  }
  std::size_t uses = 0;
  // Stepping `at` one past the start of a match lets the search move on; without it the same match
  // would be found forever.
  for (std::size_t at = 0; (at = t.find("    logging: *default-logging\n", at)) != std::string_view::npos; ++at) ++uses;
  // Six matches the number of services. With one "logging" key per service checked above, this
  // ties those keys to the alias and not to a block of their own.
  EXPECT_EQ(uses, 6u);
}

// ---------------------------------------------------------------------------
// The real Compose parser.

// Seconds of a duration as Compose prints it ("5s", "1m30s", "2m0s").
long seconds_of(const json& value) {
  if (!value.is_string()) {
    ADD_FAILURE() << "not a duration: " << value;
    return -1;
  }
  long total = 0;
  long number = 0;
  for (const char c : value.get<std::string>()) {
    // The cast is required because isdigit is undefined for negative values, which a plain char
    // can hold.
    if (std::isdigit(static_cast<unsigned char>(c))) {
      number = number * 10 + (c - '0');
      continue;
    }
    switch (c) {
      case 'h':
        total += number * 3600;
        break;
      case 'm':
        total += number * 60;
        break;
      case 's':
        total += number;
        break;
      default:
        ADD_FAILURE() << "unexpected duration " << value;
        return -1;
    }
    // Cleared after a unit so that the digits of the next part start from nothing; otherwise
    // "1m30s" would count 130 seconds after the minute.
    number = 0;
  }
  return total;
}

// Anything but an array, null included, becomes an empty list, so an absent setting compares equal
// to an empty expectation. An element that is not a string makes get() throw, which fails the
// test.
Strings strings_of(const json& value) {
  Strings out;
  if (value.is_array()) {
    for (const auto& v : value) out.push_back(v.get<std::string>());
  }
  return out;
}

StringMap string_map_of(const json& value) {
  StringMap out;
  if (value.is_object()) {
    // A variable without a value is null in the JSON. The marker keeps it apart from one set to
    // the empty string, which many of the expected tables contain.
    for (const auto& [k, v] : value.items()) out[k] = v.is_null() ? "<null>" : v.get<std::string>();
  }
  return out;
}

// Tables fill this struct by position, as {host_ip, published, target}, so the member order is
// part of their meaning. `published` is text because Compose prints it as a string, while `target`
// is a number. An empty host_ip means the port is not bound to a particular host address.
struct Port {
  std::string host_ip;
  std::string published;
  int target = 0;
  bool operator==(const Port&) const = default;
};
// GoogleTest finds this operator through the argument's namespace and uses it to print mismatches;
// without it a failure would show raw bytes. The other two structs have one for the same reason.
std::ostream& operator<<(std::ostream& os, const Port& p) {
  return os << "{" << p.host_ip << " " << p.published << "->" << p.target << "}";
}

// Positional like Port: type, source, target, read_only, create_host_path. The last flag comes
// from the nested "bind" object, so a named volume leaves it false.
struct Mount {
  std::string type;
  std::string source;
  std::string target;
  bool read_only = false;
  bool create_host_path = false;
  bool operator==(const Mount&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Mount& m) {
  return os << "{" << m.type << " " << m.source << " -> " << m.target << (m.read_only ? " ro" : " rw")
            << (m.create_host_path ? " create" : "") << "}";
}

// One service's connection to one network. The default value stands for a connection without
// options, which the expected tables write as {}.
struct Attachment {
  std::string ipv4_address;
  Strings aliases;
  int gw_priority = 0;
  bool operator==(const Attachment&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Attachment& a) {
  os << "{ip=" << a.ipv4_address << " gw=" << a.gw_priority << " aliases=";
  for (const auto& s : a.aliases) os << s << ",";
  return os << "}";
}

std::vector<Port> ports_of(const json& service) {
  std::vector<Port> out;
  // The fallback covers a service without ports. value() throws on null, so a service missing from
  // the output fails the test loudly and does not pass as one with no ports.
  for (const auto& p : service.value("ports", json::array())) {
    // A field that is present with another type also throws; the fallbacks apply to absent keys.
    // Output order is kept, so ports are compared in sequence.
    out.push_back({p.value("host_ip", ""), p.value("published", ""), p.value("target", 0)});
  }
  return out;
}

std::vector<Mount> mounts_of(const json& service) {
  std::vector<Mount> out;
  for (const auto& v : service.value("volumes", json::array())) {
    // Named volumes have no "bind" object. The empty fallback lets the lookup of create_host_path
    // below work for them as well.
    const json bind = v.value("bind", json::object());
    out.push_back({v.value("type", ""), v.value("source", ""), v.value("target", ""), v.value("read_only", false),
                   bind.value("create_host_path", false)});
  }
  return out;
}

std::map<std::string, Attachment> networks_of(const json& service) {
  std::map<std::string, Attachment> out;
  // items() refers to the object it is called on, so the copy needs a name that outlives the loop;
  // calling it on the temporary would leave it dangling.
  const json networks = service.value("networks", json::object());
  for (const auto& [name, n] : networks.items()) {
    Attachment a;
    // A network joined without options appears as null, on which value() would throw. Skipping it
    // leaves the default Attachment.
    if (n.is_object()) {
      a.ipv4_address = n.value("ipv4_address", "");
      a.aliases = strings_of(n.value("aliases", json::array()));
      a.gw_priority = n.value("gw_priority", 0);
    }
    out[name] = a;
  }
  return out;
}

// Lines of the stack's environment file. A value replaces the line of the
// same key in the base file, nullopt drops it.
using EnvLines = std::vector<std::pair<std::string, std::optional<std::string>>>;

// GoogleTest builds a fresh fixture for every test, so tests share no files. SetUp fixes the paths
// and writes the template once, while run_config rewrites the environment file on each call.
// Several cases can therefore run in one test without passing settings on.
class ComposeTemplateConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    QZ_REQUIRE_REAL(test::tool_answers(kDocker, {"compose", "version"}),
                    std::string(kDocker) + " or its compose plugin is missing");
    stack_ = sb_.root() / "stack";
    // The data folder's path holds a blank, as it does on macOS.
    root_ = (sb_.root() / "Application Support" / "quorvel-hub").string();
    env_file_ = (stack_ / ".env.dev").string();
    compose_file_ = (stack_ / "docker-compose.prod.yml").string();
    write_text(compose_file_, std::string(EMBEDDED_COMPOSE_TEMPLATE));
  }

  // Writes the environment file (ROOT_FOLDER_HOST and ENV_FILE, changed by
  // `lines`) and runs `docker compose config` over the template with it.
  ProcessOutput run_config(const EnvLines& lines, std::optional<std::string> profiles, const Strings& extra_args = {}) {
    // These two defaults keep a bare config() valid. The merge goes by key: {"ROOT_FOLDER_HOST",
    // nullopt} removes that line, while "" writes "ROOT_FOLDER_HOST=". This is how tests tell
    // unset from empty. A key repeated within `lines` ends up with its last value.
    EnvLines all = {{"ROOT_FOLDER_HOST", root_}, {"ENV_FILE", env_file_}};
    for (const auto& [key, value] : lines) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& l) { return l.first == key; });
      if (it == all.end()) {
        all.emplace_back(key, value);
      } else {
        it->second = value;
      }
    }
    std::string text;
    for (const auto& [key, value] : all) {
      // Values are written without quotes. The blank in root_ survives that, but a value with
      // quotes, a dollar sign or " #" would be reinterpreted by Compose's parser of environment
      // files.
      if (value) text += key + "=" + *value + "\n";
    }
    write_text(env_file_, text);

    ProcessOptions options;
    // Compose lets process variables override those from --env-file, so a setting exported in the
    // developer's shell would change the results if it were inherited.
    options.clear_env = true;
    options.env = {{"PATH", "/usr/bin:/bin"}, {"HOME", sb_.home().string()}};
    // nullopt leaves COMPOSE_PROFILES unset, which is the plain stack without sidecars.
    if (profiles) options.env.emplace_back("COMPOSE_PROFILES", *profiles);
    options.cwd = stack_;
    options.time_limit = Millis{30'000};
    Strings args = {"compose", "--env-file",  env_file_, "--project-name", "qz-hub",
                    "-f",      compose_file_, "config",  "--format",       "json"};
    // Appended after "config", so that a flag such as --no-normalize is read as an option of that
    // subcommand.
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    auto out = run_process(kDocker, args, options);
    // This branch is for a run that yields no result. A non-zero exit still returns normally,
    // because MissingDataFolderPathRefusesTheFile expects one and needs to read stderr.
    if (!out.ok()) {
      ADD_FAILURE() << out.error();
      return {};
    }
    return std::move(out.value());
  }

  json config(const EnvLines& lines = {}, std::optional<std::string> profiles = kAllProfiles,
              const Strings& extra_args = {}) {
    // The checks that follow use EXPECT because GoogleTest's fatal assertions work only in
    // functions returning void. Parsing runs with exceptions off, so malformed output gives a
    // discarded value. It is reported together with the text and replaced by an empty object,
    // which callers can index without touching the discarded one.
    const ProcessOutput out = run_config(lines, std::move(profiles), extra_args);
    EXPECT_TRUE(out.success()) << out.stderr_text();
    const json parsed = json::parse(out.stdout_text(), nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out.stdout_text();
    return parsed.is_discarded() ? json::object() : parsed;
  }

  Sandbox sb_;
  fs::path stack_;
  std::string root_;
  std::string env_file_;
  std::string compose_file_;
};

TEST_F(ComposeTemplateConfig, ServicesTable) {
  // Not const on purpose: operator[] with a missing key inserts null in a mutable json but is
  // undefined in a const one. The same holds for the other mutable results indexed below.
  json c = config();
  // A second run without normalization, needed for the one check that compares the template's own
  // spelling.
  json raw = config({}, kAllProfiles, {"--no-normalize"});
  const std::string hub_image = std::string(HUB_IMAGE_REPOSITORY) + ":latest";
  const struct {
    std::string service;
    std::string image;
    Strings profiles;
    StringMap depends_on;  // service -> condition
    // 0 stands for no stop_grace_period in the output. The database's 120 is what seconds_of makes
    // of "2m0s".
    long stop_grace_seconds;
  } rows[] = {
      {"qz-hub-db", "postgres:14", {}, {}, 120},
      {"qz-hub-queue", "rabbitmq:4-alpine", {}, {}, 0},
      {"qz-hub", hub_image, {}, {{"qz-hub-db", "service_healthy"}, {"qz-hub-queue", "service_healthy"}}, 0},
      {"traefik", "traefik:v3.6.12", {}, {{"qz-hub", "service_started"}}, 0},
      {"cloudflared",
       "cloudflare/cloudflared:2026.10.5",
       {"cloudflare"},
       {{"qz-hub", "service_started"}, {"traefik", "service_started"}},
       0},
      {"hub-tailscale", "tailscale/tailscale:v1.98.3", {"private-vpn"}, {}, 0},
  };
  // Both options are strings, "5" included; a numeric 5 would not compare equal. nlohmann::json
  // reads a list of pairs that start with a string as an object.
  const json logging = {{"driver", "json-file"}, {"options", {{"max-size", "10m"}, {"max-file", "5"}}}};
  EXPECT_EQ(c["x-logging"], logging);
  // The loop visits the services listed in the table, so the count is what reveals an extra one.
  // It also stops the test when config() has returned an empty object.
  ASSERT_EQ(c["services"].size(), std::size(rows));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    json& s = c["services"][r.service];
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s.value("container_name", ""), r.service);
    EXPECT_EQ(s.value("image", ""), r.image);
    EXPECT_EQ(s.value("restart", ""), "unless-stopped");
    EXPECT_EQ(strings_of(s.value("profiles", json::array())), r.profiles);
    // Compose reads "if_not_present" as its "missing"; the file keeps the
    // first spelling.
    EXPECT_EQ(s.value("pull_policy", ""), "missing");
    EXPECT_EQ(raw["services"][r.service].value("pull_policy", ""), "if_not_present");
    StringMap depends_on;
    const json dependencies = s.value("depends_on", json::object());
    for (const auto& [name, d] : dependencies.items()) {
      depends_on[name] = d.value("condition", "");
      // `required` must be true, so that a dependency missing from the stack is an error and not a
      // warning.
      EXPECT_TRUE(d.value("required", false)) << name;
    }
    EXPECT_EQ(depends_on, r.depends_on);
    EXPECT_EQ(s.contains("stop_grace_period") ? seconds_of(s["stop_grace_period"]) : 0, r.stop_grace_seconds);
    EXPECT_EQ(s["logging"], logging);
  }
}

TEST_F(ComposeTemplateConfig, OtherServiceSettings) {
  json c = config();
  // Braces around a single string build a one-element array, matching the list Compose prints. The
  // rows below rely on the same rule: {"973"} is a list, while "linux/amd64" without braces is a
  // plain string.
  const json host_gateway = {"host.docker.internal=host-gateway"};
  const struct {
    std::string service;
    std::string pointer;
    json value;
  } rows[] = {
      {"qz-hub-db", "/command", {"-p", "6543"}},
      {"qz-hub", "/platform", "linux/amd64"},
      {"qz-hub", "/init", true},
      {"qz-hub", "/group_add", {"973"}},
      {"qz-hub", "/extra_hosts", host_gateway},
      {"qz-hub", "/dns_opt", {"attempts:5", "timeout:2"}},
      {"traefik", "/command", {"--configfile=/etc/traefik/traefik.yml"}},
      {"traefik", "/extra_hosts", host_gateway},
      {"cloudflared", "/command", {"tunnel", "run", "--token-file", "/home/nonroot/.cloudflared/token"}},
      {"cloudflared", "/extra_hosts", host_gateway},
      {"hub-tailscale", "/hostname", "hub-tailscale"},
      {"hub-tailscale", "/cap_add", {"NET_ADMIN", "SYS_MODULE"}},
  };
  for (const auto& r : rows) {
    // Service and key are joined into a JSON pointer such as "/services/qz-hub-db/command". The
    // names hold neither "/" nor "~", so they need no escaping.
    const json::json_pointer at("/services/" + r.service + r.pointer);
    // Checked first because indexing a mutable json by pointer creates what is missing, which
    // would turn an absent setting into a confusing null mismatch.
    ASSERT_TRUE(c.contains(at)) << r.service << r.pointer;
    EXPECT_EQ(c[at], r.value) << r.service << r.pointer;
  }
}

TEST_F(ComposeTemplateConfig, ProfilesSwitchOnTheSidecars) {
  // These four belong to no profile and so appear in all the cases below. With "cloudflare", for
  // example, the expected set is these plus cloudflared, five names.
  const Strings core = {"qz-hub", "qz-hub-db", "qz-hub-queue", "traefik"};
  const struct {
    std::optional<std::string> profiles;
    Strings extra;
  } cases[] = {
      {std::nullopt, {}},
      {"cloudflare", {"cloudflared"}},
      {"private-vpn", {"hub-tailscale"}},
      {kAllProfiles, {"cloudflared", "hub-tailscale"}},
  };
  for (const auto& c : cases) {
    std::set<std::string> expected(core.begin(), core.end());
    expected.insert(c.extra.begin(), c.extra.end());
    // Sets, because this test is about which services are present and not about their order.
    std::set<std::string> got;
    const json services = config({}, c.profiles)["services"];
    for (const auto& [name, s] : services.items()) got.insert(name);
    EXPECT_EQ(got, expected) << c.profiles.value_or("(none)");
  }
}

TEST_F(ComposeTemplateConfig, HubImageDefaultsToTheBuildsRepositoryAtLatest) {
  // nullopt writes no line and "" writes "QZ_HUB_IMAGE=". Both must give the default, which
  // Compose's ":-" form does and the bare "-" form does not. The third case has a colon in the
  // registry part as well as in the tag, and must come through whole with no ":latest" added.
  const struct {
    std::optional<std::string> setting;
    std::string image;
  } cases[] = {
      {std::nullopt, std::string(HUB_IMAGE_REPOSITORY) + ":latest"},
      {"", std::string(HUB_IMAGE_REPOSITORY) + ":latest"},
      {"registry.test:5000/team/hub:1.2.3", "registry.test:5000/team/hub:1.2.3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config({{"QZ_HUB_IMAGE", c.setting}})["services"]["qz-hub"].value("image", ""), c.image)
        << c.setting.value_or("(unset)");
  }
}

TEST_F(ComposeTemplateConfig, PublishedPorts) {
  using Ports = std::map<std::string, std::vector<Port>>;
  // The settings move the host side and leave the container side alone: RABBITMQ_PORT=15001 turns
  // 5001->5672 into 15001->5672. The database and queue stay bound to loopback in both cases. An
  // empty list requires that the sidecar publishes nothing.
  const struct {
    std::string name;
    EnvLines lines;
    Ports ports;
  } cases[] = {
      {"defaults",
       {},
       {{"qz-hub-db", {{"127.0.0.1", "6543", 6543}}},
        {"qz-hub-queue", {{"127.0.0.1", "5001", 5672}}},
        {"qz-hub", {{"", "5002", 5002}}},
        {"traefik", {{"", "80", 80}, {"", "443", 443}, {"", "8080", 8080}}},
        {"cloudflared", {}},
        {"hub-tailscale", {}}}},
      {"chosen host ports",
       {{"POSTGRES_PORT", "16543"},
        {"RABBITMQ_PORT", "15001"},
        {"API_PORT", "15002"},
        {"HTTP_PORT", "8081"},
        {"HTTPS_PORT", "8444"},
        {"TRAEFIK_DASHBOARD_PORT", "18080"}},
       {{"qz-hub-db", {{"127.0.0.1", "16543", 6543}}},
        {"qz-hub-queue", {{"127.0.0.1", "15001", 5672}}},
        {"qz-hub", {{"", "15002", 5002}}},
        {"traefik", {{"", "8081", 80}, {"", "8444", 443}, {"", "18080", 8080}}},
        {"cloudflared", {}},
        {"hub-tailscale", {}}}},
  };
  for (const auto& c : cases) {
    json services = config(c.lines)["services"];
    for (const auto& [service, ports] : c.ports)
      EXPECT_EQ(ports_of(services[service]), ports) << c.name << " " << service;
  }
}

TEST_F(ComposeTemplateConfig, HealthChecks) {
  json services = config()["services"];
  const struct {
    std::string service;
    Strings test;
    // `retries` is a count; the other three are seconds. For qz-hub, a start_period printed as
    // "1m30s" becomes the 90 in the table.
    long interval, timeout, retries, start_period;  // seconds; start_period 0 for none
  } rows[] = {
      {"qz-hub-db", {"CMD-SHELL", "pg_isready -d quorveldb -U quorvel -p 6543"}, 5, 20, 120, 0},
      {"qz-hub-queue", {"CMD-SHELL", "rabbitmq-diagnostics -q check_running"}, 15, 30, 20, 180},
      {"qz-hub", {"CMD", "curl", "-f", "http://127.0.0.1:5002/api/health/live"}, 10, 5, 15, 90},
      {"hub-tailscale", {"CMD-SHELL", "tailscale status --json 2>&1 | grep -q 'BackendState'"}, 5, 5, 12, 10},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.service);
    const json h = services[r.service].value("healthcheck", json::object());
    EXPECT_EQ(strings_of(h.value("test", json::array())), r.test);
    // A missing interval or timeout reaches seconds_of as null and is reported there. start_period
    // is optional, so it is looked up before conversion.
    EXPECT_EQ(seconds_of(h.value("interval", json())), r.interval);
    EXPECT_EQ(seconds_of(h.value("timeout", json())), r.timeout);
    EXPECT_EQ(h.value("retries", 0), r.retries);
    EXPECT_EQ(h.contains("start_period") ? seconds_of(h["start_period"]) : 0, r.start_period);
  }
  for (const char* service : {"traefik", "cloudflared"}) {
    EXPECT_FALSE(services[service].contains("healthcheck")) << service;
  }
}

TEST_F(ComposeTemplateConfig, EnvironmentWithDefaults) {
  json services = config()["services"];
  // Whole maps are compared, so a variable that is added or lost fails as surely as a changed
  // value. Compose merges env_file into the same map, and `environment` wins where both name a
  // key. That is why ENV_FILE shows up in qz-hub although the template's own list does not have
  // it.
  const std::map<std::string, StringMap> expected = {
      {"qz-hub-db", {{"POSTGRES_PASSWORD", "lamprefo"}, {"POSTGRES_USER", "quorvel"}, {"POSTGRES_DB", "quorveldb"}}},
      {"qz-hub-queue",
       {{"RABBITMQ_DEFAULT_USER", "quorvel"}, {"RABBITMQ_DEFAULT_PASS", "qwoxl"}, {"RABBITMQ_FEATURE_FLAGS", ""}}},
      {"qz-hub",
       {
           {"HUB_CONTAINER_NAME", "qz-hub"},
           {"HUB_EDGE_CLOUDFLARED_IP", "10.128.0.3"},
           {"HUB_EDGE_TAILSCALE_IP", "10.128.0.4"},
           {"HUB_EDGE_TRAEFIK_IP", "10.128.0.2"},
           {"TAILSCALE_SERVE_UPSTREAM", "10.128.0.2:80"},
           {"OLLAMA_URL", "http://host.docker.internal:11434"},
           {"VLLM_URL", "http://host.docker.internal:8000"},
           {"OMLX_URL", ""},
           {"VLLM_API_KEY", ""},
           {"OMLX_API_KEY", ""},
           {"LEMONADE_URL", "http://host.docker.internal:13305"},
           {"API_PORT", "5002"},
           {"QZ_HUB_ENVIRONMENT", "production"},
           {"LOCAL", "false"},
           {"NODE_ENV", "production"},
           {"NODE_OPTIONS", "--disable-warning=ExperimentalWarning"},
           {"HOME", "/data/user-config"},
           {"ROOT_FOLDER_HOST", root_},
           {"DOCKER_CONFIG", "/data/.docker"},
           {"QZ_HUB_CONTAINER_UID", ""},
           {"QZ_HUB_CONTAINER_GID", ""},
           {"DOCKER_GID", "973"},
           {"POSTGRES_HOST", "qz-hub-db"},
           {"POSTGRES_PASSWORD", "lamprefo"},
           {"POSTGRES_USERNAME", "quorvel"},
           {"POSTGRES_DBNAME", "quorveldb"},
           {"POSTGRES_PORT", "6543"},
           {"RABBITMQ_USERNAME", "quorvel"},
           {"RABBITMQ_PASSWORD", "qwoxl"},
           {"RABBITMQ_HOST", "qz-hub-queue"},
           {"RABBITMQ_PORT", "5672"},
           {"INTERNAL_IP", "127.0.0.1"},
           {"QZ_HUB_VERSION", "0.2.27"},
           {"LOG_LEVEL", "info"},
           // Read from the environment file through env_file.
           {"ENV_FILE", env_file_},
       }},
      {"hub-tailscale",
       {{"TAILSCALE_AUTHKEY", ""},
        {"TS_EXTRA_ARGS",
         "--login-server=https://vpn.quorvel.dev --accept-routes --advertise-routes=172.18.0.0/16,172.19.0.0/16"},
        {"TS_STATE_DIR", "/var/lib/tailscale"},
        {"TS_USERSPACE", "false"},
        {"TS_SOCKET", "/var/run/tailscale/tailscaled.sock"}}},
      {"traefik", {}},
      {"cloudflared", {}},
  };
  for (const auto& [service, env] : expected) {
    EXPECT_EQ(string_map_of(services[service].value("environment", json::object())), env) << service;
  }
}

TEST_F(ComposeTemplateConfig, EnvironmentFollowsTheEnvironmentFile) {
  const std::string other_env = (stack_ / "other.env").string();
  // Holds a single marker line. Finding the marker in the container's environment proves that this
  // file was read, and it defines no ENV_FILE of its own.
  write_text(other_env, "ONLY_IN_OTHER_FILE=yes\n");
  const struct {
    std::string name;
    EnvLines lines;
    // Each tuple is service, key and expected value. The last two cases rest on --env-file still
    // naming the usual file for substitution while ENV_FILE redirects the container's env_file.
    // The redirected container then loses ENV_FILE itself, yet keeps ROOT_FOLDER_HOST from
    // `environment`. A missing target must still let config() succeed.
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> checks;  // nullopt: absent
  } cases[] = {
      {"settings",
       {{"POSTGRES_PASSWORD", "pg-secret"},
        {"RABBITMQ_PASSWORD", "mq-secret"},
        {"API_PORT", "15002"},
        {"LOCAL", "true"},
        {"NODE_OPTIONS", "--max-old-space-size=4096"},
        {"VLLM_URL", "http://10.0.0.9:9000"},
        {"QZ_HUB_CONTAINER_UID", "501"},
        {"QZ_HUB_CONTAINER_GID", "20"},
        {"DOCKER_GID", "1"},
        {"HUB_EDGE_TRAEFIK_IP", "10.128.0.5"},
        {"HUB_TAILSCALE_EXTRA_ARGS", "--login-server=https://vpn.example.test"},
        {"LOG_LEVEL", "debug"}},
       {{"qz-hub-db", "POSTGRES_PASSWORD", "pg-secret"},
        {"qz-hub", "POSTGRES_PASSWORD", "pg-secret"},
        {"qz-hub-queue", "RABBITMQ_DEFAULT_PASS", "mq-secret"},
        {"qz-hub", "RABBITMQ_PASSWORD", "mq-secret"},
        // API_PORT in the file is the host port; inside, the Hub listens on 5002.
        {"qz-hub", "API_PORT", "5002"},
        {"qz-hub", "LOCAL", "true"},
        {"qz-hub", "NODE_OPTIONS", "--max-old-space-size=4096"},
        {"qz-hub", "VLLM_URL", "http://10.0.0.9:9000"},
        {"qz-hub", "QZ_HUB_CONTAINER_UID", "501"},
        {"qz-hub", "QZ_HUB_CONTAINER_GID", "20"},
        {"qz-hub", "DOCKER_GID", "1"},
        {"qz-hub", "HUB_EDGE_TRAEFIK_IP", "10.128.0.5"},
        {"qz-hub", "LOG_LEVEL", "debug"},
        {"qz-hub", "OLLAMA_URL", "http://host.docker.internal:11434"},
        {"hub-tailscale", "TS_EXTRA_ARGS", "--login-server=https://vpn.example.test"}}},
      {"older VPN key", {{"HEADSCALE_PREAUTH_KEY", "old-key"}}, {{"hub-tailscale", "TAILSCALE_AUTHKEY", "old-key"}}},
      {"both VPN keys",
       {{"TAILSCALE_AUTHKEY", "new-key"}, {"HEADSCALE_PREAUTH_KEY", "old-key"}},
       {{"hub-tailscale", "TAILSCALE_AUTHKEY", "new-key"}}},
      {"ENV_FILE names another file",
       {{"ENV_FILE", other_env}},
       {{"qz-hub", "ONLY_IN_OTHER_FILE", "yes"}, {"qz-hub", "ENV_FILE", std::nullopt}}},
      {"ENV_FILE names a missing file",
       {{"ENV_FILE", (stack_ / "missing.env").string()}},
       {{"qz-hub", "ROOT_FOLDER_HOST", root_}, {"qz-hub", "ENV_FILE", std::nullopt}}},
  };
  for (const auto& c : cases) {
    json services = config(c.lines)["services"];
    for (const auto& [service, key, value] : c.checks) {
      const StringMap env = string_map_of(services[service].value("environment", json::object()));
      const auto it = env.find(key);
      // Comparing optionals keeps an absent key distinct from one set to the empty string, which a
      // plain lookup would merge.
      EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), value)
          << c.name << ": " << service << " " << key;
    }
  }
}

TEST_F(ComposeTemplateConfig, MissingDataFolderPathRefusesTheFile) {
  const struct {
    std::string name;
    // Both forms must be refused, which takes Compose's ":?" check; the "?" form would let an
    // empty value through, and the mounts would then start at the host's root.
    std::optional<std::string> root;
  } cases[] = {{"unset", std::nullopt}, {"empty", ""}};
  for (const auto& c : cases) {
    // Also without profiles: the check must hold for the plain stack.
    const ProcessOutput out = run_config({{"ROOT_FOLDER_HOST", c.root}}, std::nullopt);
    EXPECT_FALSE(out.success()) << c.name;
    EXPECT_NE(out.stderr_text().find(kRootMissing), std::string::npos) << c.name << ": " << out.stderr_text();
  }
}

// The mounts of every service for the given host paths.
std::map<std::string, std::vector<Mount>> expected_mounts(const std::string& root, const std::string& env_file,
                                                          const std::string& compose_file, const std::string& socket,
                                                          const std::string& ts_dir, const std::string& ts_binary) {
  // Shorthand for a bind mount whose host path may be created; entries written out in full expect
  // no creation, because Docker creates a missing source as a directory, which cannot serve as a
  // file. Sources are compared as text, so "/../tunnel" stays unresolved. That folder lies beside
  // the data folder, writable for the Hub and read-only for cloudflared. Lists must follow the
  // order of the output.
  const auto dir = [](std::string s, std::string t, bool ro = false) { return Mount{"bind", s, t, ro, true}; };
  return {
      {"qz-hub-db", {{"volume", "qz_hub_pgdata", "/var/lib/postgresql/data", false, false}}},
      {"qz-hub-queue", {}},
      {"qz-hub",
       {
           dir(root + "/media", "/data/media"),
           dir(root + "/../tunnel", "/app/tunnel"),
           dir(root + "/app-data", "/app-data"),
           dir(root + "/state", "/data/state"),
           dir(root + "/repos", "/data/repos"),
           dir(root + "/apps", "/data/apps"),
           dir(root + "/logs", "/data/logs"),
           dir(root + "/user-config", "/data/user-config"),
           dir(root + "/backups", "/data/backups"),
           {"bind", env_file, "/data/.env", false, false},
           dir(root + "/cache", "/data/cache"),
           dir(socket, "/var/run/docker.sock", true),
           dir(root + "/.docker", "/data/.docker"),
           dir("/proc/meminfo", "/host/proc/meminfo", true),
           dir(compose_file, "/data/docker-compose.yml"),
           dir("/etc/localtime", "/etc/localtime", true),
           dir("/etc/timezone", "/etc/timezone", true),
           dir("/etc/machine-id", "/etc/machine-id", true),
           dir(ts_dir, "/var/run/tailscale"),
           dir(ts_binary, "/usr/bin/tailscale", true),
       }},
      {"traefik",
       {
           dir(socket, "/var/run/docker.sock", true),
           {"bind", root + "/state/traefik/config/traefik.yml", "/etc/traefik/traefik.yml", true, false},
           dir(root + "/state/traefik/dynamic", "/etc/traefik/dynamic", true),
           {"bind", root + "/state/traefik/acme_storage.json", "/etc/traefik/acme.json", false, false},
           dir(root + "/state/traefik/tls", "/etc/traefik/tls", true),
       }},
      {"cloudflared", {dir(root + "/../tunnel", "/home/nonroot/.cloudflared", true)}},
      {"hub-tailscale", {{"volume", "hub_tailscale_state", "/var/lib/tailscale", false, false}}},
  };
}

TEST_F(ComposeTemplateConfig, Mounts) {
  const std::string other_root = (sb_.root() / "elsewhere" / "hub").string();
  const std::string other_env = (sb_.root() / "elsewhere" / "stack.env").string();
  // The second case changes all six inputs of expected_mounts, so a path fixed in the template
  // shows up. Neither alternative location is created. In the first, no COMPOSE_FILE_HOST is
  // given, and the mount must still resolve to the copy in stack_.
  const struct {
    std::string name;
    EnvLines lines;
    std::map<std::string, std::vector<Mount>> mounts;
  } cases[] = {
      {"defaults",
       {},
       expected_mounts(root_, env_file_, compose_file_, "/var/run/docker.sock", "/var/run/tailscale",
                       "/usr/bin/tailscale")},
      {"host paths from the environment file",
       {{"ROOT_FOLDER_HOST", other_root},
        {"ENV_FILE", other_env},
        {"DOCKER_SOCKET_PATH", "/Users/me/.docker/run/docker.sock"},
        {"COMPOSE_FILE_HOST", other_root + "/docker-compose.prod.yml"},
        {"TAILSCALE_SOCKET_DIR", "/var/run/ts"},
        {"TAILSCALE_BINARY", "/Applications/VPN.app/Contents/MacOS/tailscale"}},
       expected_mounts(other_root, other_env, other_root + "/docker-compose.prod.yml",
                       "/Users/me/.docker/run/docker.sock", "/var/run/ts",
                       "/Applications/VPN.app/Contents/MacOS/tailscale")},
  };
  for (const auto& c : cases) {
    json services = config(c.lines)["services"];
    for (const auto& [service, mounts] : c.mounts) {
      EXPECT_EQ(mounts_of(services[service]), mounts) << c.name << ": " << service;
    }
  }
}

TEST_F(ComposeTemplateConfig, Networks) {
  using Attachments = std::map<std::string, Attachment>;
  const Strings hub_aliases = {"qz-os-hub", "host.docker.internal"};
  const struct {
    std::string name;
    EnvLines lines;
    // A /29 holds eight addresses, ending in 0 to 7. The /31 range limits automatic assignment to
    // 0 and 1, and the fixed addresses end in 2, 3 and 4: inside the subnet but outside that pool,
    // so Docker cannot hand one of them to another container. New values should keep this split.
    std::string subnet, ip_range, traefik_ip, cloudflared_ip, tailscale_ip;
  } cases[] = {
      {"defaults", {}, "10.128.0.0/29", "10.128.0.0/31", "10.128.0.2", "10.128.0.3", "10.128.0.4"},
      {"edge addresses from the environment file",
       {{"HUB_EDGE_SUBNET", "10.200.0.0/29"},
        {"HUB_EDGE_IP_RANGE", "10.200.0.0/31"},
        {"HUB_EDGE_TRAEFIK_IP", "10.200.0.2"},
        {"HUB_EDGE_CLOUDFLARED_IP", "10.200.0.3"},
        {"HUB_EDGE_TAILSCALE_IP", "10.200.0.4"}},
       "10.200.0.0/29",
       "10.200.0.0/31",
       "10.200.0.2",
       "10.200.0.3",
       "10.200.0.4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json conf = config(c.lines);
    // Built per case because the fixed addresses vary. Docker takes the default gateway from the
    // network with the highest gw_priority, so the 1 on qz_hub_network makes it the outbound route
    // for services joined to several networks; the others stay at 0.
    const std::map<std::string, Attachments> expected = {
        {"qz-hub-db", {{"qz_hub_internal", {}}}},
        {"qz-hub-queue", {{"qz_hub_internal", {"", {"qz-os-hub-queue"}, 0}}}},
        {"qz-hub",
         {{"qz_hub_network", {"", hub_aliases, 1}},
          {"qz_os_hub_network", {"", hub_aliases, 0}},
          {"qz_hub_internal", {}}}},
        {"traefik",
         {{"qz_hub_network", {"", {}, 1}}, {"qz_os_hub_network", {}}, {"qz_hub_edge", {c.traefik_ip, {}, 0}}}},
        {"cloudflared", {{"qz_hub_edge", {c.cloudflared_ip, {}, 0}}}},
        {"hub-tailscale",
         {{"qz_hub_network", {"", {}, 1}}, {"qz_os_hub_network", {}}, {"qz_hub_edge", {c.tailscale_ip, {}, 0}}}},
    };
    for (const auto& [service, attachments] : expected) {
      EXPECT_EQ(networks_of(conf["services"][service]), attachments) << service;
    }

    // By default Compose would name a network project plus key, such as "qz-hub_qz_hub_network",
    // so these names require an explicit `name`. A null ipam_config means no address settings are
    // printed. json::array forces the outer list, giving one object with subnet and ip_range.
    const struct {
      std::string key, name;
      json ipam_config;
    } networks[] = {
        {"qz_hub_network", "qz-hub_network", nullptr},
        {"qz_hub_internal", "qz-hub_internal", nullptr},
        {"qz_hub_edge", "qz-hub_edge", json::array({{{"subnet", c.subnet}, {"ip_range", c.ip_range}}})},
        {"qz_os_hub_network", "qz-os-hub_network", nullptr},
    };
    // Also catches the implicit "default" network, which Compose adds as soon as a service names
    // no network.
    ASSERT_EQ(conf["networks"].size(), std::size(networks));
    for (const auto& n : networks) {
      json& got = conf["networks"][n.key];
      EXPECT_EQ(got.value("name", ""), n.name) << n.key;
      EXPECT_EQ(got.value("driver", ""), "bridge") << n.key;
      EXPECT_EQ(got.value("ipam", json::object()).value("config", json()), n.ipam_config) << n.key;
    }

    // Names equal the keys, without the project prefix Compose would add. A changed name would
    // make Docker attach a new, empty volume in place of the existing data.
    const StringMap volumes = {{"qz_hub_pgdata", "qz_hub_pgdata"}, {"hub_tailscale_state", "hub_tailscale_state"}};
    StringMap got_volumes;
    for (const auto& [key, v] : conf["volumes"].items()) got_volumes[key] = v.value("name", "");
    EXPECT_EQ(got_volumes, volumes);
  }
}

TEST_F(ComposeTemplateConfig, Labels) {
  json services = config()["services"];
  const StringMap managed = {{"qz-hub.managed", "true"}, {"qz-os-hub.managed", "true"}};
  StringMap hub = managed;
  // Starts from the two shared labels and adds the routing ones. The network label carries the
  // real Docker name, "qz-hub_network", not the template's key. Both routers lead to the one
  // service on port 5002, the Hub's container port. The header names are adjacent literals joined
  // into one string, so the comma at the break matters.
  hub.insert({
      {"traefik.enable", "true"},
      {"traefik.docker.network", "qz-hub_network"},
      {"traefik.http.middlewares.qz-hub.forwardauth.address", "http://qz-hub:5002/api/auth/traefik"},
      {"traefik.http.middlewares.qz-hub.forwardauth.trustForwardHeader", "false"},
      {"traefik.http.middlewares.qz-hub.forwardauth.maxResponseBodySize", "16384"},
      {"traefik.http.middlewares.qz-hub.forwardauth.authResponseHeaders",
       "X-QZ-Hub-User,X-QZ-Hub-User-Timestamp,X-QZ-Hub-User-Signature,X-QZ-Hub-User-Issuer,X-QZ-Hub-User-Id,"
       "X-QZ-Hub-User-Id-Signature,X-QZ-Hub-User-Assertion,X-QZ-Hub-User-AID,X-QZ-Hub-AID,X-QZ-Hub-KEL-Digest"},
      {"traefik.http.routers.qz-hub.entrypoints", "web"},
      {"traefik.http.routers.qz-hub.rule", "Host(`qz-hub.localhost`)"},
      {"traefik.http.routers.qz-hub.service", "qz-hub"},
      {"traefik.http.routers.qz-os-hub.entrypoints", "web"},
      {"traefik.http.routers.qz-os-hub.rule", "Host(`qz-os-hub.localhost`)"},
      {"traefik.http.routers.qz-os-hub.service", "qz-hub"},
      {"traefik.http.services.qz-hub.loadbalancer.server.port", "5002"},
  });
  const std::map<std::string, StringMap> expected = {
      {"qz-hub-db", {}},    {"qz-hub-queue", {}}, {"qz-hub", hub},
      {"traefik", managed}, {"cloudflared", {}},  {"hub-tailscale", managed},
  };
  for (const auto& [service, labels] : expected) {
    EXPECT_EQ(string_map_of(services[service].value("labels", json::object())), labels) << service;
  }
}

// The private-VPN start script, run by a shell with stand-ins for the
// programs and the device folder it touches.
TEST_F(ComposeTemplateConfig, PrivateVpnStartScript) {
  const fs::path log = sb_.root() / "calls.log";
  // Put on the PATH, since the script calls tailscaled by bare name. containerboot is called by
  // absolute path and therefore has to be swapped in the script text further down.
  sb_.add_program("tailscaled", "#!/bin/sh\necho \"tailscaled $*\" >> '" + log.string() + "'\n");
  const fs::path boot = sb_.add_program(
      "containerboot", "#!/bin/sh\necho \"containerboot TS_AUTHKEY=$TS_AUTHKEY\" >> '" + log.string() + "'\n");
  const struct {
    std::string name;
    EnvLines lines;
    // The complete log. A single line means that exactly one of the two programs was started,
    // once.
    std::string calls;
    bool makes_device_folder;
  } cases[] = {
      {"no key: the daemon runs logged out",
       {},
       "tailscaled --socket=/var/run/tailscale/tailscaled.sock --statedir=/var/lib/tailscale\n",
       true},
      {"a key: the image's start-up logs in",
       {{"TAILSCALE_AUTHKEY", "key-1"}},
       "containerboot TS_AUTHKEY=key-1\n",
       false},
      {"only the older key", {{"HEADSCALE_PREAUTH_KEY", "key-2"}}, "containerboot TS_AUTHKEY=key-2\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json service = config(c.lines)["services"]["hub-tailscale"];
    const Strings entrypoint = strings_of(service.value("entrypoint", json::array()));
    // Must hold before the three elements are indexed below.
    ASSERT_EQ(entrypoint.size(), 3u);
    EXPECT_EQ(entrypoint[0], "/bin/sh");
    EXPECT_EQ(entrypoint[1], "-lc");
    // Compose prints a literal "$" as "$$" so that its output is again a
    // compose file; the container receives a single "$".
    std::string script;
    // Copies a character and, if it begins a "$$" pair, skips the second: "$$A" becomes "$A" and
    // "$$$$" becomes "$$". A lone "$" is kept.
    for (std::size_t i = 0; i < entrypoint[2].size(); ++i) {
      script += entrypoint[2][i];
      if (entrypoint[2][i] == '$' && i + 1 < entrypoint[2].size() && entrypoint[2][i + 1] == '$') ++i;
    }
    const auto replace_all = [&script](const std::string& from, const std::string& to) {
      std::size_t n = 0;
      // Continues after the inserted text. The replacement for "/dev/net" itself ends in
      // "/dev/net", so searching from the same position would never finish.
      for (std::size_t at = 0; (at = script.find(from, at)) != std::string::npos; at += to.size(), ++n) {
        script.replace(at, from.size(), to);
      }
      return n;
    };
    const fs::path dev = sb_.root() / "dev";
    // These two assertions stop the test before the script runs if a path was not redirected;
    // otherwise it could touch the machine's real program or device folder.
    ASSERT_EQ(replace_all("/usr/local/bin/containerboot", boot.string()), 1u);
    ASSERT_GE(replace_all("/dev/net", (dev / "net").string()), 1u);
    // Clears what the previous case left: the first creates the folder, and the following ones
    // expect it to be absent. Both calls accept a path that does not exist.
    fs::remove_all(dev);
    fs::remove(log);

    ProcessOptions options;
    options.clear_env = true;
    // The sandbox's folder comes first, so its tailscaled is found ahead of an installed one.
    options.env = {{"PATH", sb_.bin().string() + ":/usr/bin:/bin"}, {"HOME", sb_.home().string()}};
    // Passes on what Compose resolved for the service. TS_AUTHKEY is not among those variables, so
    // a log line with TS_AUTHKEY=key-1 shows that the script itself set it from TAILSCALE_AUTHKEY.
    for (const auto& [key, value] : string_map_of(service.value("environment", json::object()))) {
      options.env.emplace_back(key, value);
    }
    options.time_limit = Millis{10'000};
    const auto run = run_process("/bin/sh", {"-c", script}, options);
    ASSERT_TRUE(run.ok()) << run.error();
    EXPECT_EQ(read_text(log), c.calls) << run->stderr_text();
    EXPECT_EQ(fs::is_directory(dev / "net"), c.makes_device_folder);
  }
}

}  // namespace
}  // namespace qz
