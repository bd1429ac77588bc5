// FakeDocker: the stand-in `docker` program of the tests, installed into a
// folder of the test's PATH, with the scripted state it answers from and the
// log of the calls it received.
//
// The stand-in (fake_docker_main.cc) reads $QZ_FAKE_DOCKER_DIR/state.json on
// every call, under a lock shared with its other instances:
//
//   {
//     "default_host": "unix:///var/run/docker.sock",  engine when DOCKER_HOST is unset
//     "engines": {                                    keyed by DOCKER_HOST, byte for byte
//       "unix:///…/docker.sock": {
//         "server_version": "28.1.1",                 info --format / version --format
//         "rootless": true,                           info --format {{json .SecurityOptions}} names it
//         "down": true,                               every engine call: "Cannot connect …"
//         "permission_denied": true,                  every engine call: "permission denied …"
//         "hang_seconds": 5,                          every engine call waits first
//         "hold_until": "/path",                      … and then until that path exists
//         "info": {"stdout": …, "stderr": …, "exit": …},   replaces plain `docker info`
//         "containers": [{"name": "qz-hub", "id": "…", "ports": "0.0.0.0:80->80/tcp",
//                         "mounts": "qz_hub_pgdata,<64 hex digits>",     ps --format {{.Mounts}}
//                         "labels": {"com.docker.compose.project.working_dir": "/…"},   ps --format {{.Label "…"}}
//                         "states": [{"status": "running", "health": "starting",
//                                     "exit_code": 0, "restart_count": 0}, …]}],
//         "networks": ["qz-hub_network"],
//         "volumes": ["qz_hub_pgdata",                volume ls, volume rm
//                     {"name": "<64 hex digits>", "labels": {"com.docker.volume.anonymous": ""}}],
//         "images": ["postgres:14", "<none>:<none>"]      image ls --format {{.Repository}}:{{.Tag}}
//       }
//     },
//     "contexts": [{"name": "colima", "host": "unix:///…"}],   besides "default"
//     "latency_seconds": 0.04,                         every docker call waits first
//     "compose_version": "2.40.3",                     absent: compose is not installed
//     "groups": {"docker": "docker:x:998:"},           what `getent group <name>` prints
//     "rules": [{"program": "docker", "argv": […] or "argv_prefix": […],
//                "docker_host": "…" (null: must be unset; absent: any),
//                "responses": [{"stdout", "stderr", "exit", "hang_seconds", "hold_until",
//                               "signal", "files" (cp: the copied folder's
//                               files, name to content)}, …]}]
//   }
//
// Rules are tried first, in order; each call that matches a rule takes its
// next response, the last one repeating. A container's "states" are a
// sequence too: every `inspect` of it moves it one step on (the last state
// repeats), while listings only look at the current step. The counters live
// in counters.json beside the state, so rewriting the state keeps them.
//
// The stand-in knows: info, info/version --format of the server version,
// compose version (--short), context ls/inspect, ps (-a, -q, name and status
// filters -- several values of one filter are alternatives, as in Docker --,
// --format {{.Ports}}/{{.Names}}/{{.ID}}/{{.ID}} {{.Ports}}, or names and
// {{.Label "key"}} among plain text, each of them and .ID and .Ports also
// as {{json …}}, a label as {{json (.Label "key")}}), `desktop restart` (state
// "desktop": {"missing": true} or {"exit": n}), network/volume ls -q with
// a name filter, volume ls with label filters and --format {{.Name}} or
// {{.Name}}\t{{.Labels}}, volume rm, inspect (optionally `--type container`, which names a missing one "No such
// container" instead of "No such object") with the status-and-health template, the
// stack-state template ({{.Name}}\t{{json .State}}, alone or followed by a
// tab and the folder labels' JSON array), {{.State.Health.Status}}
// and {{.RestartCount}}, ps --filter volume=NAME (the container's "mounts"
// name it), the throwaway container that reads and writes the volumes'
// marks (run … postgres:14 -c SCRIPT sh /qz V…: the stand-in runs SCRIPT
// with /qz replaced by volume-data/ in its folder, see volume_folder),
// `restart <name>…` (a container of the engine, else
// "No such container"), image ls with the repository-and-tag template, the
// stack's compose calls (`compose --env-file …
// --project-name … -f … pull|up|down|rm …`, answered from "compose_replies":
// {"<verb>": reply}, default success), and, as
// `getent`, group lookups. Any other call, or an option it does not know,
// exits 97 with a message naming the call. New calls are taught to it as the
// code that makes them is written.
//
// Every call is appended to calls.jsonl as one JSON object: "program",
// "argv", "docker_host", "env_file", "cwd", "path" (PATH), "passed_env" (for
// `exec` and `run`, each variable an option `-e NAME` hands on, with its
// value in the stand-in's environment or null), "at_ms" (the steady
// clock when it arrived) and "engine_requests": for a container `inspect`,
// the requests the real client would send the engine (one lookup per name
// with `--type container`; without it, a name that is no container of the
// engine costs six: container, image, network, volume, the engine's `info`
// and plugin), empty for every other call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qz::test {

namespace fs = std::filesystem;

struct FakeReply {
  std::string stdout_text{};
  std::string stderr_text{};
  int exit = 0;
  double hang_seconds = 0;
  int signal = 0;  // not 0: the stand-in ends by this signal after its output
  // For `cp <container>:<folder> <local path>`: the files (name to content)
  // of the folder copied out; the stand-in creates the local path as a
  // folder holding them, as `docker cp` of a folder does.
  std::map<std::string, std::string> files{};
  // Not empty: after the hang, the stand-in waits until this path exists, so
  // that a test can look at the caller while the call is under way.
  std::string hold_until{};
};

