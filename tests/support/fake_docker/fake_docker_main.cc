// The stand-in `docker` (and `getent`) of the tests. It answers from the
// per-test scripted state in $QZ_FAKE_DOCKER_DIR/state.json, logs every call
// to calls.jsonl there, and fails loudly, with exit status 97, on any call it
// was not taught: a test must never pass because an unknown call happened to
// look like a failure the code tolerates. The state format is described in
// fake_docker.h, whose FakeDocker class writes it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using Args = std::vector<std::string>;

constexpr int kUnknownCall = 97;
constexpr const char* kDefaultHost = "unix:///var/run/docker.sock";
constexpr const char* kStatusHealthFormat =
    "{{.State.Status}}:{{if .State.Health}}{{.State.Health.Status}}{{else}}none{{end}}";

struct Reply {
  std::string out{};
  std::string err{};
  int exit = 0;
  double hang_seconds = 0;
  std::string hold_until{};     // not empty: waits until this path exists
  int signal = 0;               // after its output, the stand-in kills itself with it
  json files = json::object();  // `cp`: the files of the copied folder
};

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

std::string joined(const std::string& program, const Args& args) {
  std::string s = program;
  for (const std::string& a : args) s += " " + a;
  return s;
}

Reply unknown_call(const std::string& program, const Args& args) {
  return Reply{.out = "",
               .err = "fake docker: no scripted answer for `" + joined(program, args) +
                      "`; script it in the test (FakeDocker::add_rule) or teach the stand-in this call\n",
               .exit = kUnknownCall};
}

Reply reply_from(const json& r) {
  Reply reply;
  reply.out = r.value("stdout", "");
  reply.err = r.value("stderr", "");
  reply.exit = r.value("exit", 0);
  reply.hang_seconds = r.value("hang_seconds", 0.0);
  reply.hold_until = r.value("hold_until", "");
  reply.signal = r.value("signal", 0);
  if (r.contains("files") && r["files"].is_object()) reply.files = r["files"];
  return reply;
}

// `cp <container>:<folder> <local path>` answered by a reply with files:
// the local path becomes a folder holding them, as Docker copies a folder.
void write_copied_files(const Args& args, const Reply& reply) {
  if (reply.files.empty() || args.size() != 3 || args[0] != "cp") return;
  ::mkdir(args[2].c_str(), 0755);
  for (const auto& [name, content] : reply.files.items()) {
    std::ofstream(args[2] + "/" + name, std::ios::binary | std::ios::trunc) << content.get<std::string>();
  }
}

// A stable short id for a name, so that listings look like Docker's.
std::string id_of(const std::string& name) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return std::string(buf, 12);
}

class StandIn {
 public:
  StandIn(std::string program, Args args, json state, json& counters)
      : program_(std::move(program)), args_(std::move(args)), state_(std::move(state)), counters_(counters) {}

  Reply answer() {
    if (std::optional<Reply> r = scripted()) return *r;
    if (program_ == "getent") return getent();
    if (program_ == "docker") return docker();
    return unknown();
  }

 private:
  Reply unknown() const { return unknown_call(program_, args_); }

  // The n-th answer of a sequence: each call takes the next, the last repeats.
  std::size_t next(const std::string& key) {
    const std::size_t n = counters_.value(key, std::size_t{0});
    counters_[key] = n + 1;
    return n;
  }

