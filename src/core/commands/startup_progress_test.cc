#include "core/commands/startup_progress.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/hub_manager/markers.h"
#include "core/hub_manager/start_state.h"
#include "core/platform/paths.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_docker/docker_sandbox.h"
#include "tests/support/http_server.h"

namespace qz {
namespace {

// The parse result is dereferenced unchecked, so each text passed here must be valid RFC 3339.
UtcTime at(const char* text) { return *parse_rfc3339(text); }

// Every age in the rules table is measured back from this fixed instant, which keeps the expected
// seconds the same on each run.
const UtcTime kNow = at("2026-05-01T12:00:00Z");
// One minute before kNow. It is the boundary that decides whether an ended container belongs to
// the running start or to an earlier one.
const UtcTime kStartBegan = at("2026-05-01T11:59:00Z");

// The default health "none" is treated like "healthy" by the rules: such a container is ready as
// soon as it runs.
ContainerState running(std::string health = "none") {
  ContainerState c;
  c.status = "running";
  c.health = std::move(health);
  return c;
}

// A missing finish time is a case of its own: during a start the container cannot be placed after
// the start's beginning and stays pending. A non-empty error text makes the container failed even
// with code 0, and is shown instead of the code.
ContainerState ended(std::string status, std::int64_t code, std::optional<UtcTime> finished, std::string error = "") {
  ContainerState c;
  c.status = std::move(status);
  c.exit_code = code;
  c.finished_at = finished;
  c.error = std::move(error);
  return c;
}

ContainerState with_status(std::string status) {
  ContainerState c;
  c.status = std::move(status);
  return c;
}

const std::vector<std::string> kStackImageNames = {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"};

// The base for most rows: engine up, all four images present, no container and no start. A row's
// setup then changes only what it is about.
ProgressFacts reachable() {
  ProgressFacts f;
  f.docker_access = {DockerAccessState::available, std::nullopt};
  f.now = kNow;
  f.hub_image = "hub:1";
  f.present_images = {"hub:1", "postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"};
  return f;
}

// Has no present images, so the count is 0 of 4: the total still comes from the images the stack
// needs, not from what the engine lists.
ProgressFacts unreachable() {
  ProgressFacts f;
  f.docker_access = {DockerAccessState::daemon_unavailable, "Cannot connect"};
  f.now = kNow;
  f.hub_image = "hub:1";
  return f;
}

// One line: each service's state (with its detail and start time when
// present), the percentages and what happens to the image pull phase.
std::string describe(const ProgressDecision& d) {
  std::string out;
  for (const ServiceProgress& s : d.progress.services) {
    out += fmt::format("{}={}", s.container, service_state_name(s.state));
    // Detail and seconds are added only when set, so a row that expects neither also proves their
    // absence. An age of zero is still set and prints as [0s].
    if (s.detail) out += fmt::format("({})", *s.detail);
    if (s.starting_secs) out += fmt::format("[{}s]", *s.starting_secs);
    out += " ";
  }
  out += fmt::format("| pct={} images={}/{}={}% ready={}", d.progress.progress_pct, d.progress.image_pulled,
                     d.progress.image_total, d.progress.image_pull_pct, d.progress.all_ready);
  // The decision does not touch the phase itself but only asks for it to be raised or cleared.
  // Neither mark means that the phase stays as it is.
  if (d.set_image_pull_phase) out += " +pull";
  if (d.clear_image_pull_phase) out += " -pull";
  return out;
}

// The percentage averages the four required services: ready counts 100, starting 60, pending 15,
// and stopped, failed or not_started 0, with the fraction cut off. The optional services at the
// end of the line never move it. While images are being pulled, that average is blended half and
// half with the image percentage, and there a half rounds up.
TEST(StartupProgressRules, ServiceStatesPercentagesImagesAndBlending) {
  const std::string none = "hub-tailscale=";
  const struct {
    std::string why;
    std::function<void(ProgressFacts&)> setup;
    ProgressFacts base;
    std::string expected;
  } rows[] = {
      {"Docker unreachable, nothing recorded", [](ProgressFacts&) {}, unreachable(),
       "qz-hub-db=pending qz-hub-queue=pending qz-hub=pending traefik=pending cloudflared=unavailable "
       "host-ollama=unavailable | pct=15 images=0/4=0% ready=false"},
      {"Docker unreachable, user stopped", [](ProgressFacts& f) { f.user_stopped = true; }, unreachable(),
       "qz-hub-db=stopped qz-hub-queue=stopped qz-hub=stopped traefik=stopped cloudflared=unavailable "
       "host-ollama=unavailable | pct=0 images=0/4=0% ready=false"},
      {"a recorded start failure and no start: missing and created are not started",
       [](ProgressFacts& f) {
         // With a recorded error and no start running, nothing is on its way, so a missing
         // container and one merely created both read not_started and count 0. Without the error
         // the missing ones would be pending and count 15.
         f.start_error = "boom";
         f.containers = {{"qz-hub-db", with_status("created")}};
       },
       reachable(),
       "qz-hub-db=not_started qz-hub-queue=not_started qz-hub=not_started traefik=not_started "
       "cloudflared=unavailable host-ollama=unavailable | pct=0 images=4/4=100% ready=false"},
      {"during a start: ended before it pending, at or after it failed even with code 0",
       [](ProgressFacts& f) {
         // The database ended one nanosecond before the start began, so it is a leftover and still
         // pending; the queue ended exactly at the beginning and counts as failed, because a
         // service has no reason to exit during a start. The average is (15 + 0 + 0 + 15) / 4 =
         // 7.5, cut to 7.
         f.start_in_progress = true;
         f.start_began = kStartBegan;
         f.containers = {{"qz-hub-db", ended("exited", 0, at("2026-05-01T11:58:59.999999999Z"))},
                         {"qz-hub-queue", ended("exited", 0, kStartBegan)},
                         {"qz-hub", ended("dead", 1, at("2026-05-01T11:59:30Z"), "OOM killed")},
                         {"traefik", ended("exited", 0, std::nullopt)}};
       },
       reachable(),
       "qz-hub-db=pending qz-hub-queue=failed(Exited with code 0) qz-hub=failed(OOM killed) traefik=pending "
       "cloudflared=unavailable host-ollama=unavailable | pct=7 images=4/4=100% ready=false"},
      {"no start: exit 0 stopped, 137 and an error failed, -1 signed",
       [](ProgressFacts& f) {
         // Outside a start the finish time does not matter and the exit code decides: 0 is
         // stopped, anything else failed. The Hub row has code 0 with an error text, and the error
         // wins. The code is printed signed, so -1 must not come out as a large positive number.
         f.containers = {{"qz-hub-db", ended("exited", 0, kStartBegan)},
                         {"qz-hub-queue", ended("exited", 137, kStartBegan)},
                         {"qz-hub", ended("exited", 0, kStartBegan, "port is taken")},
                         {"traefik", ended("dead", -1, kStartBegan)}};
       },
       reachable(),
       "qz-hub-db=stopped qz-hub-queue=failed(Exited with code 137) qz-hub=failed(port is taken) "
       "traefik=failed(Exited with code -1) cloudflared=unavailable host-ollama=unavailable | pct=0 "
       "images=4/4=100% ready=false"},
      {"health: none and healthy ready, starting and unhealthy starting; restarting starting; odd status pending",
       [](ProgressFacts& f) {
         // An unhealthy container is still counted as starting, not failed. The average is (100 +
         // 60 + 60 + 15) / 4 = 58.75, cut to 58; the ready cloudflared is optional and adds
         // nothing.
         f.containers = {{"qz-hub-db", running("none")},
                         {"qz-hub-queue", running("unhealthy")},
                         {"qz-hub", with_status("restarting")},
                         {"traefik", with_status("paused")},
                         {"cloudflared", running("healthy")}};
       },
       reachable(),
       "qz-hub-db=ready qz-hub-queue=starting qz-hub=starting traefik=pending cloudflared=ready "
       "host-ollama=unavailable | pct=58 images=4/4=100% ready=false"},
      {"a configuration change during a start: healthy counts as starting",
       [](ProgressFacts& f) {
         // Healthy containers are held at starting while the change is applied, so the page does
         // not report all ready too early. A start alone brings no blending: with every image
         // present and the phase not raised, the value stays 60 instead of 80.
         f.start_in_progress = true;
         f.config_change_applying = true;
         f.containers = {{"qz-hub-db", running("healthy")},
                         {"qz-hub-queue", running("healthy")},
                         {"qz-hub", running("healthy")},
                         {"traefik", running("healthy")}};
       },
       reachable(),
       "qz-hub-db=starting qz-hub-queue=starting qz-hub=starting traefik=starting cloudflared=unavailable "
       "host-ollama=unavailable | pct=60 images=4/4=100% ready=false"},
      {"legacy backend name, start times, Ollama up",
       [](ProgressFacts& f) {
         // Ollama's state comes from this flag and not from a container, so host-ollama never
         // appears in the container map.
         f.ollama_ready = true;
         ContainerState db = running("starting");
         db.started_at = at("2026-05-01T11:59:17.3Z");  // 42.7 s ago
         ContainerState queue = running("starting");
         queue.started_at = at("2026-05-01T12:00:01Z");  // later than now
         // A container under the name qz-os-hub fills the qz-hub line, and the record shows the
         // current name. The queue's start lies after now, so no seconds are given rather than a
         // negative age.
         f.containers = {{"qz-hub-db", db}, {"qz-hub-queue", queue}, {"qz-os-hub", running("healthy")}};
       },
       reachable(),
       "qz-hub-db=starting[42s] qz-hub-queue=starting qz-hub=ready traefik=pending cloudflared=unavailable "
       "host-ollama=ready | pct=58 images=4/4=100% ready=false"},
      {"start times centuries away: whole seconds, never an overflow",
       [](ProgressFacts& f) {
         // Only the start time differs between these four containers, and each is running with
         // health "starting", the state for which an age is shown.
         const auto starting_since = [](const char* started) {
           ContainerState c = running("starting");
           c.started_at = at(started);
           return c;
         };
         // A signed 64-bit count of nanoseconds ends near 9223372036 s, about 292 years. The 1733
         // start is 9246182400.5 s ago, just past that limit, and year 1 is far past it, so the
         // difference must not be taken in such a count. The year 9999 lies ahead and gives no
         // age; 0.999999999 s is cut to 0.
         f.containers = {{"qz-hub-db", starting_since("0001-01-01T00:00:00Z")},  // the engine's zero time
                         {"qz-hub-queue", starting_since("1733-05-01T11:59:59.5Z")},
                         {"qz-hub", starting_since("9999-12-31T23:59:59.999999999Z")},
                         {"traefik", starting_since("2026-05-01T11:59:59.000000001Z")}};
       },
       reachable(),
       "qz-hub-db=starting[63913233600s] qz-hub-queue=starting[9246182400s] qz-hub=starting "
       "traefik=starting[0s] cloudflared=unavailable host-ollama=unavailable | pct=60 images=4/4=100% ready=false"},
      {"three of four images", [](ProgressFacts& f) { f.present_images.erase("traefik:v3.6.12"); }, reachable(),
       "qz-hub-db=pending qz-hub-queue=pending qz-hub=pending traefik=pending cloudflared=unavailable "
       "host-ollama=unavailable | pct=15 images=3/4=75% ready=false"},
      {"private VPN: four of five images, its line first among the optional ones",
       [](ProgressFacts& f) { f.private_vpn = true; }, reachable(),
       "qz-hub-db=pending qz-hub-queue=pending qz-hub=pending traefik=pending hub-tailscale=unavailable "
       "cloudflared=unavailable host-ollama=unavailable | pct=15 images=4/5=80% ready=false"},
      {"an empty Hub image never counts", [](ProgressFacts& f) { f.hub_image = ""; }, reachable(),
       "qz-hub-db=pending qz-hub-queue=pending qz-hub=pending traefik=pending cloudflared=unavailable "
       "host-ollama=unavailable | pct=15 images=3/4=75% ready=false"},
      {"a start with two of four images blends and raises the pull phase",
       [](ProgressFacts& f) {
         // A start with an image missing is what raises the phase, and blending applies at once in
         // the same decision: (15 + 50) / 2 = 32.5, rounded to 33.
         f.start_in_progress = true;
         f.present_images = {"hub:1", "postgres:14"};
       },
       reachable(),
       "qz-hub-db=pending qz-hub-queue=pending qz-hub=pending traefik=pending cloudflared=unavailable "
       "host-ollama=unavailable | pct=33 images=2/4=50% ready=false +pull"},
      {"the phase holds on with every image present: average 60 gives 80",
       [](ProgressFacts& f) {
         // All images are there, so this decision would not raise the phase, but one already
         // raised keeps blending: (60 + 100) / 2 = 80. Dropping it as soon as the last image
         // arrived would make the bar fall back from 80 to 60.
         f.start_in_progress = true;
         f.image_pull_phase = true;
         f.containers = {{"qz-hub-db", running("starting")},
                         {"qz-hub-queue", running("starting")},
                         {"qz-hub", running("starting")},
                         {"traefik", running("starting")}};
       },
       reachable(),
       "qz-hub-db=starting qz-hub-queue=starting qz-hub=starting traefik=starting cloudflared=unavailable "
       "host-ollama=unavailable | pct=80 images=4/4=100% ready=false"},
      {"all ready during the phase: blended once more, then cleared",
       [](ProgressFacts& f) {
         // No start is in progress here; the phase alone causes the blend, (100 + 75) / 2 = 87.5,
         // rounded to 88. The clearing takes effect for the next record, which then shows the
         // plain 100.
         f.image_pull_phase = true;
         f.present_images = {"hub:1", "postgres:14", "rabbitmq:4-alpine"};
         f.containers = {
             {"qz-hub-db", running()}, {"qz-hub-queue", running()}, {"qz-hub", running()}, {"traefik", running()}};
       },
       reachable(),
       "qz-hub-db=ready qz-hub-queue=ready qz-hub=ready traefik=ready cloudflared=unavailable "
       "host-ollama=unavailable | pct=88 images=3/4=75% ready=true -pull"},
      {"after the phase, no start: no blending",
       [](ProgressFacts& f) {
         // One image of four does not hold the value down, since neither a start nor the phase
         // asks for a blend. The clearing is asked for whenever all services are ready, even with
         // the phase already down.
         f.present_images = {"hub:1"};
         f.containers = {
             {"qz-hub-db", running()}, {"qz-hub-queue", running()}, {"qz-hub", running()}, {"traefik", running()}};
       },
       reachable(),
       "qz-hub-db=ready qz-hub-queue=ready qz-hub=ready traefik=ready cloudflared=unavailable "
       "host-ollama=unavailable | pct=100 images=1/4=25% ready=true -pull"},
  };
  for (const auto& row : rows) {
    // The row is const and its base is only a starting point, so the setup works on a copy.
    ProgressFacts facts = row.base;
    row.setup(facts);
    // Comparing the whole line at once shows every state and number of a failing row together,
    // with the row's reason after it.
    EXPECT_EQ(describe(decide_startup_progress(facts)), row.expected) << row.why;
  }
}

// The page's format is compared as text, not as parsed JSON, so that key order and spacing count
// too. A plain nlohmann::json would sort its keys by name and put "container" before "label"; the
// order expected here needs a type that keeps the order of insertion.
TEST(StartupProgressRecord, WritesEveryMemberInOrderCompactly) {
  StartupProgress p;
  p.services.push_back({"Database", "qz-hub-db", ServiceState::not_started, false, "a \"b\"\\\nc\x01", 12});
  // Leaves out the detail and the seconds. Both keys must still be written, with null, so the page
  // finds the same keys in every service.
  p.services.push_back({"Ollama", "host-ollama", ServiceState::unavailable, true});
  p.progress_pct = 100;
  p.image_total = 4;
  p.start_in_progress = true;
  // A time in milliseconds is too large for 32 bits and must come out as a plain integer. When
  // unset, it is written as null, as the second record below shows.
  p.user_stopped_at_ms = 1'778'000'000'123ULL;
  p.docker_access = {DockerAccessState::available, std::nullopt};
  // The engine's name is written with a hyphen, "wsl-engine", while service states use
  // underscores, as in "not_started".
  p.docker_engine = DockerEngineKind::wsl_engine;
  EXPECT_EQ(
      startup_progress_json(p).dump(),
      R"({"services":[{"label":"Database","container":"qz-hub-db","state":"not_started","optional":false,)"
      R"("detail":"a \"b\"\\\nc\u0001","starting_secs":12},{"label":"Ollama","container":"host-ollama",)"
      R"("state":"unavailable","optional":true,"detail":null,"starting_secs":null}],"progress_pct":100,)"
      R"("image_pulled":0,"image_total":4,"image_pull_pct":0,"all_ready":false,"start_in_progress":true,)"
      R"("user_stopped":false,"user_stopped_at_ms":1778000000123,"start_error":null,"start_failed_at_ms":null,)"
      R"("docker_access":{"state":"available","detail":null},"hub_api_live":false,"docker_engine":"wsl-engine"})");
  // The first 30 characters end just after the colon of "progress_pct". They show that a record
  // without services writes an empty array, not null.
  EXPECT_EQ(startup_progress_json(StartupProgress{}).dump().substr(0, 30), R"({"services":[],"progress_pct":)");

  // The record as the start page reads it, with its lines cut to two.
  StartupProgress shown;
  // Has seconds but no detail, so the two optional values are seen to be written independently of
  // each other.
  shown.services.push_back({"Database", "qz-hub-db", ServiceState::starting, false, std::nullopt, 12});
  shown.services.push_back({"Ollama", "host-ollama", ServiceState::unavailable, true});
  shown.progress_pct = 60;
  shown.image_pulled = 4;
  shown.image_total = 4;
  shown.image_pull_pct = 100;
  shown.start_in_progress = true;
  shown.docker_access = {DockerAccessState::available, std::nullopt};
  shown.docker_engine = DockerEngineKind::desktop;
  EXPECT_EQ(
      startup_progress_json(shown).dump(),
      R"({"services":[{"label":"Database","container":"qz-hub-db","state":"starting","optional":false,"detail":null,"starting_secs":12},{"label":"Ollama","container":"host-ollama","state":"unavailable","optional":true,"detail":null,"starting_secs":null}],"progress_pct":60,"image_pulled":4,"image_total":4,"image_pull_pct":100,"all_ready":false,"start_in_progress":true,"user_stopped":false,"user_stopped_at_ms":null,"start_error":null,"start_failed_at_ms":null,"docker_access":{"state":"available","detail":null},"hub_api_live":false,"docker_engine":"desktop"})");
}

// Follows one poll from the engine's answers to the finished record, then moves the clock to see
// which answers are kept between polls.
TEST(StartupProgressPoll, OneInspectAndOneImageListingAgainstTheEngine) {
  test::DockerSandbox ds;
  // Ages of kept answers are measured on this clock, so the test moves past them with ds.advance
  // instead of sleeping.
  ds.use_fake_clock();
  const std::string host = ds.system_socket();
  ds.sb.set_env("DOCKER_HOST", host);
  ds.docker.add_engine(host);
  ds.docker.add_container(host, "qz-hub-db", {{.status = "running", .health = "healthy"}});
  // The Hub runs under its other container name here, and the record must still show it as qz-hub
  // in the third place.
  ds.docker.add_container(host, "qz-os-hub", {{.status = "running", .health = "starting"}});
  ds.docker.set_engine(host, {{"images", {"postgres:14", "rabbitmq:4-alpine", "<none>:<none>", "traefik:<none>", ""}}});
  test::write_text(default_env_path(), "QZ_HUB_IMAGE=hub:9\nTAILSCALE_AUTHKEY=\n");
  test::HttpServer ollama;
  // Sends the probe to the local server, so the result does not depend on an Ollama running on the
  // machine.
  set_ollama_probe_port_for_testing(static_cast<std::uint16_t>(ollama.port()));
  // Needed for the phase check below: missing images alone do not raise it, only a start with
  // images missing.
  START_IN_PROGRESS.store(true);

  const StartupProgress p = compute_startup_progress();
  EXPECT_EQ(ds.docker.count({"inspect"}), 1u);
  EXPECT_EQ(ds.docker.count({"image", "ls"}), 1u);
  EXPECT_EQ(fmt::format("{}/{}", p.image_pulled, p.image_total), "2/4");
  // An assertion that ends the test, because the lines below index up to the sixth service.
  ASSERT_EQ(p.services.size(), 6u);
  EXPECT_EQ(service_state_name(p.services[0].state), "ready");
  EXPECT_EQ(fmt::format("{} {}", p.services[2].container, service_state_name(p.services[2].state)), "qz-hub starting");
  EXPECT_EQ(service_state_name(p.services[5].state), "ready") << "Ollama answered on its port";
  // Shows that the poll carries out the decision's request on the process-wide flag, which the
  // next poll reads back as a fact.
  EXPECT_TRUE(IMAGE_PULL_PHASE.load()) << "a start with images missing";
  EXPECT_EQ(ollama.requests().size(), 1u);
  EXPECT_EQ(ollama.requests()[0].path, "/api/tags");

  // Ollama's outcome is reused while at most 9 whole seconds old.
  ds.advance(Millis{5000});
  (void)compute_startup_progress();
  EXPECT_EQ(ollama.requests().size(), 1u);
  ds.advance(Millis{5000});
  (void)compute_startup_progress();
  EXPECT_EQ(ollama.requests().size(), 2u);
  // One inspect and one listing for each of the three records: unlike Ollama's outcome, container
  // states and images are read anew every time.
  EXPECT_EQ(ds.docker.count({"inspect"}), 3u);
  EXPECT_EQ(ds.docker.count({"image", "ls"}), 3u);
}

// The start page asks for a record every 2 s for as long as it is shown.
// In a view where nothing changes, each record costs the engine what the
// record reads and no more: `docker info` once per 5 s (its kept answer
// serves the polls between), one container read for all the stack's names
// with one request per name, and one image listing while the engine is
// reachable.
TEST(StartupProgressPoll, ASettledViewAsksTheEngineOnlyWhatEachRecordReads) {
  // Six polls give six inspects and six listings in each view with a live engine, whether or not
  // the stack exists. With the engine down both stay at zero, because the failed access check
  // already decides the record.
  const struct {
    const char* view;
    bool stack;         // the stack's containers exist, stopped
    bool user_stopped;  // the user stopped the Hub
    bool down;          // the engine does not answer
    std::size_t inspects, image_listings;
  } cases[] = {
      {"stopped by the user, the stack in place", true, true, false, 6, 6},
      {"stopped by the user, no stack yet", false, true, false, 6, 6},
      {"nothing up, no stack yet", false, false, false, 6, 6},
      {"Docker not running", false, false, true, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view);
    test::DockerSandbox ds;
    ds.use_fake_clock();
    const std::string host = ds.system_socket();
    ds.sb.set_env("DOCKER_HOST", host);
    ds.docker.add_engine(host);
    if (c.stack) {
      for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"}) {
        ds.docker.add_container(host, name, {{.status = "exited"}});
      }
    }
    if (c.down) ds.docker.set_engine(host, {{"down", true}});
    // Set for the engine that is down as well, so that its zero listings mean the record did not
    // ask, not that there was nothing to list.
    ds.docker.set_engine(host, {{"images", {"postgres:14", "rabbitmq:4-alpine", "traefik:v3.6.12"}}});
    // Nothing answers on the API port: the Hub probe asks the engine nothing.
    test::write_text(default_env_path(), "QZ_HUB_IMAGE=hub:9\nTAILSCALE_AUTHKEY=\nAPI_PORT=1\n");
    // A stop by the user reaches the record through this marker file in the data folder.
    if (c.user_stopped) test::write_text(hub_data_dir() / USER_STOPPED_MARKER, "stopped\n");
    set_ollama_probe_port_for_testing(1);  // nothing listens there

    // Six polls, 2 s apart, once the record's one-off questions are asked.
    (void)compute_startup_progress();
    // Ages the first record's `docker info` answer to 5 s, so that the first counted poll has to
    // ask again. The polls then fall at 0, 2, 4, 6, 8 and 10 s: the answer from 0 s still serves
    // at 4 s but not at 6 s, and the one from 6 s serves to the end.
    ds.advance(Millis{5000});
    // Comes after the first record, so that its one-off questions stay out of the counts.
    ds.docker.clear_calls();
    for (int poll = 0; poll < 6; ++poll) {
      (void)compute_startup_progress();
      ds.advance(Millis{2000});
    }
    EXPECT_EQ(ds.docker.count({"info"}), 2u) << "at 0 s and 6 s of the 12 s";
    EXPECT_EQ(ds.docker.count({"inspect"}), c.inspects);
    EXPECT_EQ(ds.docker.count({"image", "ls"}), c.image_listings);
    // The total over all commands catches any other question: 2 + 6 + 6 = 14 with a live engine,
    // and only the 2 `docker info` calls with a dead one.
    EXPECT_EQ(ds.docker.count(), 2u + c.inspects + c.image_listings);
    for (const test::FakeDockerCall& call : ds.docker.calls_starting({"inspect"})) {
      // The names the record reads, each asked of the engine once.
      EXPECT_EQ(call.engine_requests.size(), 7u) << fmt::format("{}", fmt::join(call.engine_requests, ", "));
    }
  }
}

// Two users share one engine, and another data folder's stack runs there
// under the same names. Its containers are no services of this user's: the
// record does not show them ready (this user's Hub is not there), and the
// launch's refusal beside that stack is the start's error, so that the page
// shows why at once. This folder's own containers (labelled with its
// folder, or unlabelled, as an older Compose made them) are read as before.
TEST(StartupProgressPoll, AnotherDataFoldersContainersAreNoServicesOfThisUsers) {
  const std::string other = "/home/someone-else/.local/share/quorvel-hub";
  const std::string refusal = "Hub stack on this engine was made from another data folder (" + other + ").";
  const struct {
    const char* why;
    std::optional<std::string> folder;  // the stack's working-folder label; "@": this data folder
    std::optional<std::string> launch_refused;
    std::string states;  // of the four required services
    std::optional<std::string> start_error;
  } rows[] = {
      {"another folder's stack", other, std::nullopt, "pending pending pending pending", std::nullopt},
      {"another folder's stack, the launch refused", other, refusal, "not_started not_started not_started not_started",
       refusal},
      {"this folder's stack", "@", std::nullopt, "ready ready ready ready", std::nullopt},
      {"a stack without folder labels", std::nullopt, std::nullopt, "ready ready ready ready", std::nullopt},
  };
  // All rows run the same four healthy containers and differ in label and refusal only. A foreign
  // container is treated as missing: pending by itself, and not_started once the refusal stands as
  // a start error.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    test::DockerSandbox ds;
    const std::string host = ds.system_socket();
    ds.sb.set_env("DOCKER_HOST", host);
    ds.docker.add_engine(host);
    for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub", "traefik"})
      ds.docker.add_container(host, name, {{.status = "running", .health = "healthy"}});
    if (row.folder) {
      // The data folder belongs to the sandbox made for this row, so "@" can only be turned into a
      // path here and not in the table.
      const std::string folder = *row.folder == "@" ? hub_data_dir().string() : *row.folder;
      ds.docker.edit([&](nlohmann::json& state) {
        for (nlohmann::json& c : state["engines"][host]["containers"])
          c["labels"]["com.docker.compose.project.working_dir"] = folder;
      });
    }
    test::write_text(default_env_path(), "API_PORT=1\n");
    set_ollama_probe_port_for_testing(1);
    // Must be noted before the record is computed, since the record reads it then.
    if (row.launch_refused) note_launch_refusal(*row.launch_refused);
    const StartupProgress p = compute_startup_progress();
    // Cleared before any check, so that the refusal cannot reach the next row, which expects no
    // error.
    clear_launch_refusal();
    std::vector<std::string_view> states;
    // Optional services are left out because the table lists only the four that make up the stack.
    for (const ServiceProgress& service : p.services)
      if (!service.optional) states.push_back(service_state_name(service.state));
    EXPECT_EQ(fmt::format("{}", fmt::join(states, " ")), row.states);
    EXPECT_EQ(p.start_error, row.start_error);
    // Telling whose containers these are must cost no second read of the engine.
    EXPECT_EQ(ds.docker.count({"inspect"}), 1u) << "the labels come with the states";
  }
}

