// DockerSandbox: a Sandbox with the stand-in `docker` installed, and the
// process-wide Docker state (engine selection, `docker info` cache, waits,
// clock) reset before and after each test.
#pragma once

#include <atomic>
#include <string>

#include "core/docker/docker_access.h"
#include "core/docker/docker_engine.h"
#include "core/platform/paths.h"
#include "core/util/timing.h"
#include "tests/support/fake_docker/fake_docker.h"
#include "tests/support/sandbox.h"

namespace qz::test {

class DockerSandbox {
 public:
  DockerSandbox() = default;
  DockerSandbox(const DockerSandbox&) = delete;
  DockerSandbox& operator=(const DockerSandbox&) = delete;

  // Replaces the monotonic clock by one that only advance() moves.
  void use_fake_clock() {
    set_steady_clock_for_testing([this] { return SteadyTime(SteadyTime::duration(fake_now_.load())); });
  }
  void advance(Millis by) { fake_now_ += std::chrono::duration_cast<SteadyTime::duration>(by).count(); }

  // Creates Docker Desktop's socket path (a plain file: discovery only asks
  // whether it exists) and returns its address.
  std::string desktop_socket() const {
    const fs::path socket = sb.home() / ".docker/run/docker.sock";
    write_text(socket, "");
    return "unix://" + socket.string();
  }
  // The standard engine socket of a Linux machine, inside the sandbox.
  std::string system_socket() const {
    const fs::path socket = sb.root() / "run" / "docker.sock";
    write_text(socket, "");
    return "unix://" + socket.string();
  }
  // A data folder holding an installed Hub (compose and environment files)
  // whose engine is the stand-in's `engine`, stack-dev mode off.
  HubPaths installed_hub(const std::string& engine) {
    sb.set_env("QZ_HUB_DOCKER_HOST", engine);
    sb.set_env("QZ_HUB_STACK_DEV", std::nullopt);
    docker.add_engine(engine);
    docker.set_compose_version("2.40.3");
    HubPaths paths = default_hub_paths(sb.data_dir());
    fs::create_directories(paths.data_dir);
    write_text(paths.compose_file, "services: {}\n");
    write_text(paths.env_file, "HUB_VERSION=v0.3.9\n");
    return paths;
  }
  std::string socktainer_socket() const {
    const fs::path socket = sb.home() / ".socktainer/container.sock";
    write_text(socket, "");
    return "unix://" + socket.string();
  }

 private:
  std::atomic<SteadyTime::rep> fake_now_{SteadyTime::duration(std::chrono::hours(1000)).count()};

 public:
  Sandbox sb;
  FakeDocker docker{sb.bin(), sb.root() / "fake-docker"};
};

}  // namespace qz::test