  std::optional<Reply> scripted() {
    const json rules = state_.value("rules", json::array());
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const json& rule = rules[i];
      if (rule.value("program", "docker") != program_) continue;
      if (rule.contains("argv") && rule["argv"].get<Args>() != args_) continue;
      if (rule.contains("argv_prefix")) {
        const Args prefix = rule["argv_prefix"].get<Args>();
        if (prefix.size() > args_.size() || !std::equal(prefix.begin(), prefix.end(), args_.begin())) continue;
      }
      if (rule.contains("docker_host")) {
        const std::optional<std::string> host = env("DOCKER_HOST");
        if (rule["docker_host"].is_null() ? host.has_value() : host != rule["docker_host"].get<std::string>()) continue;
      }
      const json& responses = rule["responses"];
      const std::size_t n = next("rule:" + std::to_string(i));
      return reply_from(responses[std::min(n, responses.size() - 1)]);
    }
    return std::nullopt;
  }

  Reply getent() {
    if (args_.size() != 2 || args_[0] != "group") return unknown();
    const json groups = state_.value("groups", json::object());
    if (!groups.contains(args_[1])) return Reply{.exit = 2};
    return Reply{.out = groups[args_[1]].get<std::string>() + "\n"};
  }

  std::string host() const { return env("DOCKER_HOST").value_or(state_.value("default_host", kDefaultHost)); }

  Reply docker() {
    if (args_.empty()) return unknown();
    const std::string& cmd = args_[0];
    if (cmd == "compose" && args_.size() > 1 && args_[1] == "--env-file") return compose_project();
    if (cmd == "compose") return compose();
    if (cmd == "context") return context();
    if (cmd == "desktop") return desktop();
    // Engine commands: the call must be one we know before the engine is
    // consulted, so that an unknown call never hides behind a down engine.
    std::optional<Reply (StandIn::*)(const json&)> run;
    if (args_ == Args{"info"}) run = &StandIn::info;
    if (args_ == Args{"info", "--format", "{{.ServerVersion}}"} ||
        args_ == Args{"version", "--format", "{{.Server.Version}}"}) {
      run = &StandIn::server_version;
    }
    if (args_ == Args{"info", "--format", "{{json .SecurityOptions}}"}) run = &StandIn::security_options;
    if (cmd == "ps") run = &StandIn::ps;
    if (cmd == "network" || cmd == "volume") run = &StandIn::object_ls;
    if (cmd == "inspect") run = &StandIn::inspect;
    if (args_ == Args{"image", "ls", "--format", "{{.Repository}}:{{.Tag}}"}) run = &StandIn::image_ls;
    if (cmd == "restart") run = &StandIn::restart;
    if (cmd == "run" && mark_run()) run = &StandIn::run_marks;
    if (!run) return unknown();
    return with_engine(*run);
  }

  Reply with_engine(Reply (StandIn::*run)(const json&)) {
    const std::string h = host();
    const json engines = state_.value("engines", json::object());
    const json engine = engines.contains(h) ? engines[h] : json();
    const double hang = engine.is_object() ? engine.value("hang_seconds", 0.0) : 0.0;
    Reply reply;
    if (!engine.is_object() || engine.value("down", false)) {
      const std::string msg = "Cannot connect to the Docker daemon at " + h + ". Is the docker daemon running?\n";
      reply = args_ == Args{"info"} ? Reply{.out = "Client:\n Context:    default\n Debug Mode: false\n\nServer:\n",
                                            .err = "ERROR: " + msg + "errors pretty printing info\n",
                                            .exit = 1}
                                    : Reply{.err = msg, .exit = 1};
    } else if (engine.value("permission_denied", false)) {
      const std::string path = h.rfind("unix://", 0) == 0 ? h.substr(7) : h;
      reply = Reply{.err = "permission denied while trying to connect to the Docker daemon socket at " + h +
                           ": Get \"http://%2Fvar%2Frun%2Fdocker.sock/v1.24/info\": dial unix " + path +
                           ": connect: permission denied\n",
                    .exit = 1};
    } else {
      reply = (this->*run)(engine);
      if (reply.exit == kUnknownCall) return reply;
    }
    reply.hang_seconds = std::max(reply.hang_seconds, hang);
    if (engine.is_object() && reply.hold_until.empty()) reply.hold_until = engine.value("hold_until", "");
    return reply;
  }

  Reply compose() {
    const bool plain = args_ == Args{"compose", "version"};
    if (!plain && args_ != Args{"compose", "version", "--short"}) return unknown();
    if (!state_.contains("compose_version")) {
      return Reply{.err = "docker: 'compose' is not a docker command.\nSee 'docker --help'\n", .exit = 1};
    }
    const std::string version = state_["compose_version"].get<std::string>();
    return Reply{.out = plain ? "Docker Compose version v" + version + "\n" : version + "\n"};
  }

  Reply context() {
    const json contexts = state_.value("contexts", json::array());
    if (args_ == Args{"context", "ls", "--format", "{{.Name}}"}) {
      std::string out = "default\n";
      for (const json& c : contexts) out += c["name"].get<std::string>() + "\n";
      return Reply{.out = out};
    }
    if (args_.size() == 3 && args_[1] == "inspect") {
      for (const json& c : contexts) {
        if (c["name"] != args_[2]) continue;
        const json doc = json::array({{{"Name", c["name"]},
                                       {"Metadata", json::object()},
                                       {"Endpoints", {{"docker", {{"Host", c["host"]}, {"SkipTLSVerify", false}}}}}}});
        return Reply{.out = doc.dump(4) + "\n"};
      }
      return Reply{.out = "[]\n",
                   .err = "context \"" + args_[2] + "\": context not found: no such file or directory\n",
                   .exit = 1};
    }
    return unknown();
  }

  // `docker desktop restart`: Docker Desktop's own command, answered
  // without an engine. State "desktop": {"missing": true} makes the client
  // lack the plugin, as outside Docker Desktop; "exit" sets the status.
  Reply desktop() {
    if (args_ != Args{"desktop", "restart"}) return unknown();
    const json d = state_.value("desktop", json::object());
    if (d.value("missing", false)) {
      return Reply{.err = "docker: 'desktop' is not a docker command.\nSee 'docker --help'\n", .exit = 1};
    }
    return Reply{.exit = d.value("exit", 0)};
  }

  Reply info(const json& engine) {
    if (engine.contains("info")) return reply_from(engine["info"]);
    const std::string version = engine.value("server_version", "28.1.1");
    return Reply{.out = "Client:\n Version:    " + version + "\n Context:    default\n\nServer:\n Containers: " +
                        std::to_string(engine.value("containers", json::array()).size()) +
                        "\n Server Version: " + version + "\n Storage Driver: overlay2\n"};
  }

  // A plain engine's options unless the state names them ("rootless": true
  // adds the rootless one).
  Reply security_options(const json& engine) {
    json options = json::array({"name=seccomp,profile=builtin", "name=cgroupns"});
    if (engine.value("rootless", false)) options.push_back("name=rootless");
    return Reply{.out = options.dump() + "\n"};
  }

  Reply server_version(const json& engine) { return Reply{.out = engine.value("server_version", "28.1.1") + "\n"}; }

  // The state a container is in now; `advance` moves its sequence on.
  json container_state(const json& container, bool advance) {
    const json& states = container["states"];
    const std::string key = "container:" + host() + "/" + container["name"].get<std::string>();
    const std::size_t n = advance ? next(key) : counters_.value(key, std::size_t{0});
    return states.empty() ? json::object() : states[std::min(n, states.size() - 1)];
  }

  // Docker's name filter is an unanchored regular expression.
  static bool name_matches(const std::string& name, const std::string& pattern) {
    try {
      return std::regex_search(name, std::regex(pattern, std::regex::ECMAScript));
    } catch (const std::regex_error&) {
      return false;
    }
  }

  // Docker's filters: values of one key are alternatives, different keys
  // must all hold.
  static bool filters_match(const std::vector<std::pair<std::string, std::string>>& filters, const std::string& name,
                            const std::string& status) {
    for (const char* key : {"name", "status"}) {
      bool asked = false;
      bool any = false;
      for (const auto& [k, value] : filters) {
        if (k != key) continue;
        asked = true;
        any = any || (k == "name" ? name_matches(name, value) : status == value);
      }
      if (asked && !any) return false;
    }
    return true;
  }

  // `--filter volume=NAME`: the container mounts that volume (its "mounts",
  // comma-separated, name it); several are alternatives.
  static bool holds_volumes(const std::vector<std::pair<std::string, std::string>>& filters, const json& c) {
    bool asked = false;
    bool any = false;
    const std::string mounts = "," + c.value("mounts", "") + ",";
    for (const auto& [key, value] : filters) {
      if (key != "volume") continue;
      asked = true;
      any = any || mounts.find("," + value + ",") != std::string::npos;
    }
    return !asked || any;
  }

  // A piece of a `ps` template of names and labels: plain text, or a value
  // (".Names", ".ID", ".Ports" or a label's key), written as JSON when asked.
  struct TemplatePiece {
    bool placeholder = false;
    bool as_json = false;
    std::string text;  // plain text, ".Names"/".ID"/".Ports", or the label key
    bool label = false;
  };
  static std::optional<std::vector<TemplatePiece>> label_template(const std::string& format) {
    std::vector<TemplatePiece> pieces;
    std::size_t at = 0;
    while (at < format.size()) {
      const std::size_t open = format.find("{{", at);
      if (open == std::string::npos) {
        pieces.push_back({.text = format.substr(at)});
        break;
      }
      if (open > at) pieces.push_back({.text = format.substr(at, open - at)});
      const std::size_t close = format.find("}}", open);
      if (close == std::string::npos) return std::nullopt;
      std::string inner = format.substr(open + 2, close - open - 2);
      TemplatePiece piece{.placeholder = true, .as_json = false, .text = {}, .label = false};
      if (inner.rfind("json ", 0) == 0) {
        piece.as_json = true;
        inner = inner.substr(5);
        if (inner.size() > 2 && inner.front() == '(' && inner.back() == ')') inner = inner.substr(1, inner.size() - 2);
      }
      if (inner == ".Names" || (piece.as_json && (inner == ".ID" || inner == ".Ports"))) {
        piece.text = inner;
      } else if (inner.rfind(".Label \"", 0) == 0 && inner.size() > 9 && inner.back() == '"') {
        piece.label = true;
        piece.text = inner.substr(8, inner.size() - 9);
      } else {
        return std::nullopt;
      }
      pieces.push_back(std::move(piece));
      at = close + 2;
    }
    return pieces;
  }
  static bool label_template_known(const std::string& format) { return label_template(format).has_value(); }
  // A container's line: its name for {{.Names}}, its id and ports, a
  // label's value (empty when it has none) for {{.Label "key"}}, each as
  // JSON where the template asks. Labels: "labels" of the container in the
  // state.
  std::string expand_label_template(const std::string& format, const json& c) {
    std::string line;
    const auto pieces = label_template(format);
    const json labels = c.value("labels", json::object());
    const std::string name = c["name"].get<std::string>();
    for (const TemplatePiece& piece : *pieces) {
      if (!piece.placeholder) {
        line += piece.text;
        continue;
      }
      std::string value;
      if (piece.label) {
        value = labels.value(piece.text, "");
      } else if (piece.text == ".Names") {
        value = name;
      } else if (piece.text == ".ID") {
        value = c.value("id", id_of(name));
      } else {
        value = c.value("ports", "");
      }
      line += piece.as_json ? json(value).dump(-1, ' ', false, json::error_handler_t::replace) : value;
    }
    return line;
  }

  Reply ps(const json& engine) {
    bool all = false;
    bool quiet = false;
    std::optional<std::string> format;
    std::vector<std::pair<std::string, std::string>> filters;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (a == "-a" || a == "--all") {
        all = true;
      } else if (a == "-q" || a == "--quiet") {
        quiet = true;
      } else if (a == "-aq" || a == "-qa") {
        all = quiet = true;
      } else if (a == "--no-trunc") {
        continue;
      } else if ((a == "--filter" || a == "--format") && i + 1 < args_.size()) {
        const std::string& v = args_[++i];
        if (a == "--format") {
          format = v;
          continue;
        }
        const std::size_t eq = v.find('=');
        if (eq == std::string::npos) return unknown();
        const std::string key = v.substr(0, eq);
        // Every container of the stand-in is the stack's.
        if (v == "label=com.docker.compose.project=qz-hub") continue;
        if (key != "name" && key != "status" && key != "volume") return unknown();
        filters.emplace_back(key, v.substr(eq + 1));
      } else {
        return unknown();
      }
    }
    // A template of names and compose labels: {{.Names}} and {{.Label "key"}}
    // among plain text.
    const bool labelled =
        format && (format->find("{{.Label \"") != std::string::npos || format->find("(.Label \"") != std::string::npos);
    if (labelled && !label_template_known(*format)) return unknown();
    if (!quiet && !labelled && format != "{{.Ports}}" && format != "{{.Names}}" && format != "{{.ID}}" &&
        format != "{{.Mounts}}" && format != "{{.ID}} {{.Ports}}")
      return unknown();
    std::string out;
    for (const json& c : engine.value("containers", json::array())) {
      const std::string name = c["name"].get<std::string>();
      const json st = container_state(c, false);
      const std::string status = st.value("status", "running");
      // Without -a only running containers are listed, unless a status
      // filter asks for others.
      bool keep = all || status == "running";
      for (const auto& [key, value] : filters) {
        if (key == "status") keep = true;
      }
      if (!keep || !filters_match(filters, name, status) || !holds_volumes(filters, c)) continue;
      if (labelled) {
        out += expand_label_template(*format, c) + "\n";
      } else if (quiet || format == "{{.ID}}") {
        out += c.value("id", id_of(name)) + "\n";
      } else if (format == "{{.Names}}") {
        out += name + "\n";
      } else if (format == "{{.Mounts}}") {
        out += c.value("mounts", "") + "\n";
      } else if (format == "{{.ID}} {{.Ports}}") {
        out += c.value("id", id_of(name)) + " " + c.value("ports", "") + "\n";
      } else {
        out += c.value("ports", "") + "\n";
      }
    }
    return Reply{.out = out};
  }

  // A volume of the state: its name alone, or {"name", "labels"}.
  static std::string volume_name(const json& v) { return v.is_string() ? v.get<std::string>() : v.value("name", ""); }

  // A volume's labels in the state, key to value.
  static json volume_labels(const json& v) {
    return v.is_object() ? v.value("labels", json::object()) : json::object();
  }

  // `label=key` or `label=key=value`, as the engine matches it: the key
  // present, with that value when one is given.
  static bool label_matches(const json& labels, const std::string& filter) {
    const std::size_t eq = filter.find('=');
    const std::string key = filter.substr(0, eq);
    if (!labels.contains(key)) return false;
    return eq == std::string::npos || labels[key].get<std::string>() == filter.substr(eq + 1);
  }

  // `network ls` and `volume ls` with -q and a name filter, and `volume ls`
  // with a label filter (one or more, all must match) and the name template
  // or the name-and-labels template (labels as the engine prints them:
  // key=value, comma-separated).
  Reply object_ls(const json& engine) {
    if (args_.size() > 2 && args_[0] == "volume" && args_[1] == "rm") return volume_rm(engine);
    if (args_.size() < 2 || args_[1] != "ls") return unknown();
    const bool networks = args_[0] == "network";
    bool quiet = false;
    std::optional<std::string> pattern;
    std::vector<std::string> label_filters;
    std::optional<std::string> format;
    for (std::size_t i = 2; i < args_.size(); ++i) {
      if (args_[i] == "-q" || args_[i] == "--quiet") {
        quiet = true;
      } else if (args_[i] == "--filter" && i + 1 < args_.size() && args_[i + 1].rfind("name=", 0) == 0) {
        pattern = args_[++i].substr(5);
      } else if (!networks && args_[i] == "--filter" && i + 1 < args_.size() && args_[i + 1].rfind("label=", 0) == 0) {
        label_filters.push_back(args_[++i].substr(6));
      } else if (!networks && args_[i] == "--format" && i + 1 < args_.size() &&
                 (args_[i + 1] == "{{.Name}}" || args_[i + 1] == "{{.Name}}\t{{.Labels}}")) {
        format = args_[++i];
      } else {
        return unknown();
      }
    }
    if (quiet == format.has_value()) return unknown();
    std::string out;
    for (const json& o : engine.value(networks ? "networks" : "volumes", json::array())) {
      const std::string name = volume_name(o);
      if (pattern && !name_matches(name, *pattern)) continue;
      const json labels = volume_labels(o);
      if (!std::all_of(label_filters.begin(), label_filters.end(),
                       [&](const std::string& f) { return label_matches(labels, f); }))
        continue;
      if (format == "{{.Name}}\t{{.Labels}}") {
        std::string joined;
        for (const auto& [key, value] : labels.items()) {
          joined += (joined.empty() ? "" : ",") + key + "=" + value.get<std::string>();
        }
        out += name + "\t" + joined + "\n";
        continue;
      }
      // Networks list their ids, volumes their names.
      out += (networks ? id_of(name) : name) + "\n";
    }
    return Reply{.out = out};
  }

  // `image ls --format {{.Repository}}:{{.Tag}}`: the engine's "images", one a
  // line, as the engine prints them (untagged ones as "<repo>:<none>").
  Reply image_ls(const json& engine) {
    std::string out;
    for (const json& image : engine.value("images", json::array())) out += image.get<std::string>() + "\n";
    return Reply{.out = out};
  }

  Reply inspect(const json& engine) {
    // `--type container` looks up containers alone; the engine then says so
    // of a name it does not know.
    std::string missing = "No such object";
    if (args_.size() >= 3 && args_[1] == "--type") {
      if (args_[2] != "container") return unknown();
      args_.erase(args_.begin() + 1, args_.begin() + 3);
      missing = "No such container";
    }
    missing_text_ = std::move(missing);
    if (args_.size() >= 4 && args_[1] == "--format" && args_[2] != kStatusHealthFormat) return inspect_fields(engine);
    if (args_.size() < 4 || args_[1] != "--format" || args_[2] != kStatusHealthFormat) return unknown();
    const json containers = engine.value("containers", json::array());
    Reply reply;
    for (std::size_t i = 3; i < args_.size(); ++i) {
      const json* found = nullptr;
      for (const json& c : containers) {
        if (c["name"] == args_[i]) found = &c;
      }
      if (!found) {
        reply.out += "\n";
        reply.err += "Error: " + missing_text_ + ": " + args_[i] + "\n";
        reply.exit = 1;
        continue;
      }
      const json st = container_state(*found, true);
      const json health = st.value("health", json());
      reply.out +=
          st.value("status", "running") + ":" + (health.is_string() ? health.get<std::string>() : "none") + "\n";
    }
    return reply;
  }

  // `compose --env-file F --project-name P -f C <verb> …`: pull, up and down
  // with the options the stack uses, answered from state "compose_replies"
  // keyed by verb (default: exit 0, no output) against the current engine.
  Reply compose_project() {
    std::size_t i = 1;
    bool env_file = false, project = false, file = false;
    while (i + 1 < args_.size() && (args_[i] == "--env-file" || args_[i] == "--project-name" || args_[i] == "-f")) {
      bool& seen = args_[i] == "--env-file" ? env_file : args_[i] == "--project-name" ? project : file;
      if (seen) return unknown();
      seen = true;
      i += 2;
    }
    if (!env_file || !project || !file || i >= args_.size()) return unknown();
    const std::string verb = args_[i];
    for (std::size_t j = i + 1; j < args_.size(); ++j) {
      const std::string& a = args_[j];
      const bool service = !a.empty() && a[0] != '-';
      bool known = false;
      if (verb == "pull") known = service;
      if (verb == "down") known = a == "--remove-orphans";
      if (verb == "rm") known = a == "--stop" || a == "--force" || a == "--volumes";
      if (verb == "up") {
        known = service || a == "-d" || a == "--remove-orphans" || a == "--force-recreate";
        if (a == "--pull" && j + 1 < args_.size()) {
          known = args_[j + 1] == "always" || args_[j + 1] == "missing" || args_[j + 1] == "never";
          ++j;
        }
      }
      if (!known) return unknown();
    }
    if (verb != "pull" && verb != "up" && verb != "down" && verb != "rm") return unknown();
    if (!state_.contains("compose_version")) {
      return Reply{.err = "docker: 'compose' is not a docker command.\nSee 'docker --help'\n", .exit = 1};
    }
    return with_engine(&StandIn::compose_verb);
  }

  Reply compose_verb(const json& /*engine*/) {
    std::size_t i = 1;
    while (args_[i] == "--env-file" || args_[i] == "--project-name" || args_[i] == "-f") i += 2;
    const json replies = state_.value("compose_replies", json::object());
    return replies.contains(args_[i]) ? reply_from(replies[args_[i]]) : Reply{};
  }

  // `run --rm --network none --entrypoint sh [-e QZ_MARK] (-v V:/qz/V[:ro])…
  // postgres:14 -c SCRIPT sh /qz V…`: the throwaway container that reads and
  // writes the volumes' marks. The stand-in runs SCRIPT itself, with the
  // root "/qz" replaced by the folder that holds each volume's files
  // ($QZ_FAKE_DOCKER_DIR/volume-data/V, made when first used), and QZ_MARK
  // from its own environment when `-e QZ_MARK` hands it on. Each volume
  // must be one of the engine's.
  bool mark_run() {
    const Args head = {"run", "--rm", "--network", "none", "--entrypoint", "sh"};
    if (args_.size() < head.size() || !std::equal(head.begin(), head.end(), args_.begin())) return false;
    std::size_t i = head.size();
    mark_passed_ = i + 1 < args_.size() && args_[i] == "-e" && args_[i + 1] == "QZ_MARK";
    if (mark_passed_) i += 2;
    mark_mounts_.clear();
    while (i + 1 < args_.size() && args_[i] == "-v") {
      std::string mount = args_[i + 1];
      if (mount.ends_with(":ro")) mount.resize(mount.size() - 3);
      const std::size_t colon = mount.find(':');
      if (colon == std::string::npos || mount.substr(colon + 1) != "/qz/" + mount.substr(0, colon)) return false;
      mark_mounts_.push_back(mount.substr(0, colon));
      i += 2;
    }
    if (i + 4 > args_.size() || args_[i] != "postgres:14" || args_[i + 1] != "-c" || args_[i + 3] != "sh") return false;
    mark_script_ = args_[i + 2];
    const Args volumes(args_.begin() + static_cast<std::ptrdiff_t>(i) + 5, args_.end());
    return i + 4 < args_.size() && args_[i + 4] == "/qz" && volumes == mark_mounts_;
  }

  Reply run_marks(const json& engine) {
    const json volumes = engine.value("volumes", json::array());
    const std::string root = env("QZ_FAKE_DOCKER_DIR").value_or(".") + "/volume-data";
    for (const std::string& v : mark_mounts_) {
      if (std::none_of(volumes.begin(), volumes.end(), [&](const json& o) { return volume_name(o) == v; }))
        return Reply{.err = "fake docker: the mark container mounts " + v + ", no volume of the engine\n", .exit = 97};
      std::filesystem::create_directories(root + "/" + v);
    }
    int out[2];
    if (::pipe(out) != 0) return Reply{.err = "fake docker: pipe failed\n", .exit = 97};
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      if (!mark_passed_) ::unsetenv("QZ_MARK");
      std::vector<std::string> argv = {"sh", "-c", mark_script_, "sh", root};
      argv.insert(argv.end(), mark_mounts_.begin(), mark_mounts_.end());
      std::vector<char*> raw;
      for (std::string& a : argv) raw.push_back(a.data());
      raw.push_back(nullptr);
      ::execv("/bin/sh", raw.data());
      ::_exit(127);
    }
    ::close(out[1]);
    Reply reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      reply.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    reply.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 125;
    return reply;
  }

  // A container's `.State` as the engine prints it with {{json .State}}.
  static json state_json(const json& st) {
    const std::string status = st.value("status", "running");
    const bool running = status == "running" || status == "restarting";
    json state = json::object();
    state["Status"] = status;
    state["Running"] = running;
    state["Paused"] = status == "paused";
    state["Restarting"] = status == "restarting";
    state["OOMKilled"] = false;
    state["Dead"] = status == "dead";
    state["Pid"] = status == "running" ? 4242 : 0;
    state["ExitCode"] = st.value("exit_code", 0);
    state["Error"] = st.value("error", "");
    const std::string zero = "0001-01-01T00:00:00Z";
    state["StartedAt"] = st.value("started_at", status == "created" ? zero : "2025-03-01T10:00:00.123456789Z");
    state["FinishedAt"] = st.value("finished_at", running || status == "created" ? zero : "2025-03-01T10:05:00Z");
    if (st.contains("health") && st["health"].is_string()) {
      state["Health"] = {{"Status", st["health"]}, {"FailingStreak", 0}, {"Log", json::array()}};
    }
    return state;
  }

  // `docker restart <name>…`: each known container's name on a line of its
  // own, as Docker prints them; an unknown one fails the call. The
  // container's scripted states are left as they are.
  // `volume rm` of names, as the engine answers: each removed one printed,
  // each unknown one an error. The state is left as it is.
  Reply volume_rm(const json& engine) {
    const json volumes = engine.value("volumes", json::array());
    Reply reply;
    for (std::size_t i = 2; i < args_.size(); ++i) {
      if (args_[i].starts_with("-")) return unknown();
      if (std::any_of(volumes.begin(), volumes.end(), [&](const json& v) { return volume_name(v) == args_[i]; })) {
        reply.out += args_[i] + "\n";
      } else {
        reply.err += "Error: No such volume: " + args_[i] + "\n";
        reply.exit = 1;
      }
    }
    return reply;
  }

  Reply restart(const json& engine) {
    if (args_.size() < 2) return unknown();
    const json containers = engine.value("containers", json::array());
    Reply reply;
    for (std::size_t i = 1; i < args_.size(); ++i) {
      if (args_[i].starts_with("-")) return unknown();
      bool found = false;
      for (const json& c : containers) found = found || c["name"] == args_[i];
      if (found) {
        reply.out += args_[i] + "\n";
      } else {
        reply.err += "Error response from daemon: No such container: " + args_[i] + "\n";
        reply.exit = 1;
      }
    }
    return reply;
  }

  // inspect with the stack-state, health-status and restart-count templates.
  // As the engine does: missing names only add to standard error, and a
  // call that finds nothing prints one empty line.
  Reply inspect_fields(const json& engine) {
    const std::string& format = args_[2];
    // The stack-state template, alone or followed by a tab and the labels.
    const std::string state_template = "{{.Name}}\t{{json .State}}";
    const bool states = format == state_template || format.starts_with(state_template + "\t[");
    // The folder labels as a JSON array: [{{json (index .Config.Labels "key")}},…].
    std::vector<std::string> label_keys;
    for (std::size_t at = format.find("(index .Config.Labels \""); at != std::string::npos;
         at = format.find("(index .Config.Labels \"", at + 1)) {
      const std::size_t from = at + 23;
      label_keys.push_back(format.substr(from, format.find('"', from) - from));
    }
    const bool labels = !label_keys.empty() && (format.front() == '[' || states);
    if (!states && !labels && format != "{{.State.Health.Status}}" && format != "{{.RestartCount}}") return unknown();
    const json containers = engine.value("containers", json::array());
    Reply reply;
    bool found_any = false;
    for (std::size_t i = 3; i < args_.size(); ++i) {
      const json* found = nullptr;
      for (const json& c : containers) {
        if (c["name"] == args_[i]) found = &c;
      }
      if (!found) {
        reply.err += "Error: " + missing_text_ + ": " + args_[i] + "\n";
        reply.exit = 1;
        continue;
      }
      found_any = true;
      const json st = container_state(*found, true);
      json values = json::array();
      for (const std::string& key : label_keys) values.push_back(found->value("labels", json::object()).value(key, ""));
      if (states) {
        reply.out += "/" + args_[i] + "\t" + state_json(st).dump() + (labels ? "\t" + values.dump() : "") + "\n";
      } else if (labels) {
        reply.out += values.dump() + "\n";
      } else if (format == "{{.RestartCount}}") {
        reply.out += std::to_string(st.value("restart_count", 0)) + "\n";
      } else if (st.contains("health") && st["health"].is_string()) {
        reply.out += st["health"].get<std::string>() + "\n";
      } else {
        reply.err +=
            "template parsing error: template: :1:8: executing \"\" at <.State.Health.Status>: map has no "
            "entry for key \"Health\"\n";
        reply.exit = 1;
      }
    }
    if (!found_any) reply.out = "\n";
    return reply;
  }

  std::string program_;
  Args args_;
  json state_;
  json& counters_;
  std::string missing_text_ = "No such object";
  bool mark_passed_ = false;
  std::vector<std::string> mark_mounts_{};
  std::string mark_script_{};
};