// Right after launch the auto-start decision is about to say what happens.
// A record asked meanwhile waits for it, so that the page's first view is
// the decision's (here the refusal beside another folder's stack), not a
// progress view it replaces a moment later. Asked before the decision, the
// record lacked the refusal.
TEST(StartupProgressPoll, ARecordAskedWhileTheLaunchDecidesWaitsForTheDecision) {
  test::DockerSandbox ds;
  const std::string host = ds.system_socket();
  ds.sb.set_env("DOCKER_HOST", host);
  ds.docker.add_engine(host);
  test::write_text(default_env_path(), "API_PORT=1\n");
  set_ollama_probe_port_for_testing(1);
  // Opened before the thread starts. Otherwise the record could be read before there was a
  // decision to wait for.
  begin_launch_decision();
  std::atomic<bool> read{false};
  StartupProgress p;
  // The thread writes p without a lock. That is sound only because the test reads p after join.
  std::thread page([&] {
    p = compute_startup_progress();
    read.store(true);
  });
  // The record waits, or (were it not to wait) has been read.
  EXPECT_TRUE(test::eventually([&] { return launch_decision_waiters() == 1 || read.load(); }));
  // The refusal is noted while the decision is still open. Ending it first would release the
  // waiting record with no error to show.
  note_launch_refusal("refused beside another folder's stack");
  end_launch_decision();
  page.join();
  clear_launch_refusal();
  EXPECT_EQ(p.start_error, std::optional<std::string>("refused beside another folder's stack"));
}

}  // namespace
}  // namespace qz
