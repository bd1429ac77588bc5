// A host whose Hub stack starts cleanly: one engine with Compose and Engine
// new enough, the database, broker and Hub containers healthy, and every
// probe a start makes on the way answered (no private-VPN state, a
// root-owned socket, a writable state folder, passwords already in sync, no
// router container, the Hub's Node architecture).
#pragma once

#include <string>
#include <vector>

#include "core/hub_manager/stack_labels.h"
#include "tests/support/fake_docker/fake_docker.h"

namespace qz::test {

inline void script_healthy_stack(FakeDocker& docker, const std::string& engine) {
  const ContainerStep healthy{.status = "running", .health = "healthy"};
  docker.add_engine(engine);
  docker.set_compose_version("2.40.3");
  for (const char* name : {"qz-hub-db", "qz-hub-queue", "qz-hub"}) docker.add_container(engine, name, {healthy});
  docker.answer({"rm", "-f", "-v", "traefik"}, {FakeReply{}});
  docker.answer_prefix({"run", "--rm", "-v", "hub_tailscale_state:/state:ro"}, {FakeReply{.exit = 1}});
  const std::string socket = engine.starts_with("unix://") ? engine.substr(7) : engine;
  docker.answer_prefix({"run", "--rm", "-v", socket + ":/var/run/docker.sock:ro"}, {FakeReply{.stdout_text = "0:0\n"}});
  docker.answer_prefix({"run", "--rm", "--user"}, {FakeReply{}});
  docker.answer_prefix({"exec", "-e", "PGPASSWORD", "qz-hub-db", "bash", "-lc"}, {FakeReply{.stdout_text = "1\n"}});
  docker.answer({"inspect", "--type", "container", "--format", "{{.State.Running}}", "qz-hub-queue"},
                {FakeReply{.stdout_text = "true\n"}});
  docker.answer_prefix({"exec", "-e", "QZ_RABBITMQ_PASSWORD", "qz-hub-queue", "sh", "-c"},
                       {FakeReply{.stdout_text = "Success\n"}});
  docker.answer({"inspect", "--type", "container", "--format", "{{.State.Status}}", "traefik"},
                {FakeReply{.stderr_text = "Error: No such object: traefik\n", .exit = 1}});
  docker.answer({"exec", "qz-hub", "node", "-p", "process.arch"}, {FakeReply{.stdout_text = "x64\n"}});
  docker.answer_prefix({"start"}, {FakeReply{}});
}

// The engine call that lists the Hub's running container, as the health
// poller, the hand-over and the bridge's admission ask it.
inline std::vector<std::string> hub_container_listing() {
  return {"ps",
          "--filter",
          "name=^qz-hub$",
          "--filter",
          "name=^qz-os-hub$",
          "--filter",
          "status=running",
          "--format",
          labelled_listing_format({".ID", ".Ports"})};
}

}  // namespace qz::test
