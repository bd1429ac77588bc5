/*
 * Exercises engine selection from its single rules up to the full run. The choice and the file
 * parser are fed hand-built values, while discovery, probing and selection run against a sandbox
 * whose fake Docker answers by command and host and records its calls. Tables of cases drive most
 * tests, and the recorded calls also prove which commands must not be run. State that outlives a
 * test, such as the forced platform and the umask, is put back by the test that changes it.
 */
#include "core/docker/docker_engine.h"

#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "core/platform/host_platform.h"
#include "core/platform/paths.h"
#include "tests/support/fake_docker/docker_sandbox.h"

namespace qz {
namespace {

using test::DockerSandbox;
using Kind = DockerEngineKind;

// Builds a probe result by hand. The label goes through engine_label as in discovery, so the
// reasons expected below contain real labels; it is computed before context is moved. Ports stay
// empty because the choice ignores them.
ProbedEngine engine(Kind kind, const std::string& host, bool identity = false,
                    std::optional<std::string> context = std::nullopt) {
  return ProbedEngine{.label = engine_label(kind, context, host),
                      .host = host,
                      .context = std::move(context),
                      .kind = kind,
                      .published_ports = {},
                      .hub_identity = identity};
}

// Checks each kind in both directions of the name table, so a row missing for a kind listed here
// would show up.
TEST(EngineKind, NamesLabelsAndContexts) {
  // All rows are labelled with the context "colima", yet only `other` may show it.
  const struct {
    Kind kind;
    const char* json;
    const char* label;
  } kinds[] = {
      {Kind::desktop, "desktop", "Docker Desktop"},
      {Kind::system, "system", "system Docker Engine"},
      {Kind::wsl_engine, "wsl-engine", "WSL Engine"},
      {Kind::rootless, "rootless", "rootless Docker Engine"},
      {Kind::apple_container, "apple-container", "Apple container (socktainer, experimental)"},
      {Kind::other, "other", "Docker context `colima`"},
  };
  for (const auto& k : kinds) {
    EXPECT_EQ(engine_kind_json_name(k.kind), k.json);
    EXPECT_EQ(engine_kind_from_json_name(k.json), k.kind);
    EXPECT_EQ(engine_label(k.kind, "colima", "unix:///c.sock"), k.label);
  }
  // Without a context, `other` falls back to the address.
  EXPECT_EQ(engine_label(Kind::other, std::nullopt, "tcp://h:2375"), "Docker at tcp://h:2375");
  // Names match exactly: neither a capital letter nor an underscore in place of the hyphen is
  // accepted.
  EXPECT_EQ(engine_kind_from_json_name("Desktop"), std::nullopt);
  EXPECT_EQ(engine_kind_from_json_name("wsl_engine"), std::nullopt);

  // "Desktop-linux" shows that case matters, and "default" that a context of that name is not
  // taken for the system engine.
  const std::pair<const char*, Kind> contexts[] = {
      {"desktop-linux", Kind::desktop}, {"desktop-windows", Kind::desktop},
      {"wsl-engine", Kind::wsl_engine}, {"socktainer", Kind::apple_container},
      {"Desktop-linux", Kind::other},   {"colima", Kind::other},
      {"default", Kind::other},
  };
  for (const auto& [name, kind] : contexts) EXPECT_EQ(engine_kind_for_context(name), kind) << name;
}

// Passes probe results straight to the choice, so no Docker or sandbox is needed. The order inside
// probed is part of each case: Desktop often stands second, to prove that it wins by kind and not
// by position.
TEST(ChooseDockerEngine, RulesAndReasons) {
  // These addresses are only compared as text; nothing opens them.
  const std::string d = "unix:///Users/a/.docker/run/docker.sock";
  const std::string c = "unix:///Users/a/.colima/default/docker.sock";
  const std::string s = "unix:///Users/a/.socktainer/container.sock";
  const std::string o = "unix:///Users/a/.orbstack/run/docker.sock";
  // Rows follow the order of the rules: fresh install, affinity, several holders, fallback,
  // override. In the row with several holders but no Desktop among them, a Desktop without the
  // stack stands first and must still lose.
  const struct {
    const char* name;
    std::optional<std::string> override_host;
    std::vector<ProbedEngine> probed;
    std::string host;
    Kind kind;
    std::string reason;
  } cases[] = {
      {"fresh install prefers Desktop",
       std::nullopt,
       {engine(Kind::other, c, false, "colima"), engine(Kind::desktop, d, false, "desktop-linux")},
       d,
       Kind::desktop,
       "fresh install: prefer Docker Desktop at " + d},
      {"affinity beats Desktop",
       std::nullopt,
       {engine(Kind::desktop, d, false, "desktop-linux"), engine(Kind::other, c, true, "colima")},
       c,
       Kind::other,
       "affinity: Hub stack already on Docker context `colima` (" + c + ")"},
      {"several holders: Desktop among them",
       std::nullopt,
       {engine(Kind::other, c, true, "colima"), engine(Kind::desktop, d, true, "desktop-linux")},
       d,
       Kind::desktop,
       "multiple engines have Hub identity; preferring Desktop among them (" + d + ")"},
      {"several holders without Desktop: first",
       std::nullopt,
       {engine(Kind::desktop, d, false, "desktop-linux"), engine(Kind::other, c, true, "colima"),
        engine(Kind::other, o, true, "orbstack")},
       c,
       Kind::other,
       "multiple engines have Hub identity; using Docker context `colima` (" + c + ")"},
      {"no Desktop: first that is not experimental",
       std::nullopt,
       {engine(Kind::apple_container, s, false, "socktainer"), engine(Kind::other, c, false, "colima")},
       c,
       Kind::other,
       "fresh install: platform fallback Docker context `colima` (" + c + ")"},
      {"only the experimental runtime",
       std::nullopt,
       {engine(Kind::apple_container, s, false, "socktainer")},
       s,
       Kind::apple_container,
       "fresh install: platform fallback Apple container (socktainer, experimental) (" + s +
           "); experimental, the only reachable engine"},
      {"override names a probed engine",
       c,
       {engine(Kind::desktop, d, true, "desktop-linux"), engine(Kind::other, c, false, "colima")},
       c,
       Kind::other,
       "explicit override DOCKER_HOST/QZ_HUB_DOCKER_HOST=" + c},
      {"unreachable override still wins",
       "tcp://10.9.9.9:2375",
       {engine(Kind::desktop, d, true, "desktop-linux")},
       "tcp://10.9.9.9:2375",
       Kind::other,
       "explicit override DOCKER_HOST/QZ_HUB_DOCKER_HOST=tcp://10.9.9.9:2375"},
      {"override without engines",
       "unix:///x.sock",
       {},
       "unix:///x.sock",
       Kind::other,
       "explicit override DOCKER_HOST/QZ_HUB_DOCKER_HOST=unix:///x.sock"},
  };
  for (const auto& t : cases) {
    Result<PinnedDockerEngine> got = choose_docker_engine(t.override_host, t.probed);
    // Stops at a failed result, because the next lines dereference it.
    ASSERT_TRUE(got.ok()) << t.name;
    EXPECT_EQ(got->docker_host, t.host) << t.name;
    EXPECT_EQ(got->kind, t.kind) << t.name;
    // Compared in full, so a change of wording in a reason must be made here too.
    EXPECT_EQ(got->reason, t.reason) << t.name;
    // The expected context is looked up rather than written in each row: it is that of the probed
    // engine with the expected address, or none when an override matches no engine.
    const auto probed_ctx = [&]() -> std::optional<std::string> {
      for (const auto& e : t.probed) {
        if (e.host == t.host) return e.context;
      }
      return std::nullopt;
    }();
    EXPECT_EQ(got->context_name, probed_ctx) << t.name;
    // Desktop is the only kind in this table with a path style; the WSL one is checked at the end
    // of the test.
    EXPECT_EQ(got->path_style, t.kind == Kind::desktop ? std::optional<std::string>("drive") : std::nullopt);
  }
  // With no engine at all, the advice names what to start on the system it
  // runs on: a Linux user has no Docker Desktop.
  for (const auto& [platform, advice] :
       {std::pair{HostPlatform::macos,
                  "No reachable Docker engine found. Start Docker Desktop (or your Docker Engine) and try again."},
        std::pair{HostPlatform::linux_host,
                  "No reachable Docker engine found. Start the Docker engine (sudo systemctl start docker) and try "
                  "again."}}) {
    // Forcing the platform lets both texts be checked on any machine.
    set_host_platform_for_testing(platform);
    Result<PinnedDockerEngine> none = choose_docker_engine(std::nullopt, {});
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), advice);
    // Transient, since starting Docker is enough to make a later attempt succeed.
    EXPECT_EQ(none.kind(), ErrorKind::transient);
  }
  // Lifts the override, which would otherwise carry over into tests that run later in this
  // process.
  set_host_platform_for_testing(std::nullopt);
  EXPECT_EQ(choose_docker_engine(std::nullopt, {engine(Kind::wsl_engine, "unix:///w.sock")})->path_style, "wsl-mnt");
}

