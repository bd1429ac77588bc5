#include "tests/support/fake_docker/fake_docker.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

#include "core/docker/docker_program.h"

namespace qz::test {
namespace {

using nlohmann::json;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_all(const fs::path& path, const std::string& text) {
  // Through a rename, so that a stand-in running at this moment never reads
  // half a state.
  const fs::path temp = path.string() + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename puts the file in
    // place.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + temp.string());
  }
  fs::rename(temp, path);
}

std::optional<std::string> optional_string(const json& v) {
  return v.is_string() ? std::optional<std::string>(v.get<std::string>()) : std::nullopt;
}

json reply_json(const FakeReply& r) {
  json reply = {{"stdout", r.stdout_text},
                {"stderr", r.stderr_text},
                {"exit", r.exit},
                {"hang_seconds", r.hang_seconds},
                {"signal", r.signal}};
  if (!r.files.empty()) reply["files"] = r.files;
  if (!r.hold_until.empty()) reply["hold_until"] = r.hold_until;
  return reply;
}

}  // namespace

FakeDocker::FakeDocker(const fs::path& bin, const fs::path& dir) : bin_(bin), dir_(dir) {
  fs::create_directories(dir_);
  for (const char* name : {"usr-local-bin", "opt-homebrew-bin", "docker-app-bin"}) {
    install_dirs_.push_back(dir_ / "install-dirs" / name);
    fs::create_directories(install_dirs_.back());
  }
  set_docker_install_dirs_for_testing(install_dirs_);
  // Copied into a string before setenv, which may invalidate the pointer getenv returned.
  if (const char* old = std::getenv("QZ_FAKE_DOCKER_DIR")) saved_dir_env_ = old;
  ::setenv("QZ_FAKE_DOCKER_DIR", dir_.c_str(), 1);
  // The state is on disk before the link exists, so the first call through the link already finds
  // it.
  save();
  install_as(bin_);
}

// Puts the earlier environment value back, but resets the install folders to no override, not to
// one set before. The link and the files in dir_ stay on disk.
FakeDocker::~FakeDocker() {
  set_docker_install_dirs_for_testing(std::nullopt);
  if (saved_dir_env_) {
    ::setenv("QZ_FAKE_DOCKER_DIR", saved_dir_env_->c_str(), 1);
  } else {
    ::unsetenv("QZ_FAKE_DOCKER_DIR");
  }
}

fs::path FakeDocker::program_file() { return QZ_FAKE_DOCKER_PROGRAM; }

fs::path FakeDocker::install_as(const fs::path& folder, const std::string& name) const {
  fs::create_directories(folder);
  const fs::path link = folder / name;
  std::error_code ec;
  // create_symlink fails on an existing path, so an earlier link of that name goes first.
  fs::remove(link, ec);
  fs::create_symlink(program_file(), link);
  return link;
}

void FakeDocker::install_getent() const { install_as(bin_, "getent"); }

void FakeDocker::edit(const std::function<void(json&)>& change) {
  change(state_);
  save();
}

void FakeDocker::save() const { write_all(dir_ / "state.json", state_.dump(2)); }

void FakeDocker::add_engine(const std::string& host, const std::string& server_version) {
  edit([&](json& s) { s["engines"][host]["server_version"] = server_version; });
}

// The merge is shallow: {"down": true} leaves the containers alone, while a "containers" member
// replaces the whole list. An unknown host gets a new engine.
void FakeDocker::set_engine(const std::string& host, const json& members) {
  edit([&](json& s) { s["engines"][host].update(members); });
}

void FakeDocker::add_container(const std::string& host, const std::string& name, std::vector<ContainerStep> steps,
                               const std::string& ports) {
  json states = json::array();
  for (const ContainerStep& st : steps) {
    states.push_back({{"status", st.status},
                      {"health", st.health ? json(*st.health) : json(nullptr)},
                      {"exit_code", st.exit_code},
                      {"restart_count", st.restart_count},
                      {"error", st.error}});
    if (st.started_at) states.back()["started_at"] = *st.started_at;
    if (st.finished_at) states.back()["finished_at"] = *st.finished_at;
  }
  edit([&](json& s) {
    s["engines"][host]["containers"].push_back({{"name", name}, {"ports", ports}, {"states", states}});
  });
}

void FakeDocker::set_compose_reply(const std::string& verb, const FakeReply& reply) {
  edit([&](json& s) { s["compose_replies"][verb] = reply_json(reply); });
}

void FakeDocker::add_network(const std::string& host, const std::string& name) {
  edit([&](json& s) { s["engines"][host]["networks"].push_back(name); });
}

