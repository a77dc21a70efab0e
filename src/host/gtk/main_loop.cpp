#include "host/gtk/main_loop.h"

#include <glib.h>

#include <utility>

namespace tarsel::host::gtk {

void on_main_loop(std::function<void()> work) {
  // Not g_main_context_invoke: when no thread holds the context at that moment (before the loop
  // runs, after it ended, or between the iterations of a caller that steps it), that runs the
  // work on the calling thread.
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  auto* owned = new std::function<void()>(std::move(work));
  (void)g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace tarsel::host::gtk
