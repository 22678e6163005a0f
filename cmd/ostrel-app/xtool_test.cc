// Test tool on the X display, for the desktop program's end-to-end test:
//   ostrel_app_xtool shot OUT.png   the root window as PNG; prints its number of colours
//   ostrel_app_xtool state TITLE    prints "mapped", "unmapped" or "none"
//   ostrel_app_xtool close TITLE    asks the window to close, as a window manager does

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// GTK names its 1x1 client leader after the program; it is no window of it.
bool IsOwnLeader(Display* d, Window w) {
  Atom type = None;
  int format = 0;
  unsigned long n = 0, left = 0;
  unsigned char* data = nullptr;
  bool own = false;
  // Asks for a single item of type WINDOW; a property that is absent or of another type yields no
  // items, and the count check below then fails.
  if (XGetWindowProperty(d, w, XInternAtom(d, "WM_CLIENT_LEADER", False), 0, 1, False, XA_WINDOW, &type, &format, &n,
                         &left, &data) == Success &&
      data != nullptr) {
    // Xlib hands out format 32 items as C longs, the size of a Window, so the cast reads one whole
    // item. A leader names itself in this property, while the windows it leads name the leader.
    own = n == 1 && format == 32 && *reinterpret_cast<Window*>(data) == w;
  }
  if (data != nullptr) XFree(data);
  return own;
}

// The largest window of that title, leaders aside.
Window Find(Display* d, Window w, const char* title, int* best_area = nullptr) {
  int area = 0;
  // The outermost call supplies the running maximum, and the recursive calls share it.
  if (best_area == nullptr) best_area = &area;
  Window found = 0;
  char* name = nullptr;
  if (!IsOwnLeader(d, w) && XFetchName(d, w, &name) && name != nullptr) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    // Strictly larger, so of two windows with equal area the first one visited wins.
    if (match && XGetWindowAttributes(d, w, &a) && a.width * a.height > *best_area) {
      *best_area = a.width * a.height;
      found = w;
    }
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return found;
  for (unsigned i = 0; i < n; ++i) {
    // A child returns a window only if it beat the shared maximum, so a non-zero result is always
    // larger than `found` and may replace it.
    if (Window k = Find(d, kids[i], title, best_area); k != 0) found = k;
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

int Shot(Display* d, const char* out) {
  Window root = DefaultRootWindow(d);
  XWindowAttributes a;
  XGetWindowAttributes(d, root, &a);
  XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return 1;
  // Three bytes a pixel with no padding between rows, matching the row stride of width * 3 given
  // to the pixbuf.
  std::vector<guchar> rgb(static_cast<size_t>(a.width) * a.height * 3);
  std::set<unsigned long> colours;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      // Counts distinct raw pixel values, so a screen of one flat colour gives 1.
      colours.insert(p);
      guchar* o = &rgb[(static_cast<size_t>(y) * a.width + x) * 3];
      // The shifts fit masks of 0xff0000, 0xff00 and 0xff: pixel 0x102030 becomes the bytes 0x10,
      // 0x20, 0x30.
      o[0] = (p & img->red_mask) >> 16;
      o[1] = (p & img->green_mask) >> 8;
      o[2] = p & img->blue_mask;
    }
  }
  XDestroyImage(img);
  // The pixbuf borrows the buffer without copying it, so `rgb` has to stay alive until the save is
  // done.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, a.width, a.height, a.width * 3,
                                           nullptr, nullptr);
  GError* err = nullptr;
  if (!gdk_pixbuf_save(pb, out, "png", &err, nullptr)) {
    std::fprintf(stderr, "%s\n", err->message);
    return 1;
  }
  std::printf("%zu\n", colours.size());
  return 0;
}

}  // namespace

// Exits with 2 for wrong usage or an unknown command, and with 1 when the display, the screenshot
// or the window to close is not available.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s shot OUT.png | state TITLE | close TITLE\n", argv[0]);
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "cannot open the display\n");
    return 1;
  }
  const std::string cmd = argv[1];
  int rc = 0;
  if (cmd == "shot") {
    rc = Shot(d, argv[2]);
  } else {
    Window w = Find(d, DefaultRootWindow(d), argv[2]);
    if (cmd == "state") {
      XWindowAttributes a;
      // IsViewable also requires every ancestor to be mapped, so a mapped window inside an
      // unmapped parent prints "unmapped".
      std::puts(w == 0 ? "none" : (XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable ? "mapped" : "unmapped"));
    } else if (cmd == "close") {
      if (w == 0) {
        rc = 1;
      } else {
        // The ICCCM close request: the client receives it as a message and decides itself what to
        // do, so exit code 0 does not mean that the window is gone.
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the event goes to the client that created the window.
        XSendEvent(d, w, False, NoEventMask, &e);
        XFlush(d);
      }
    } else {
      rc = 2;
    }
  }
  XCloseDisplay(d);
  return rc;
}
