// The shell's free functions, forwarding to the GTK module once it is open.
// Nothing here links GTK or WebKit: the command-line modes, which never call
// load_shell(), keep those libraries out of the process.
#include <dlfcn.h>

#include <atomic>

#include "core/util/openers.h"
#include "shell/module_api.h"
#include "shell/shell.h"

namespace qz::shell {
namespace {

std::atomic<const ModuleApi*> loaded{nullptr};

const ModuleApi* api() { return loaded.load(std::memory_order_acquire); }

}  // namespace

std::optional<std::string> load_shell(const std::filesystem::path& module) {
  if (api() != nullptr) return std::nullopt;
  // Never closed: the module's threads and callbacks live until the process
  // ends.
  void* lib = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return std::string(why != nullptr ? why : "cannot open the window module");
  }
  auto entry = reinterpret_cast<const ModuleApi* (*)()>(::dlsym(lib, QZ_SHELL_MODULE_ENTRY));
  if (entry == nullptr) return "the window module has no entry point: " + module.string();
  const ModuleApi* module_api = entry();
  // The module carries its own copy of util: its openings are started by
  // ours, so that the program's folder and address openings share one bound
  // and one wait.
  module_api->use_openers_of(&start_opener);
  loaded.store(module_api, std::memory_order_release);
  return std::nullopt;
}

RunOutcome run_shell(const ShellConfig& config) {
  if (api() == nullptr) return {.start_error = "the window module is not loaded"};
  return api()->run(config);
}

void set_ready() {
  if (api() != nullptr) api()->set_ready();
}

void release_waiting_calls() {
  if (api() != nullptr) api()->release_waiting_calls();
}

void emit_event(const std::string& event, const std::string& payload_json) {
  if (api() != nullptr) api()->emit_event(event, payload_json);
}

void request_exit(int status) {
  if (api() != nullptr) api()->request_exit(status);
}

void show_window() {
  if (api() != nullptr) api()->show_window();
}

void hide_window() {
  if (api() != nullptr) api()->hide_window();
}

void navigate(const std::string& url) {
  if (api() != nullptr) api()->navigate(url);
}

void eval_in_page(const std::string& body, std::function<void(bool, std::string)> done) {
  if (api() == nullptr) {
    done(false, "the window module is not loaded");
    return;
  }
  api()->eval_in_page(body, std::move(done));
}

WindowState window_state() { return api() != nullptr ? api()->window_state() : WindowState{}; }

std::vector<std::pair<std::string, long>> window_colours() {
  return api() != nullptr ? api()->window_colours() : std::vector<std::pair<std::string, long>>{};
}

void resize_window(int width, int height) {
  if (api() != nullptr) api()->resize_window(width, height);
}

void move_window(int x, int y) {
  if (api() != nullptr) api()->move_window(x, y);
}

std::optional<std::string> load_settings() { return api() != nullptr ? api()->load_settings() : std::nullopt; }

void save_settings(const std::string& entries_json) {
  if (api() != nullptr) api()->save_settings(entries_json);
}

void set_tray_items(const std::vector<TrayItemUpdate>& updates) {
  if (api() != nullptr) api()->set_tray_items(updates);
}

std::vector<TrayItemState> tray_items() {
  return api() != nullptr ? api()->tray_items() : std::vector<TrayItemState>{};
}

void show_dialog(const DialogRequest& dialog, std::function<void(bool)> on_answer) {
  if (api() != nullptr) api()->show_dialog(dialog, std::move(on_answer));
}

bool tray_host_registered() { return api() != nullptr && api()->tray_host_registered(); }

void open_external_url(const std::string& url, std::function<void(const std::string& reason)> failed) {
  if (api() == nullptr) {
    if (failed) failed("the window module is not loaded");
    return;
  }
  api()->open_external_url(url, std::move(failed));
}

}  // namespace qz::shell
