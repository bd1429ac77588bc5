// Launch-time preparation against real tools: the real Compose parser reads
// the generated stack, a YAML parser reads the router's files, and the
// permission probe and repair run real containers on the tests' own engine
// (QZ_TEST_DOCKER_HOST, scripts/docker-engine.sh), never the machine's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/docker/docker_versions.h"
#include "core/hub_manager/initialize.h"
#include "core/hub_manager/permissions.h"
#include "core/hub_manager/traefik_files.h"
#include "core/platform/paths.h"
#include "core/util/process.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/real_tools.h"

namespace qz {
namespace {

using nlohmann::json;
using test::DockerSandbox;
using test::read_text;
using test::write_text;

// The parameter is variadic because the preprocessor does not treat braces as grouping:
// {"compose", "version"} arrives split at its comma, and __VA_ARGS__ joins it back into one braced
// list for tool_answers.
#define REQUIRE_TOOL(program, ...) \
  QZ_REQUIRE_REAL(test::tool_answers(program, __VA_ARGS__), std::string(program) + " is not available")

// Has the real client resolve the generated compose file together with the generated environment
// file and print the result as JSON. `config` only parses and interpolates, so no engine needs to
// run. Parsing is told not to throw: output that is not JSON gives a discarded value, and a client
// that could not be started gives null.
json compose_config(const InitializedHub& hub, const std::string& profiles) {
  ProcessOptions options;
  options.env = {{"COMPOSE_PROFILES", profiles}, {"DOCKER_HOST", std::nullopt}};
  auto run = run_process("/usr/bin/docker",
                         {"compose", "--env-file", hub.env_file.string(), "--project-name", "qz-hub", "-f",
                          hub.compose_file.string(), "config", "--format", "json"},
                         options);
  EXPECT_TRUE(run.ok() && run->success()) << (run.ok() ? run->stderr_text() : run.error());
  return run.ok() ? json::parse(run->stdout_bytes, nullptr, false) : json();
}

// Checks the files a launch writes with the parser that will later consume them. The fake engine
// is marked down before the launch, so the preparation has to succeed without containers. An empty
// profile list must give the four base services; naming both profiles must add cloudflared and
// hub-tailscale and nothing else.
TEST(InitializeReal, GeneratedStackIsAValidComposeProject) {
  REQUIRE_TOOL("/usr/bin/docker", {"compose", "version"});
  DockerSandbox t;
  t.sb.set_env("QZ_HUB_DOCKER_HOST", "unix:///fake/docker.sock");
  t.docker.add_engine("unix:///fake/docker.sock");
  t.docker.set_engine("unix:///fake/docker.sock", {{"down", true}});
  auto hub = initialize_hub(t.sb.root());
  ASSERT_TRUE(hub.ok()) << hub.error();
  const struct {
    std::string profiles;
    std::vector<std::string> services;
  } cases[] = {
      {"", {"qz-hub", "qz-hub-db", "qz-hub-queue", "traefik"}},
      {"cloudflare,private-vpn", {"cloudflared", "hub-tailscale", "qz-hub", "qz-hub-db", "qz-hub-queue", "traefik"}},
  };
  for (const auto& c : cases) {
    // Not const: a missing member reads as null instead of asserting.
    json config = compose_config(*hub, c.profiles);
    // Stops here for a null or discarded result, so the lookups below work on a real object.
    ASSERT_TRUE(config.is_object()) << c.profiles;
    std::vector<std::string> names;
    // A json object iterates in key order, not in file order, so the expected lists above have to
    // be alphabetical for this comparison to hold.
    for (const auto& [name, service] : config["services"].items()) names.push_back(name);
    EXPECT_EQ(names, c.services) << c.profiles;
    json& api = config["services"]["qz-hub"];
    EXPECT_EQ(api["image"], default_hub_image());
    EXPECT_EQ(api["environment"]["ROOT_FOLDER_HOST"], hub->data_dir.string());
    EXPECT_EQ(config["services"]["qz-hub-db"]["image"], "postgres:14");
    EXPECT_FALSE(config["services"]["traefik"].contains("healthcheck")) << "the router has no health check";
    EXPECT_TRUE(api.contains("healthcheck"));
    // The key inside the file and the name on the engine differ. Without an explicit name Compose
    // would prefix the key with the project name, giving qz-hub_qz_hub_edge.
    EXPECT_EQ(config["networks"]["qz_hub_edge"]["name"], "qz-hub_edge");
  }
}

// Converts a YAML file by way of Python's yaml module, so that the router's files are judged by an
// independent parser. The path travels as an argument and not inside the script text, so its
// characters need no quoting. A file that is not valid YAML makes Python exit with an error, which
// the expectation reports together with its stderr.
json yaml_as_json(const fs::path& file) {
  auto run = run_process("python3", {"-c",
                                     "import json, sys, yaml\n"
                                     "print(json.dumps(yaml.safe_load(open(sys.argv[1]))))",
                                     file.string()});
  EXPECT_TRUE(run.ok() && run->success()) << (run.ok() ? run->stderr_text() : run.error());
  return run.ok() ? json::parse(run->stdout_bytes, nullptr, false) : json();
}

// Writes the router's files directly, without a whole launch, and then looks up single settings by
// key. The address set in ACME_EMAIL must reappear in the certificate resolver.
TEST(InitializeReal, RouterFilesAreYamlWithTheirKeys) {
  REQUIRE_TOOL("python3", {"-c", "import yaml"});
  test::Sandbox sb;
  sb.set_env("ACME_EMAIL", "ops@corp.test");
  const fs::path data = sb.root() / "data";
  ASSERT_TRUE(write_traefik_runtime(data).ok());
  json st = yaml_as_json(data / "state/traefik/config/traefik.yml");
  // Compares the whole object, so an additional key under api fails as well as a changed value.
  EXPECT_EQ(st["api"], json({{"dashboard", true}, {"insecure", false}}));
  EXPECT_EQ(st["providers"]["docker"]["exposedByDefault"], false);
  EXPECT_EQ(st["entryPoints"]["web"]["address"], ":80");
  EXPECT_EQ(st["entryPoints"]["websecure"]["http"]["tls"]["certResolver"], "myresolver");
  // A json list of plain strings becomes an array, while a list made of string-keyed pairs, as in
  // the api check, becomes an object.
  EXPECT_EQ(st["entryPoints"]["web"]["forwardedHeaders"]["trustedIPs"], json({"10.128.0.3/32", "10.128.0.4/32"}));
  EXPECT_EQ(st["entryPoints"]["websecure"]["transport"]["respondingTimeouts"]["idleTimeout"], "300s");
  EXPECT_EQ(st["certificatesResolvers"]["myresolver"]["acme"]["email"], "ops@corp.test");
  EXPECT_EQ(st["log"], json({{"level", "INFO"}, {"format", "json"}}));

  json dyn = yaml_as_json(data / "state/traefik/dynamic/dynamic.yml");
  EXPECT_EQ(dyn["tls"]["options"]["default"]["minVersion"], "VersionTLS12");
  EXPECT_EQ(dyn["http"]["middlewares"]["qz-hub"]["forwardAuth"]["address"], "http://qz-hub:5002/api/auth/traefik");
  // Only the number of headers is checked, so adding or removing one in the generated file means
  // changing the 10 here, and likewise the 7 further down.
  EXPECT_EQ(dyn["http"]["middlewares"]["qz-hub"]["forwardAuth"]["authResponseHeaders"].size(), 10u);
  EXPECT_FALSE(dyn["http"]["middlewares"]["qz-hub"]["forwardAuth"].contains("maxResponseBodySize"));
  EXPECT_EQ(dyn["http"]["middlewares"]["qz-hub-edge-headers"]["headers"]["customRequestHeaders"].size(), 7u);
  EXPECT_EQ(dyn["http"]["middlewares"]["qz-hub-app-starting"]["errors"]["statusRewrites"],
            json({{"502", 503}, {"504", 503}}));
  EXPECT_EQ(dyn["http"]["services"]["qz-hub-app-starting"]["loadBalancer"]["servers"][0]["url"], "http://qz-hub:5002");
}

// The probe and repair containers on the tests' engine, with the local
// "alpine:3.20" image the test script builds.
TEST(InitializeReal, ProbeAndRepairRunAgainstABindMountedFolder) {
  // Both the engine and the image are required first, as the probes and the repair below start
  // real containers.
  QZ_REQUIRE_REAL(test::real_engine_answers(), test::NO_TEST_ENGINE);
  QZ_REQUIRE_REAL(test::real_docker_succeeds({"image", "inspect", "alpine:3.20"}),
                  "alpine:3.20 is missing on the tests' engine (scripts/test-images.sh)");
  test::Sandbox sb;
  sb.set_env("PATH", "/usr/bin:/bin");  // the real client
  sb.set_env("QZ_HUB_DOCKER_HOST", test::test_engine_host());
  const fs::path state = sb.root() / "state";
  write_text(state / "settings.json", "{}");
  write_text(state / "update-listener.token", "t\n");
  ASSERT_EQ(::chmod((state / "settings.json").c_str(), 0600), 0);
  // The folder itself can be entered by other users, so the refusal expected for user 4242 comes
  // from the 0600 of the file.
  ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
  // Root may write; another user may not write a root-owned 0600 file.
  EXPECT_TRUE(probe_data_dir_writable(state / "settings.json", 0, 0));
  EXPECT_FALSE(probe_data_dir_writable(state / "settings.json", 4242, 4242));
  // A file that does not exist yet counts as writable for root.
  EXPECT_TRUE(probe_data_dir_writable(state / "missing.json", 0, 0));

  // The repair hands everything but the listener token to the Hub's user.
  auto repair = test::run_real_docker({"run", "--rm", "--user", "0:0", "-v", state.string() + ":/mnt:rw", "alpine:3.20",
                                       "sh", "-c", permission_repair_script(4242, 4242)});
  ASSERT_TRUE(repair.ok() && repair->success()) << (repair.ok() ? repair->stderr_text() : repair.error());
  struct stat st;
  ASSERT_EQ(::stat((state / "settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  ASSERT_EQ(::stat((state / "update-listener.token").c_str(), &st), 0);
  // The token was created by the user running the test and must still belong to that user after
  // the repair.
  EXPECT_EQ(st.st_uid, ::getuid());
  // The same probe failed before the repair. Now 4242 owns the file, and 0600 lets its owner
  // write.
  EXPECT_TRUE(probe_data_dir_writable(state / "settings.json", 4242, 4242));
}

}  // namespace
}  // namespace qz
