// A stand-in program in a Sandbox's bin() whose answers depend on its
// arguments. Each call whose arguments, joined by single spaces, equal a
// scripted key prints that answer's output and error and exits with its
// status; any other call says so on standard error and exits 97, so a test
// never passes on a call it did not expect. Every call is recorded, so a
// test can also show that a program was never run.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/sandbox.h"

namespace qz::test {

class ScriptedTool {
 public:
  // A fresh stand-in: calls recorded by an earlier one of the same name are
  // forgotten.
  ScriptedTool(Sandbox& sandbox, std::string name) : sandbox_(sandbox), name_(std::move(name)) {
    std::error_code ec;
    fs::remove(calls_path(), ec);
  }

  ScriptedTool& on(const std::string& args, const std::string& out, int status = 0, const std::string& err = "") {
    const fs::path dir = sandbox_.root() / "tool-answers" / name_;
    const std::string stem = (dir / std::to_string(answers_.size())).string();
    write_text(stem + ".out", out);
    write_text(stem + ".err", err);
    answers_.push_back({args, stem, status});
    install();
    return *this;
  }

  // Puts the stand-in on PATH with nothing scripted: every call fails.
  ScriptedTool& installed() {
    install();
    return *this;
  }

  const std::string& name() const { return name_; }

  // The arguments of every call so far, each call's joined by single spaces.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_text(calls_path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  struct Answer {
    std::string args;
    std::string stem;
    int status;
  };

  static std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  fs::path calls_path() const { return sandbox_.root() / "tool-calls" / name_; }

  void install() {
    fs::create_directories(calls_path().parent_path());
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + quoted(calls_path().string()) + "\ncase \"$*\" in\n";
    for (const Answer& a : answers_) {
      script += "  " + quoted(a.args) + ") cat " + quoted(a.stem + ".out") + "; cat " + quoted(a.stem + ".err") +
                " >&2; exit " + std::to_string(a.status) + ";;\n";
    }
    script += "  *) echo \"" + name_ + ": unexpected call: $*\" >&2; exit 97;;\nesac\n";
    sandbox_.add_program(name_, script);
  }

  Sandbox& sandbox_;
  std::string name_;
  std::vector<Answer> answers_;
};

}  // namespace qz::test
