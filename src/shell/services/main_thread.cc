#include "shell/services/main_thread.h"

#include <glib.h>

#include <utility>

namespace qz::shell {

void run_on_main_thread(std::function<void()> work) {
  // g_main_context_invoke would run the work on the caller's thread whenever
  // no loop holds the context, a worker included; only the loop's own thread
  // may run it at once.
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto* task = new std::function<void()>(std::move(work));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}

}  // namespace qz::shell