void FakeDocker::add_volume(const std::string& host, const std::string& name,
                            const std::map<std::string, std::string>& labels) {
  edit([&](json& s) {
    if (labels.empty()) {
      s["engines"][host]["volumes"].push_back(name);
    } else {
      s["engines"][host]["volumes"].push_back({{"name", name}, {"labels", labels}});
    }
  });
}

void FakeDocker::add_context(const std::string& name, const std::string& host) {
  edit([&](json& s) { s["contexts"].push_back({{"name", name}, {"host", host}}); });
}

void FakeDocker::set_compose_version(const std::optional<std::string>& version) {
  edit([&](json& s) {
    if (version) {
      s["compose_version"] = *version;
    } else {
      s.erase("compose_version");
    }
  });
}

void FakeDocker::set_group(const std::string& name, const std::string& line) {
  edit([&](json& s) { s["groups"][name] = line; });
}

void FakeDocker::add_rule(json rule, const std::vector<FakeReply>& replies, const AnswerOptions& options) {
  rule["program"] = options.program;
  rule["responses"] = json::array();
  for (const FakeReply& r : replies) rule["responses"].push_back(reply_json(r));
  if (options.docker_host) rule["docker_host"] = *options.docker_host;
  edit([&](json& s) {
    json& rules = s["rules"];
    if (!rules.is_array()) rules = json::array();
    // Counters are keyed by a rule's position, so inserting in front shifts them. If the rule at
    // position 0 has answered twice, a rule put before it takes over that count and starts with
    // its third reply, or its last if it has fewer.
    if (options.before_earlier)
      rules.insert(rules.begin(), std::move(rule));
    else
      rules.push_back(std::move(rule));
  });
}

void FakeDocker::answer(const std::vector<std::string>& argv, std::vector<FakeReply> replies,
                        const AnswerOptions& options) {
  add_rule({{"argv", argv}}, replies, options);
}

void FakeDocker::answer_prefix(const std::vector<std::string>& prefix, std::vector<FakeReply> replies,
                               const AnswerOptions& options) {
  add_rule({{"argv_prefix", prefix}}, replies, options);
}

std::vector<FakeDockerCall> FakeDocker::calls() const {
  std::vector<FakeDockerCall> calls;
  std::istringstream lines(read_all(dir_ / "calls.jsonl"));
  for (std::string line; std::getline(lines, line);) {
    // Parsing without exceptions turns a broken line, such as one still being written, into a
    // discarded value, which the next check skips. A missing log reads as empty text and gives no
    // calls.
    const json j = json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    std::map<std::string, std::optional<std::string>> passed;
    if (j.contains("passed_env") && j["passed_env"].is_object()) {
      for (const auto& [name, value] : j["passed_env"].items()) passed[name] = optional_string(value);
    }
    calls.push_back(FakeDockerCall{.program = j.value("program", ""),
                                   .argv = j.value("argv", std::vector<std::string>{}),
                                   .docker_host = optional_string(j["docker_host"]),
                                   .env_file = optional_string(j["env_file"]),
                                   .cwd = j.value("cwd", ""),
                                   .path = optional_string(j["path"]),
                                   .passed_env = std::move(passed),
                                   .at_ms = j.value("at_ms", std::int64_t{0}),
                                   .engine_requests = j.value("engine_requests", std::vector<std::string>{})});
  }
  return calls;
}

// The size check comes first because std::equal would otherwise read past the end of argv. An
// empty prefix matches every call, so count() with its defaults counts all docker calls.
bool FakeDockerCall::starts_with(const std::vector<std::string>& prefix) const {
  return argv.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), argv.begin());
}

std::vector<FakeDockerCall> FakeDocker::calls_starting(const std::vector<std::string>& prefix,
                                                       const std::string& program) const {
  std::vector<FakeDockerCall> found;
  for (FakeDockerCall& c : calls()) {
    if (c.program == program && c.starts_with(prefix)) found.push_back(std::move(c));
  }
  return found;
}

std::size_t FakeDocker::count(const std::vector<std::string>& prefix, const std::string& program) const {
  return calls_starting(prefix, program).size();
}

// Sequences keep their place, as the counters live in a file of their own; reset_sequences() is
// the counterpart that leaves the log alone.
void FakeDocker::clear_calls() const {
  std::error_code ec;
  fs::remove(dir_ / "calls.jsonl", ec);
}

void FakeDocker::reset_sequences() const {
  std::error_code ec;
  fs::remove(dir_ / "counters.json", ec);
}

}  // namespace qz::test
