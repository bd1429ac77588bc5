// The table through which the shell's loader reaches the GTK module: one
// entry point, looked up by name after the module is opened.
#pragma once

#include "core/util/openers.h"
#include "shell/shell.h"

namespace qz::shell {

struct ModuleApi {
  RunOutcome (*run)(const ShellConfig&);
  void (*set_ready)();
  void (*release_waiting_calls)();
  void (*emit_event)(const std::string&, const std::string&);
  void (*request_exit)(int);
  void (*show_window)();
  void (*hide_window)();
  void (*navigate)(const std::string&);
  void (*eval_in_page)(const std::string&, std::function<void(bool, std::string)>);
  WindowState (*window_state)();
  std::vector<std::pair<std::string, long>> (*window_colours)();
  void (*resize_window)(int, int);
  void (*move_window)(int, int);
  std::optional<std::string> (*load_settings)();
  void (*save_settings)(const std::string&);
  void (*set_tray_items)(const std::vector<TrayItemUpdate>&);
  std::vector<TrayItemState> (*tray_items)();
  void (*show_dialog)(const DialogRequest&, std::function<void(bool)>);
  void (*open_external_url)(const std::string&, std::function<void(const std::string&)>);
  bool (*tray_host_registered)();
  // Handed the loader's start_opener at once after the module is opened:
  // the module's openings then count against the one bound of the process.
  void (*use_openers_of)(OpenerStart);
};

}  // namespace qz::shell

// The module's one exported symbol.
#define QZ_SHELL_MODULE_ENTRY "qz_shell_module_api"
extern "C" const qz::shell::ModuleApi* qz_shell_module_api();