// The requests the real client sends the engine for a container `inspect`
// (beside its version ping), as measured against dockerd 20.10 through a
// logging proxy on its socket: with `--type container` one lookup per name;
// without a type, a name that is no container is looked up again as an
// image, a network and a volume, the engine's whole `info` is read (to see
// whether it manages a swarm), and it is looked up as a plugin. Empty for
// any other call: those are not modelled.
json engine_requests(const std::string& program, const Args& args, const json& state) {
  json requests = json::array();
  if (program != "docker" || args.empty() || args[0] != "inspect") return requests;
  const std::string host = env("DOCKER_HOST").value_or(state.value("default_host", kDefaultHost));
  const json engines = state.value("engines", json::object());
  const json containers =
      engines.contains(host) && engines[host].is_object() ? engines[host].value("containers", json::array()) : json();
  bool typed = false;
  Args names;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != "--type" && args[i] != "--format" && args[i] != "-f") {
      names.push_back(args[i]);
      continue;
    }
    if (args[i] == "--type" && i + 1 < args.size()) typed = args[i + 1] == "container";
    ++i;
  }
  for (const std::string& name : names) {
    requests.push_back("container " + name);
    bool known = false;
    if (containers.is_array()) {
      for (const json& c : containers) known = known || c.value("name", "") == name;
    }
    if (typed || known) continue;
    for (const char* kind : {"image ", "network ", "volume "}) requests.push_back(kind + name);
    requests.push_back("info");
    requests.push_back("plugin " + name);
  }
  return requests;
}