// Compares the whole text, which fixes the member order, the indent of two spaces and the lack of
// a final line feed.
TEST(PinnedEngineFile, WrittenInFixedShape) {
  PinnedDockerEngine e{.docker_host = "unix:///Users/a/.docker/run/docker.sock",
                       .kind = Kind::desktop,
                       .context_name = "desktop-linux",
                       .reason = "fresh install: prefer Docker Desktop at unix:///Users/a/.docker/run/docker.sock",
                       .selected_at = 1735689600,
                       .path_style = "drive"};
  EXPECT_EQ(pinned_engine_json(e),
            "{\n"
            "  \"dockerHost\": \"unix:///Users/a/.docker/run/docker.sock\",\n"
            "  \"kind\": \"desktop\",\n"
            "  \"contextName\": \"desktop-linux\",\n"
            "  \"reason\": \"fresh install: prefer Docker Desktop at unix:///Users/a/.docker/run/docker.sock\",\n"
            "  \"selectedAt\": 1735689600,\n"
            "  \"pathStyle\": \"drive\"\n"
            "}");
  // Emptied optionals must disappear from the object rather than be written as null.
  e.context_name.reset();
  e.path_style.reset();
  e.kind = Kind::other;
  EXPECT_EQ(pinned_engine_json(e),
            "{\n"
            "  \"dockerHost\": \"unix:///Users/a/.docker/run/docker.sock\",\n"
            "  \"kind\": \"other\",\n"
            "  \"reason\": \"fresh install: prefer Docker Desktop at unix:///Users/a/.docker/run/docker.sock\",\n"
            "  \"selectedAt\": 1735689600\n"
            "}");
  // Round trip: members left out by the writer must come back as empty optionals for the values to
  // be equal.
  EXPECT_EQ(parse_pinned_engine(pinned_engine_json(e)), e);
}

