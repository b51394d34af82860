// tarno-screenshot: saves the whole X11 screen of $DISPLAY as a PNG (pictures of the
// window in a real broadcast, where no other capture tool is installed).
//
//   tarno-screenshot <out.png>

#include <gdk/gdk.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarno-screenshot <out.png>\n");
    return 2;
  }
  if (!gdk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  GError* err = nullptr;
  if (!pb || !gdk_pixbuf_save(pb, argv[1], "png", &err, nullptr)) {
    std::fprintf(stderr, "cannot save %s: %s\n", argv[1], err ? err->message : "no picture");
    return 1;
  }
  g_object_unref(pb);
  return 0;
}