class DirLock {
 public:
  explicit DirLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~DirLock() { release(); }
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void write_out(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// For `exec` and `run`: each variable that an option `-e NAME` (no value on
// the command line) hands on, with its value in our environment, which is
// what the engine would give the container; null when it is unset.
json passed_env(const Args& args) {
  json passed = json::object();
  if (args.empty() || (args[0] != "exec" && args[0] != "run")) return passed;
  static const std::vector<std::string> valued = {"-e",       "--env",     "-u",           "--user",
                                                  "-w",       "--workdir", "--network",    "-v",
                                                  "--volume", "--name",    "--entrypoint", "--env-file"};
  for (std::size_t i = 1; i < args.size() && args[i].starts_with("-"); ++i) {
    if (std::find(valued.begin(), valued.end(), args[i]) == valued.end() || i + 1 >= args.size()) continue;
    const std::string& value = args[++i];
    if ((args[i - 1] == "-e" || args[i - 1] == "--env") && value.find('=') == std::string::npos) {
      passed[value] = nullable(env(value.c_str()));
    }
  }
  return passed;
}

int run(int argc, char** argv) {
  std::string program = argc > 0 ? argv[0] : "docker";
  if (const std::size_t slash = program.rfind('/'); slash != std::string::npos) program = program.substr(slash + 1);
  const Args args(argv + std::min(argc, 1), argv + argc);

  const std::optional<std::string> dir = env("QZ_FAKE_DOCKER_DIR");
  if (!dir || dir->empty()) {
    write_out(2, "fake docker: QZ_FAKE_DOCKER_DIR is not set; install the stand-in with FakeDocker\n");
    return kUnknownCall;
  }
  DirLock lock(*dir + "/lock");

  const std::string state_text = read_all(*dir + "/state.json");
  const std::string counters_text = read_all(*dir + "/counters.json");
  json state = json::parse(state_text.empty() ? "{}" : state_text, nullptr, false);
  json counters = json::parse(counters_text.empty() ? "{}" : counters_text, nullptr, false);

  char cwd[4096];
  const json call = {{"program", program},
                     {"argv", args},
                     {"docker_host", nullable(env("DOCKER_HOST"))},
                     {"env_file", nullable(env("ENV_FILE"))},
                     {"cwd", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()},
                     {"path", nullable(env("PATH"))},
                     {"passed_env", passed_env(args)},
                     {"at_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count()},
                     {"engine_requests", state.is_object() ? engine_requests(program, args, state) : json::array()}};
  std::ofstream(*dir + "/calls.jsonl", std::ios::app)
      << call.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";

  if (state.is_discarded() || !state.is_object()) {
    write_out(2, "fake docker: state.json is not a JSON object\n");
    return kUnknownCall;
  }
  if (!counters.is_object()) counters = json::object();

  // A realistic engine takes its time over every call (benchmarks).
  const double latency = program == "docker" ? state.value("latency_seconds", 0.0) : 0.0;
  Reply reply;
  try {
    reply = StandIn(program, args, std::move(state), counters).answer();
  } catch (const json::exception& e) {
    reply = Reply{.err = std::string("fake docker: malformed state: ") + e.what() + "\n", .exit = kUnknownCall};
  }
  std::ofstream(*dir + "/counters.json", std::ios::trunc) << counters.dump();
  lock.release();

  reply.hang_seconds = std::max(reply.hang_seconds, latency);
  if (reply.hang_seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(reply.hang_seconds));
  // Held until the test releases it; a forgotten release ends after five
  // minutes rather than never.
  for (int i = 0; !reply.hold_until.empty() && i < 30000 && !std::filesystem::exists(reply.hold_until); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (program == "docker" && reply.exit == 0) write_copied_files(args, reply);
  write_out(1, reply.out);
  write_out(2, reply.err);
  if (reply.signal > 0) {
    ::signal(reply.signal, SIG_DFL);
    ::kill(::getpid(), reply.signal);
  }
  return reply.exit;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
