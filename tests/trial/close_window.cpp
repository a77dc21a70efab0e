// Closes a window the way a window manager does when its user clicks the window's close button:
// a WM_DELETE_WINDOW message of the WM_PROTOCOLS kind, which the program answers by closing
// itself. The test sessions run no window manager, so this stands in for one.
//   tarsel-close-window <window id>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: tarsel-close-window <window id>\n", stderr);
    return 2;
  }
  char* end = nullptr;
  const unsigned long id = std::strtoul(argv[1], &end, 0);
  if (end == argv[1] || *end != '\0' || id == 0) {
    std::fprintf(stderr, "tarsel-close-window: '%s' is no window id\n", argv[1]);
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fputs("tarsel-close-window: cannot open the display\n", stderr);
    return 1;
  }
  const Window window = id;
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);

  // A window that does not take part in the protocol would be destroyed by a window manager
  // instead: say so rather than pretend it was asked.
  bool takes_part = false;
  Atom* list = nullptr;
  int count = 0;
  if (XGetWMProtocols(display, window, &list, &count) != 0) {
    for (int i = 0; i < count; ++i) takes_part = takes_part || list[i] == delete_window;
    XFree(list);
  }
  if (!takes_part) {
    std::fprintf(stderr, "tarsel-close-window: window %s does not take WM_DELETE_WINDOW\n", argv[1]);
    XCloseDisplay(display);
    return 1;
  }

  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = protocols;
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(delete_window);
  event.xclient.data.l[1] = CurrentTime;
  const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0 ? 0 : 1;
}
