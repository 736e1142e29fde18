/*
 * Looks at a process's windows from outside, as another X client would, and can ask them to close
 * or take the focus away. Each public function opens its own display connection, which closes when
 * the function returns, and gives zero, false or an empty result when there is no display. Windows
 * are matched to the process through their _NET_WM_PID property, so one that does not carry it is
 * not found.
 */
#include "x_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>
#include <vector>

namespace window_testing {
namespace {

using DisplayPtr = std::unique_ptr<Display, decltype(&XCloseDisplay)>;

// Windows of the program come and go while they are looked at: a request on
// one that has just gone fails, and the default handler would end the test.
int ignore_error(Display*, XErrorEvent*) { return 0; }

// The error handler belongs to the whole process, not to this connection, and stays set
// afterwards.
DisplayPtr open_display() {
  XSetErrorHandler(ignore_error);
  return DisplayPtr(XOpenDisplay(nullptr), &XCloseDisplay);
}

long pid_of(Display* display, ::Window window) {
  // With True the atom is looked up but not created. If it does not exist, no window can carry the
  // property, and -1 matches no process.
  const Atom wm_pid = XInternAtom(display, "_NET_WM_PID", True);
  if (wm_pid == None) return -1;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  long pid = -1;
  if (XGetWindowProperty(display, window, wm_pid, 0, 1, False, XA_CARDINAL, &type, &format, &items, &left, &data) ==
          Success &&
      data != nullptr && items == 1 && format == 32) {
    // Xlib stores a 32-bit item in an unsigned long, also where that is 64 bits wide, hence the
    // cast.
    pid = static_cast<long>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data != nullptr) XFree(data);
  return pid;
}

std::vector<::Window> shown(Display* display, pid_t pid) {
  std::vector<::Window> found;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return found;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attributes{};
    // A window that vanished since the query fails here and is skipped, as is one that is not
    // mapped.
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    if (pid_of(display, children[i]) == pid) found.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

size_t shown_windows_of(pid_t pid) {
  auto display = open_display();
  return display ? shown(display.get(), pid).size() : 0;
}

size_t close_windows_of(pid_t pid) {
  auto display = open_display();
  if (!display) return 0;
  const auto windows = shown(display.get(), pid);
  for (::Window window : windows) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    XSendEvent(display.get(), window, False, NoEventMask, &event);
  }
  XFlush(display.get());
  // Counts the windows asked, not those closed; the program may take its time or refuse.
  return windows.size();
}

bool focus_is_with(pid_t pid) {
  auto display = open_display();
  if (!display) return false;
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(display.get(), &focus, &revert);
  // The focus may sit in a child of the top-level window.
  for (::Window at = focus; at != 0 && at != PointerRoot && at != DefaultRootWindow(display.get());) {
    // Checked at each level on the way up, since the property may sit on an ancestor of the
    // focused window.
    if (pid_of(display.get(), at) == pid) return true;
    ::Window root = 0, parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display.get(), at, &root, &parent, &children, &count)) break;
    if (children != nullptr) XFree(children);
    at = parent;
  }
  return false;
}

std::vector<uint32_t> icon_of(pid_t pid) {
  std::vector<uint32_t> icon;
  auto display = open_display();
  if (!display) return icon;
  const auto windows = shown(display.get(), pid);
  // With several windows it would be unclear whose icon is meant, so the result is empty.
  if (windows.size() != 1) return icon;
  const Atom wm_icon = XInternAtom(display.get(), "_NET_WM_ICON", False);
  Atom type = None;
  int format = 0;
  unsigned long items = 0, left = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units: 1 << 20 allows 1,048,576 items, while a 256 by 256 image needs
  // 65,538 with its width and height.
  if (XGetWindowProperty(display.get(), windows.front(), wm_icon, 0, 1 << 20, False, XA_CARDINAL, &type, &format,
                         &items, &left, &data) == Success &&
      data != nullptr && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = 0; i < items; ++i) icon.push_back(static_cast<uint32_t>(values[i]));
  }
  if (data != nullptr) XFree(data);
  return icon;
}

void focus_root() {
  auto display = open_display();
  if (!display) return;
  XSetInputFocus(display.get(), DefaultRootWindow(display.get()), RevertToPointerRoot, CurrentTime);
  XFlush(display.get());
}

}  // namespace window_testing
