// Bringing work back to the main loop, where GTK's and WebKit's objects may be touched: answers
// given on the runtime's threads or on a component's own thread are delivered through it.
//
// Threading: callable from any thread; the work runs on the thread that owns the default main
// context (the main thread, inside the event loop).
#pragma once

#include <functional>

namespace tarsel::host::gtk {

// Runs `work` at once when the caller is the main loop's own thread, otherwise queues it there.
// It never runs on the calling thread otherwise, even while no loop is iterating.
void on_main_loop(std::function<void()> work);

}  // namespace tarsel::host::gtk