// Each unreadable row breaks one rule, so a failure points at the check that was lost.
TEST(PinnedEngineFile, ReadsOnlyWellFormedRecords) {
  // The four required members without their braces, so that rows can append members, or add text
  // before and after the object.
  const std::string base = R"("dockerHost": "unix:///s.sock", "kind": "rootless", "reason": "r", "selectedAt": 5)";
  // The numbers each test a different edge of selectedAt. 1e3 is whole but parses as floating
  // point, and 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, so the parser
  // stores it as floating point too. Unknown members are allowed, but not twice. The byte \xff
  // never occurs in UTF-8 and fails before parsing. The array rows with 5 and 7 values show that
  // exactly 6 are needed.
  const struct {
    std::string text;
    bool readable;
  } cases[] = {
      {"{" + base + "}", true},
      {"{" + base + R"(, "contextName": "c", "pathStyle": "drive", "extra": [1, {"x": 2}]})", true},
      {"{" + base + R"(, "contextName": null, "pathStyle": null})", true},
      {"  \n{" + base + "}\n\t ", true},
      {R"(["unix:///s.sock", "system", null, "r", 5, null])", true},
      {R"(["unix:///s.sock", "system", "ctx", "r", 5, "drive"])", true},
      {"{" + base + R"(, "kind": "desktop"})", false},  // duplicate member
      {"{" + base + R"(, "extra": 1, "extra": 2})", false},
      {R"({"dockerHost": "h", "kind": "podman", "reason": "r", "selectedAt": 5})", false},
      {R"({"dockerHost": "h", "kind": "other", "selectedAt": 5})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": -5})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": 5.5})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": 1e3})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": 18446744073709551616})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": "5"})", false},
      {R"({"dockerHost": 7, "kind": "other", "reason": "r", "selectedAt": 5})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": null, "selectedAt": 5})", false},
      {R"({"dockerHost": "h", "kind": "other", "reason": "r", "selectedAt": 5, "contextName": 3})", false},
      {"{" + base + "} x", false},
      {"{" + base + "}{}", false},
      {"{" + base, false},
      {R"(["unix:///s.sock", "system", null, "r", 5])", false},
      {R"(["unix:///s.sock", "system", null, "r", 5, null, 1])", false},
      {"", false},
      {"null", false},
      {"\"text\"", false},
      {"{\"dockerHost\": \"\xff\", \"kind\": \"other\", \"reason\": \"r\", \"selectedAt\": 5}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pinned_engine(c.text).has_value(), c.readable) << c.text;
  // The table only asks whether a text is readable; this checks where each value lands. A
  // `rootless` record keeps "drive", which shows that the style is read from the file and not
  // derived from the kind.
  const auto full = parse_pinned_engine("{" + base + R"(, "contextName": "c", "pathStyle": "drive"})");
  EXPECT_EQ(full, (PinnedDockerEngine{.docker_host = "unix:///s.sock",
                                      .kind = Kind::rootless,
                                      .context_name = "c",
                                      .reason = "r",
                                      .selected_at = 5,
                                      .path_style = "drive"}));
}

// Neither case may throw or fail loudly; the caller just sees no pin.
TEST(PinnedEngineFile, MissingOrUnreadableFileIsNone) {
  test::Sandbox sb;
  const fs::path data = sb.data_dir();
  // A fresh sandbox has no pin yet.
  EXPECT_EQ(read_pinned_engine(data), std::nullopt);
  fs::create_directories(pinned_engine_path(data));  // a folder where the file belongs
  EXPECT_EQ(read_pinned_engine(data), std::nullopt);
}

// Covers the matching of host ports in text alone, without an engine.
TEST(HubPorts, HostPortMustBeFollowedByArrow) {
  const struct {
    const char* listing;
    std::vector<std::string> ports;
  } cases[] = {
      {"0.0.0.0:8080->80/tcp", {}},
      {":::80->80/tcp", {"80"}},
      {"0.0.0.0:443->443/tcp, :::443->443/tcp\n127.0.0.1:5002->5002/tcp", {"5002", "443"}},
      {"*:6543->5432/tcp", {"6543"}},
      {"10.0.0.5:80->80/tcp", {}},
      {"5432/tcp", {}},
      {"", {}},
      {"0.0.0.0:80->80/tcp\n0.0.0.0:6543->5432/tcp\n:::5002->1/tcp\n*:443->1/tcp", {"6543", "5002", "80", "443"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hub_ports_in_listing(c.listing), c.ports) << c.listing;
}

// Puts every source in place at once and checks the order, the first-wins rule for equal addresses
// and the commands spent on it.
TEST(EngineDiscovery, OrderAndDuplicates) {
  DockerSandbox t;
  // Asking the sandbox for an address is what puts that socket in place: the next test does not
  // ask and expects no socket candidates.
  const std::string desktop = t.desktop_socket();
  const std::string apple = t.socktainer_socket();
  const std::string system = t.system_socket();
  // The spaces around the name must be trimmed away. As the current context, colima comes second,
  // right after Desktop's socket.
  test::write_text(t.sb.home() / ".docker/config.json", R"({"currentContext": " colima "})");
  t.docker.add_context("desktop-linux", "unix:///elsewhere.sock");  // skipped: Desktop already carries it
  t.docker.add_context("colima", "unix:///colima.sock");            // listed again: no duplicate
  t.docker.add_context("same-as-desktop", desktop);                 // same address as candidate 1
  // The spaces around the address must not reach the candidate.
  t.docker.add_context("orbstack", "  unix:///orb.sock  ");
  t.docker.add_context("-H", "unix:///evil.sock");  // never handed to the client
  // Shares colima's address under another name, so it is dropped although its name is new.
  t.docker.add_context("podman", "unix:///colima.sock");

  // Six contexts shrink to two entries here, colima and orbstack; the other three come from
  // sockets. The system socket stands last and is looked for only in Linux builds.
  const std::vector<EngineCandidate> expected = {
      {"Docker Desktop", desktop, "desktop-linux", Kind::desktop},
      {"Docker context `colima`", "unix:///colima.sock", "colima", Kind::other},
      {"Docker context `orbstack`", "unix:///orb.sock", "orbstack", Kind::other},
      {"Apple container (socktainer, experimental)", apple, "socktainer", Kind::apple_container},
      {"system Docker Engine", system, "default", Kind::system},
  };
  EXPECT_EQ(discover_engine_candidates(), expected);
  // Skipped by name before any inspection, because the socket candidate already carries that
  // context.
  EXPECT_EQ(t.docker.count({"context", "inspect", "desktop-linux"}), 0u);
  // Found through the config file and again in the listing, but inspected only the first time.
  EXPECT_EQ(t.docker.count({"context", "inspect", "colima"}), 1u);
  EXPECT_EQ(t.docker.count({"context", "inspect", "-H"}), 0u);
  // Discovery must not aim the client at an engine, since none has been chosen yet.
  for (const auto& call : t.docker.calls()) EXPECT_EQ(call.docker_host, std::nullopt);
}

// A source that cannot be used must leave no candidate and must not stop the run.
TEST(EngineDiscovery, BadSourcesAreSkipped) {
  // Each row pairs a config file with an answer to `context inspect`, so one run covers both. The
  // last answer is well formed but comes with exit code 1: the exit code decides, not the text.
  const struct {
    const char* config;
    const char* inspect_output;  // for every context
    int inspect_exit;
  } cases[] = {
      {"{not json", "garbage", 0},
      {R"({"currentContext": "default"})", "[]", 0},
      {R"({"currentContext": 7})", "{}", 0},
      {R"({"currentContext": "  "})", R"([{"Endpoints": {"docker": {"Host": "   "}}}])", 0},
      {"[]", R"([{"Endpoints": {"docker": {"Host": 5}}}])", 0},
      {"", R"([{"Endpoints": ["docker"]}])", 0},
      {"", R"([{"Endpoints": {"docker": {"Host": "unix:///ok.sock"}}}])", 1},
  };
  for (const auto& c : cases) {
    // A new sandbox for each row keeps the canned answers apart.
    DockerSandbox t;
    test::write_text(t.sb.home() / ".docker/config.json", c.config);
    // Listed in every row, so the inspect answer is used even when the config file names no
    // context.
    t.docker.add_context("colima", "unix:///colima.sock");
    // Answers by prefix, so it applies whatever name is inspected and hides the good address
    // registered above.
    t.docker.answer_prefix({"context", "inspect"}, {{.stdout_text = c.inspect_output, .exit = c.inspect_exit}});
    EXPECT_EQ(discover_engine_candidates(), std::vector<EngineCandidate>{}) << c.config << " / " << c.inspect_output;
  }
  DockerSandbox t;
  // The listing prints a usable name but fails, so the name must be ignored even though inspecting
  // it would work.
  t.docker.answer({"context", "ls", "--format", "{{.Name}}"}, {{.stdout_text = "colima\n", .exit = 1}});
  t.docker.add_context("colima", "unix:///colima.sock");
  EXPECT_EQ(discover_engine_candidates(), std::vector<EngineCandidate>{});
}

// Each engine shows one way of having or not having the stack, so every identity lookup is seen to
// count on its own.
TEST(EngineProbe, ReachabilityIdentityAndPorts) {
  DockerSandbox t;
  const std::vector<EngineCandidate> candidates = {
      {"Docker context `a`", "unix:///a.sock", "a", Kind::other},  // stopped Hub container
      {"Docker context `b`", "unix:///b.sock", "b", Kind::other},  // down
      {"Docker context `c`", "unix:///c.sock", "c", Kind::other},  // only the legacy network
      {"Docker context `d`", "unix:///d.sock", "d", Kind::other},  // only the volume
      {"Docker context `e`", "unix:///e.sock", "e", Kind::other},  // other stacks only
      {"Docker context `f`", "unix:///f.sock", "f", Kind::other},  // identity commands fail
  };
  // The address of b is left out, so its `info` fails and only 5 of the 6 candidates remain.
  for (const char* h : {"unix:///a.sock", "unix:///c.sock", "unix:///d.sock", "unix:///e.sock", "unix:///f.sock"}) {
    t.docker.add_engine(h);
  }
  // A stopped container still marks the engine as the stack's home.
  t.docker.add_container("unix:///a.sock", "qz-os-hub", {{.status = "exited"}});
  t.docker.add_container("unix:///a.sock", "web", {{}}, ":::80->80/tcp, 0.0.0.0:8443->443/tcp");
  t.docker.add_network("unix:///c.sock", "qz-os-hub_network");
  t.docker.add_volume("unix:///d.sock", "qz_hub_pgdata");
  // The name starts like a stack container but goes on, so the anchored filter must not match. Its
  // 8080 is not port 80 either.
  t.docker.add_container("unix:///e.sock", "qz-hub-db-backup", {{}}, "0.0.0.0:8080->80/tcp");
  // 5002 is one of the Hub's ports, but the container has exited and the port listing asks for
  // running ones only.
  t.docker.add_container("unix:///e.sock", "old", {{.status = "exited"}}, "0.0.0.0:5002->5002/tcp");
  // The same trap for networks: a suffix after the stack's name.
  t.docker.add_network("unix:///e.sock", "qz-hub_network_old");
  // Prints an ID but exits with 1, so the output must not be taken as a match.
  t.docker.answer_prefix({"ps", "-aq"}, {{.stdout_text = "abc\n", .exit = 1}}, {.docker_host = "unix:///f.sock"});

  const std::vector<ProbedEngine> got = probe_engine(candidates);
  // Must stop the test on a mismatch, because the loop below indexes expected with the positions
  // of got.
  ASSERT_EQ(got.size(), 5u);
  const struct {
    const char* host;
    bool identity;
    std::vector<std::string> ports;
  } expected[] = {
      {"unix:///a.sock", true, {"80"}}, {"unix:///c.sock", true, {}},  {"unix:///d.sock", true, {}},
      {"unix:///e.sock", false, {}},    {"unix:///f.sock", false, {}},
  };
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].host, expected[i].host);
    EXPECT_EQ(got[i].hub_identity, expected[i].identity) << got[i].host;
    EXPECT_EQ(got[i].published_ports, expected[i].ports) << got[i].host;
  }
  // Identity stops at the first match: on a, the legacy Hub container is the
  // third name tried, so no network or volume is listed there.
  std::vector<std::vector<std::string>> on_a;
  // Keeps the calls aimed at one engine, in the order they were made.
  for (const auto& call : t.docker.calls()) {
    if (call.docker_host == "unix:///a.sock") on_a.push_back(call.argv);
  }
  const std::vector<std::vector<std::string>> expected_a = {
      {"info", "--format", "{{.ServerVersion}}"},
      {"ps", "-aq", "--filter", "name=^qz-hub-db$"},
      {"ps", "-aq", "--filter", "name=^qz-hub$"},
      {"ps", "-aq", "--filter", "name=^qz-os-hub$"},
      {"ps", "--format", "{{.Ports}}", "--filter", "status=running"},
  };
  // Comparing the whole sequence also fixes that `info` runs first and the port listing last.
  EXPECT_EQ(on_a, expected_a);
}

// Runs the complete chain and checks that the returned value, the pinned file and the cached
// selection tell the same story.
TEST(SelectDockerEngine, ChoosesPinsAndCaches) {
  // Names the scenarios; the switch below turns each into sandbox state.
  enum class Setup {
    desktop_only,
    socktainer_only,
    system_only,
    system_and_desktop,
    context_on_system_socket,
    colima_holds_stack,
    nothing_answers,
    unreachable_override
  };
  // The expected values are those of the pinned file, so the JSON names of the kinds appear here
  // instead of the enumerators.
  const struct {
    Setup setup;
    std::string kind;  // in the pinned file; empty: the choice fails
    const char* reason_start;
    bool path_style;
    const char* context = nullptr;  // contextName in the pinned file, when not Desktop's
  } cases[] = {
      {Setup::desktop_only, "desktop", "fresh install: prefer Docker Desktop at unix://", true},
      {Setup::socktainer_only, "apple-container", "fresh install: platform fallback Apple container", false},
      // A Linux machine's plain engine, found without DOCKER_HOST.
      {Setup::system_only, "system", "fresh install: platform fallback system Docker Engine", false, "default"},
      {Setup::system_and_desktop, "desktop", "fresh install: prefer Docker Desktop at unix://", true},
      // A context naming the same socket keeps its own name and kind.
      {Setup::context_on_system_socket, "other", "fresh install: platform fallback Docker context `plain`", false,
       "plain"},
      {Setup::colima_holds_stack, "other", "affinity: Hub stack already on Docker context `colima`", false},
      {Setup::nothing_answers, "", "", false},
      {Setup::unreachable_override, "other", "explicit override DOCKER_HOST/QZ_HUB_DOCKER_HOST=tcp://10.1.1.1:2375",
       false},
  };
  for (const auto& c : cases) {
    // New for each row. The row where nothing answers expects an empty selection right after a row
    // that succeeded, so it relies on the sandbox starting without one.
    DockerSandbox t;
    // Desktop's socket is there in every row. Where no engine is added behind it, Desktop becomes
    // a candidate that fails its probe and must drop out.
    const std::string desktop = t.desktop_socket();
    const fs::path pin = pinned_engine_path(t.sb.data_dir());
    // Success must replace this text, and failure must leave it exactly as it is.
    test::write_text(pin, "previous pin, not JSON");
    switch (c.setup) {
      case Setup::desktop_only:
        t.docker.add_engine(desktop);
        break;
      case Setup::socktainer_only:
        // Desktop does not answer here, so the experimental runtime is the only one left to
        // choose.
        t.docker.add_engine(t.socktainer_socket());
        break;
      case Setup::system_only:
        t.docker.add_engine(t.system_socket());
        break;
      case Setup::system_and_desktop:
        // Added before Desktop, which must win all the same.
        t.docker.add_engine(t.system_socket());
        t.docker.add_engine(desktop);
        break;
      case Setup::context_on_system_socket:
        t.docker.add_engine(t.system_socket());
        // Contexts are gathered before the standard socket, so the context claims the address
        // first and the `system` candidate is dropped as a duplicate.
        t.docker.add_context("plain", t.system_socket());
        break;
      case Setup::colima_holds_stack:
        // Desktop answers too, so only the container on colima can explain the choice of the other
        // engine.
        t.docker.add_engine(desktop);
        t.docker.add_context("colima", "unix:///colima.sock");
        t.docker.add_container("unix:///colima.sock", "qz-hub-db", {{}});
        break;
      case Setup::nothing_answers:
        // A context with an address but no engine behind it: discovered, then lost in probing.
        t.docker.add_context("colima", "unix:///colima.sock");
        break;
      case Setup::unreachable_override:
        // Nothing answers at this address, yet the override must be accepted and pinned.
        t.sb.set_env("QZ_HUB_DOCKER_HOST", "tcp://10.1.1.1:2375");
        break;
    }
    Result<PinnedDockerEngine> got = select_docker_engine(t.sb.data_dir());
    if (c.kind.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), NO_REACHABLE_ENGINE_LINUX);
      // A failure stores no selection, and the next check shows that it leaves the old pin alone.
      EXPECT_EQ(cached_engine_selection(), std::nullopt);
      EXPECT_EQ(test::read_text(pin), "previous pin, not JSON");
      // The checks below read the result, which this row does not have.
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    // Only the start is compared, because the rest can hold socket addresses that belong to the
    // sandbox.
    EXPECT_TRUE(got->reason.starts_with(c.reason_start)) << got->reason;
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Time passes between the stamp and this reading, so a minute either way is allowed instead of
    // equality.
    EXPECT_NEAR(static_cast<double>(got->selected_at), static_cast<double>(now), 60.0);
    const nlohmann::json file = nlohmann::json::parse(test::read_text(pin));
    EXPECT_EQ(file["kind"], c.kind);
    // A style of none must leave the member out, not write null.
    EXPECT_EQ(file.contains("pathStyle"), c.path_style);
    // Only the Desktop rows set this flag, so the style and the context name can be fixed values.
    if (c.path_style) {
      EXPECT_EQ(file["pathStyle"], "drive");
      EXPECT_EQ(file["contextName"], "desktop-linux");
    }
    if (c.context) {
      EXPECT_EQ(file["contextName"], c.context);
    }
    // Equality covers every field, selected_at included, so this also proves that the file was
    // written after the time was stamped.
    EXPECT_EQ(read_pinned_engine(t.sb.data_dir()), *got);
    EXPECT_EQ(cached_engine_selection(), *got);
  }
}

// The pin must follow the umask as a plainly created file does, with no tighter or wider mode of
// its own.
TEST(SelectDockerEngine, PinGetsTheModeOfAnyNewFile) {
  // The masks 022, 077 and 002 should give the modes 0644, 0600 and 0664.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
    SCOPED_TRACE(mask);
    DockerSandbox t;
    t.docker.add_engine(t.desktop_socket());
    // The umask belongs to the whole process. It is set after the sandbox is ready and restored
    // before the first assertion, since a failing ASSERT returns from the test and would leave it
    // changed.
    const mode_t saved = ::umask(mask);
    const Result<PinnedDockerEngine> got = select_docker_engine(t.sb.data_dir());
    ::umask(saved);
    ASSERT_TRUE(got.ok()) << got.error();
    // New files start from 0666 and lose the bits in the mask: 0666 without 022 is 0644.
    EXPECT_EQ(test::mode_of(pinned_engine_path(t.sb.data_dir())), 0666u & ~mask);
  }
}

}  // namespace
}  // namespace qz