struct ContainerStep {
  std::string status = "running";
  std::optional<std::string> health{};  // none: no health check
  int exit_code = 0;
  int restart_count = 0;
  // Members of the `.State` JSON (inspect {{json .State}}); unset: plausible
  // times for the status, the zero time where the engine prints it.
  std::string error{};
  std::optional<std::string> started_at{};
  std::optional<std::string> finished_at{};
};

struct FakeDockerCall {
  std::string program;
  std::vector<std::string> argv;
  std::optional<std::string> docker_host;
  std::optional<std::string> env_file;
  std::string cwd;
  std::optional<std::string> path;
  // `exec` and `run`: the variables handed on by `-e NAME` (the value not on
  // the command line), with their values in the client's environment, which
  // the engine gives the container; nullopt when unset there.
  std::map<std::string, std::optional<std::string>> passed_env;
  // When the call arrived: steady-clock milliseconds, comparable with the
  // test's own std::chrono::steady_clock (one clock for all processes).
  std::int64_t at_ms = 0;
  // What the real client would ask the engine for this call, where the
  // stand-in models it ("container qz-hub", "info", …; see the log above).
  std::vector<std::string> engine_requests{};

  // Whether the arguments begin with `prefix` (or are exactly it).
  bool starts_with(const std::vector<std::string>& prefix) const;
};

// How a scripted answer is matched and where it stands among the others.
struct AnswerOptions {
  // nullopt matches any DOCKER_HOST, a value only calls with that one.
  std::optional<std::string> docker_host{};
  std::string program = "docker";
  // Rules are tried in order: true puts this one before every earlier rule
  // (such as a shared script's), so that it answers first. Set it before the
  // calls it answers, as a rule's sequence follows its place.
  bool before_earlier = false;
};

class FakeDocker {
 public:
  // Installs the stand-in as `docker` in `bin` and keeps its files in `dir`
  // (created). For the object's life QZ_FAKE_DOCKER_DIR points there, and
  // Docker's install folders (docker_install_dirs) are replaced by three empty
  // folders under `dir`, so that no real client is ever found behind the
  // stand-in's back.
  FakeDocker(const fs::path& bin, const fs::path& dir);
  ~FakeDocker();
  FakeDocker(const FakeDocker&) = delete;
  FakeDocker& operator=(const FakeDocker&) = delete;

  // The built stand-in program.
  static fs::path program_file();

  const fs::path& dir() const { return dir_; }
  // The three folders standing in for Docker's install folders.
  const std::vector<fs::path>& install_dirs() const { return install_dirs_; }

  // Links the stand-in into `folder` under `name`.
  fs::path install_as(const fs::path& folder, const std::string& name = "docker") const;
  // Adds `getent` beside `docker` in the bin folder.
  void install_getent() const;

  // The state; every change below rewrites state.json.
  const nlohmann::json& state() const { return state_; }
  void edit(const std::function<void(nlohmann::json&)>& change);

  void add_engine(const std::string& host, const std::string& server_version = "28.1.1");
  // Merges the members into the engine's object ("down", "hang_seconds", …).
  void set_engine(const std::string& host, const nlohmann::json& members);
  void add_container(const std::string& host, const std::string& name, std::vector<ContainerStep> steps,
                     const std::string& ports = "");
  void add_network(const std::string& host, const std::string& name);
  // A volume with its labels (none: listed with none).
  void add_volume(const std::string& host, const std::string& name,
                  const std::map<std::string, std::string>& labels = {});
  void add_context(const std::string& name, const std::string& host);
  void set_compose_version(const std::optional<std::string>& version);
  void set_group(const std::string& name, const std::string& line);
  // The answer of every stack compose call with this verb ("pull", "up",
  // "down").
  void set_compose_reply(const std::string& verb, const FakeReply& reply);

  // Answers exactly these arguments (or every call starting with them) with
  // the replies in turn, the last repeating.
  void answer(const std::vector<std::string>& argv, std::vector<FakeReply> replies, const AnswerOptions& options = {});
  void answer_prefix(const std::vector<std::string>& prefix, std::vector<FakeReply> replies,
                     const AnswerOptions& options = {});

  // Where the stand-in keeps the files of a volume's root, as the mark
  // container sees them (made on first use).
  fs::path volume_folder(const std::string& name) const { return dir_ / "volume-data" / name; }

  // The calls so far, oldest first.
  std::vector<FakeDockerCall> calls() const;
  // The calls of `program` whose arguments began with `prefix`, oldest first.
  std::vector<FakeDockerCall> calls_starting(const std::vector<std::string>& prefix,
                                             const std::string& program = "docker") const;
  // How many calls of `program` began with `prefix`.
  std::size_t count(const std::vector<std::string>& prefix = {}, const std::string& program = "docker") const;
  void clear_calls() const;
  // Restarts every sequence (rules and container states).
  void reset_sequences() const;

 private:
  void save() const;
  void add_rule(nlohmann::json rule, const std::vector<FakeReply>& replies, const AnswerOptions& options);

  fs::path bin_;
  fs::path dir_;
  std::vector<fs::path> install_dirs_;
  std::optional<std::string> saved_dir_env_;
  nlohmann::json state_ = nlohmann::json::object();
};

}  // namespace qz::test
