// The broadcast window on Linux: GTK 3 with the layout table, palette, font and texts
// of the Win32 window, driven by the same broadcastWindowModel. Every GTK call runs
// on the thread that runs gtk_main; background tasks reach it only through wake(),
// which queues a refresh on GTK's main context.

#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "app/broadcast_window_ui.h"
#include "app/window_probe.h"
#include "common/file.h"

namespace tarno {

namespace {

std::string cssColor(windowColor c) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "rgb(%d,%d,%d)", c.r, c.g, c.b);
  return buf;
}

// The check box's square, as the system draws it at 96 DPI; it grows with the DPI.
constexpr int windowCheckBoxUnits = 13;

// The style sheet of the window at a DPI: the palette, and the Consolas face at
// 14 px per 96 DPI (the nearest monospace face stands in where Consolas is missing;
// fontconfig supplies the Chinese glyphs).
std::string windowCSS(int dpi) {
  std::string px = std::to_string(-windowFontHeight(dpi)) + "px";
  std::string text = cssColor(windowTextColor), input = cssColor(windowInputColor);
  std::string font = "font-family: Consolas, \"DejaVu Sans Mono\", \"WenQuanYi Micro Hei Mono\", monospace; font-size: " +
                     px + "; font-weight: 400;";
  std::string css;
  css += "window.tarno, window.tarno fixed { background-color: " + cssColor(windowBackgroundColor) +
         "; background-image: none; }\n";
  css += "window.tarno label, window.tarno entry, window.tarno button, window.tarno combobox, window.tarno menuitem, "
         "window.tarno cellview { " + font + " }\n";
  // Controls change colour at once, as the Win32 window's owner-drawn buttons do (the
  // theme would fade them).
  css += "window.tarno * { transition: none; }\n";
  css += "window.tarno label { color: " + text + "; }\n";
  // The theme's minimum heights and vertical padding would make the link box and the
  // combo boxes taller than the layout table at 96 DPI; the table decides.
  const std::string rows = "min-height: 0; padding-top: 0; padding-bottom: 0; ";
  css += "window.tarno entry { color: " + text + "; background-color: " + input +
         "; background-image: none; border: 1px solid " + text + "; border-radius: 0; box-shadow: none; " + rows +
         "}\n";
  css += "window.tarno combobox button { color: " + text + "; background-color: " + input +
         "; background-image: none; border: 1px solid " + input + "; border-radius: 0; box-shadow: none; "
         "text-shadow: none; " + rows + "}\n";
  css += "window.tarno combobox cellview, window.tarno combobox arrow { color: " + text + "; }\n";
  css += "menu, .menu, menu menuitem { color: " + text + "; background-color: " + input + "; }\n";
  css += "menu menuitem:hover { background-color: " + cssColor(windowAccentColor) + "; }\n";
  css += "window.tarno checkbutton label { color: " + text + "; }\n";
  std::string box = std::to_string(scale(windowCheckBoxUnits, dpi)) + "px";
  css += "window.tarno checkbutton check { background-color: " + input + "; background-image: none; border: 1px solid " +
         text + "; color: " + text + "; min-width: " + box + "; min-height: " + box + "; }\n";
  css += "window.tarno button.owner { color: " + cssColor(windowButtonTextColor) + "; background-color: " +
         cssColor(windowAccentColor) +
         "; background-image: none; border: none; border-radius: 0; box-shadow: none; text-shadow: none; "
         "padding: 0; }\n";
  css += "window.tarno button.owner label { color: " + cssColor(windowButtonTextColor) + "; }\n";
  css += "window.tarno button.owner:disabled { background-color: " + cssColor(windowMutedColor) + "; }\n";
  css += "window.tarno button.owner:disabled label { color: " + cssColor(windowButtonTextColor) + "; }\n";
  return css;
}

// Windows scales a desktop in steps of 24 DPI (100 %, 125 %, 150 % …); a monitor's
// physical density is snapped to the nearest step, never below 96.
int snappedDPI(double physical) {
  if (!(physical > 0)) return windowBaseDPI;
  int steps = static_cast<int>(std::lround(physical / 24.0));
  return std::max(windowBaseDPI, steps * 24);
}

// The DPI of the window: the desktop's text DPI (Xft.dpi) when it sets one other than
// GTK's own default of 96; otherwise the physical density of the X screen (what
// "Xvfb -dpi" and a server's DisplaySize set), else of the monitor under the window,
// snapped to a scaling step.
int currentDPI(GtkWidget* window) {
  int xft = 0;
  if (auto* s = gtk_settings_get_default()) g_object_get(s, "gtk-xft-dpi", &xft, nullptr);
  if (xft > 0 && xft != windowBaseDPI * 1024) return std::max(1, static_cast<int>(std::lround(xft / 1024.0)));
  if (GdkScreen* screen = gdk_screen_get_default()) {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    int mm = gdk_screen_get_height_mm(screen), px = gdk_screen_get_height(screen);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (mm > 0 && px > 0) return snappedDPI(px * 25.4 / mm);
  }
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return windowBaseDPI;
  GdkMonitor* m = nullptr;
  if (window && gtk_widget_get_window(window)) m = gdk_display_get_monitor_at_window(d, gtk_widget_get_window(window));
  if (!m) m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return windowBaseDPI;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  int mm = gdk_monitor_get_height_mm(m);
  if (mm <= 0 || g.height <= 0) return windowBaseDPI;
  return snappedDPI(g.height * gdk_monitor_get_scale_factor(m) * 25.4 / mm);
}

class gtkWindow final : public windowControlsPort {
 public:
  gtkWindow(std::shared_ptr<broadcastWindowModel> model) : model_(std::move(model)) {}

  void build() {
    dpi_ = currentDPI(nullptr);
    css_ = gtk_css_provider_new();
    applyCSS();
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css_),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(windowTitleText).c_str());
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_style_context_add_class(gtk_widget_get_style_context(window_), "tarno");
    // A dark theme variant where the theme has one (the title bar of client-side decorations).
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    fixed_ = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window_), fixed_);

    for (const auto& spec : windowControlTable) {
      GtkWidget* w = nullptr;
      std::string text(spec.text);
      switch (spec.kind) {
        case controlKind::label:
          w = gtk_label_new(text.c_str());
          gtk_label_set_xalign(GTK_LABEL(w), 0);
          gtk_label_set_ellipsize(GTK_LABEL(w), PANGO_ELLIPSIZE_END);
          gtk_label_set_single_line_mode(GTK_LABEL(w), TRUE);
          break;
        case controlKind::combo: w = gtk_combo_box_text_new(); break;
        case controlKind::check: w = gtk_check_button_new_with_label(text.c_str()); break;
        case controlKind::button:
          w = gtk_button_new_with_label(text.c_str());
          gtk_style_context_add_class(gtk_widget_get_style_context(w), "owner");
          g_signal_connect(w, "clicked", G_CALLBACK(onClicked), this);
          break;
        case controlKind::edit:
          w = gtk_entry_new();
          gtk_editable_set_editable(GTK_EDITABLE(w), FALSE);
          break;
      }
      widgets_[static_cast<size_t>(spec.which)] = w;
      gtk_fixed_put(GTK_FIXED(fixed_), w, 0, 0);
    }
    for (auto p : qualityPresets)
      gtk_combo_box_text_append_text(GTK_COMBO_BOX_TEXT(at(windowControl::quality)), std::string(p.text).c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(at(windowControl::quality)), 0);
    setItems(windowControl::node, {std::string(windowCloudNodeText)});
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(at(windowControl::audio)), TRUE);
    for (auto c : {windowControl::start, windowControl::stop, windowControl::copy, windowControl::copyDiag})
      gtk_widget_set_sensitive(at(c), FALSE);
    layout();

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(onDestroy), this);
    g_signal_connect(gtk_settings_get_default(), "notify::gtk-xft-dpi", G_CALLBACK(onDPIChanged), this);
    gtk_widget_show_all(window_);
  }

  // Moves and sizes every control for the current DPI; the window is 620 × 430 units.
  void layout() {
    for (const auto& spec : windowControlTable) {
      auto r = spec.rect;
      // A GTK combo box opens its list as a pop-up of its own; the box itself stands
      // as high as a row, centred on its label.
      if (spec.kind == controlKind::combo) r.height = comboClosedHeightUnits;
      auto s = scale(r, dpi_);
      GtkWidget* w = at(spec.which);
      gtk_fixed_move(GTK_FIXED(fixed_), w, s.x, s.y);
      gtk_widget_set_size_request(w, s.width, s.height);
    }
    int width = scale(windowWidthUnits, dpi_), height = scale(windowHeightUnits, dpi_);
    gtk_widget_set_size_request(fixed_, width, height);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_resize(GTK_WINDOW(window_), width, height);
  }

  void applyCSS() {
    auto css = windowCSS(dpi_);
    gtk_css_provider_load_from_data(css_, css.c_str(), -1, nullptr);
  }

  bool alive() const { return window_ != nullptr; }
  broadcastWindowModel* model() const { return model_.get(); }
  GtkWidget* window() const { return window_; }
  int dpi() const { return dpi_; }

  void destroy() {
    if (window_) gtk_widget_destroy(window_);
  }

  // What the controls show now, read back from the toolkit (not from the model), and
  // where it placed them.
  windowProbeState probe() const {
    windowProbeState p;
    p.Title = gtk_window_get_title(GTK_WINDOW(window_));
    p.DPI = dpi_;
    if (GdkWindow* gw = gtk_widget_get_window(window_)) {
      p.Width = gdk_window_get_width(gw);
      p.Height = gdk_window_get_height(gw);
    }
    for (const auto& spec : windowControlTable) {
      GtkWidget* w = at(spec.which);
      windowProbeControl c;
      c.Name = windowControlNames[static_cast<size_t>(spec.which)];
      c.Enabled = gtk_widget_get_sensitive(w);
      switch (spec.kind) {
        case controlKind::label: c.Text = gtk_label_get_text(GTK_LABEL(w)); break;
        case controlKind::edit: c.Text = gtk_entry_get_text(GTK_ENTRY(w)); break;
        case controlKind::check:
          c.Checked = gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w));
          [[fallthrough]];
        case controlKind::button:
          if (const char* t = gtk_button_get_label(GTK_BUTTON(w))) c.Text = t;
          break;
        case controlKind::combo: {
          if (gchar* t = gtk_combo_box_text_get_active_text(GTK_COMBO_BOX_TEXT(w))) {
            c.Text = t;
            g_free(t);
          }
          GtkTreeModel* m = gtk_combo_box_get_model(GTK_COMBO_BOX(w));
          GtkTreeIter it;
          for (bool ok = m && gtk_tree_model_get_iter_first(m, &it); ok; ok = gtk_tree_model_iter_next(m, &it)) {
            gchar* t = nullptr;
            gtk_tree_model_get(m, &it, 0, &t, -1);
            c.Items.push_back(t ? t : "");
            g_free(t);
          }
          break;
        }
      }
      GtkAllocation a;
      gtk_widget_get_allocation(w, &a);
      c.X = a.x;
      c.Y = a.y;
      c.Width = a.width;
      c.Height = a.height;
      p.Controls.push_back(std::move(c));
    }
    return p;
  }

  // ---- windowControlsPort ----
  void setItems(windowControl combo, const std::vector<std::string>& items) override {
    auto* box = GTK_COMBO_BOX_TEXT(at(combo));
    gtk_combo_box_text_remove_all(box);
    for (const auto& i : items) gtk_combo_box_text_append_text(box, i.c_str());
    gtk_combo_box_set_active(GTK_COMBO_BOX(box), items.empty() ? -1 : 0);
  }
  int selected(windowControl combo) override { return gtk_combo_box_get_active(GTK_COMBO_BOX(at(combo))); }
  bool checked(windowControl box) override { return gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(at(box))); }
  void setText(windowControl c, const std::string& text) override {
    GtkWidget* w = at(c);
    switch (controlSpecOf(c).kind) {
      case controlKind::label:
        if (text != gtk_label_get_text(GTK_LABEL(w))) gtk_label_set_text(GTK_LABEL(w), text.c_str());
        break;
      case controlKind::edit:
        // Setting the same text again would drop the user's selection in the link.
        if (text != gtk_entry_get_text(GTK_ENTRY(w))) gtk_entry_set_text(GTK_ENTRY(w), text.c_str());
        break;
      case controlKind::button:
      case controlKind::check: gtk_button_set_label(GTK_BUTTON(w), text.c_str()); break;
      case controlKind::combo: break;
    }
  }
  void setEnabled(windowControl c, bool on) override {
    if (static_cast<bool>(gtk_widget_get_sensitive(at(c))) != on) gtk_widget_set_sensitive(at(c), on);
  }
  void setDiagBusy(bool busy) override {
    std::string t(buttonText(controlSpecOf(windowControl::diag).id, busy));
    if (t != gtk_button_get_label(GTK_BUTTON(at(windowControl::diag))))
      gtk_button_set_label(GTK_BUTTON(at(windowControl::diag)), t.c_str());
  }
  bool copyText(const std::string& text) override {
    if (text.find('\0') != std::string::npos) return false;
    GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!cb) return false;
    gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
    gtk_clipboard_store(cb);
    return true;
  }

 private:
  GtkWidget* at(windowControl c) const { return widgets_[static_cast<size_t>(c)]; }

  static void onClicked(GtkButton* b, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    for (const auto& spec : windowControlTable)
      if (w->at(spec.which) == GTK_WIDGET(b)) w->model_->command(spec.id, *w);
  }
  static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    // Closing: background tasks stop touching the window, then it goes.
    w->model_->markClosed();
    w->model_->appContext().cancel();
    return FALSE;  // let GTK destroy it
  }
  static void onDestroy(GtkWidget*, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    w->window_ = nullptr;
    gtk_main_quit();
  }
  static void onDPIChanged(GObject*, GParamSpec*, gpointer self) {
    auto* w = static_cast<gtkWindow*>(self);
    if (!w->window_) return;
    w->dpi_ = currentDPI(w->window_);
    w->applyCSS();
    w->layout();
  }

  std::shared_ptr<broadcastWindowModel> model_;
  GtkCssProvider* css_ = nullptr;
  GtkWidget* window_ = nullptr;
  GtkWidget* fixed_ = nullptr;
  std::array<GtkWidget*, windowControlCount> widgets_{};
  int dpi_ = windowBaseDPI;
};

// The one window of the process, reached by the refresh that wake() queues.
gtkWindow* theWindow = nullptr;

// Where the window reports what it shows (TARNO_WINDOW_PROBE), and what it last wrote.
std::string probePath;
std::string probeWritten;

void writeProbe() {
  if (probePath.empty() || !theWindow || !theWindow->alive()) return;
  auto text = json::encode(theWindow->probe());
  if (text == probeWritten) return;
  if (writeFileAtomic(probePath, text)) probeWritten = std::move(text);
}

gboolean refreshOnWindowThread(gpointer) {
  if (theWindow && theWindow->alive()) {
    theWindow->model()->refresh(*theWindow);
    writeProbe();
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool windowDisplayAvailable() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x && *x) || (w && *w);
}

void showWindowError(std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    return;
  }
  std::string t(text);
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", t.c_str());
  gtk_window_set_title(GTK_WINDOW(d), std::string(windowCaptionText).c_str());
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

namespace {

struct scriptedPress {
  gtkWindow* w;
  int id;
};

gboolean pressOnWindowThread(gpointer p) {
  auto* press = static_cast<scriptedPress*>(p);
  if (press->w->alive()) press->w->model()->command(press->id, *press->w);
  delete press;
  return G_SOURCE_REMOVE;
}

struct scriptedSnapshot {
  gtkWindow* w;
  std::string path;
};

gboolean snapshotOnWindowThread(gpointer p) {
  auto* snap = static_cast<scriptedSnapshot*>(p);
  if (snap->w->alive()) {
    GdkWindow* gw = gtk_widget_get_window(snap->w->window());
    int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
    if (GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, width, height)) {
      gdk_pixbuf_save(pb, snap->path.c_str(), "png", nullptr, nullptr);
      g_object_unref(pb);
    }
    gtk_window_close(GTK_WINDOW(snap->w->window()));
  }
  delete snap;
  return G_SOURCE_REMOVE;
}

}  // namespace

result<> runBroadcastWindow(context appCtx, std::shared_ptr<windowBackend> backend, const windowScript* script) {
  if (!gtk_init_check(nullptr, nullptr)) {
    appCtx.cancel();
    return fail(std::string(windowCreateFailedText));
  }
  auto model = broadcastWindowModel::create(appCtx, std::move(backend));
  gtkWindow w(model);
  w.build();
  theWindow = &w;
  if (const char* p = std::getenv(windowProbeEnv)) probePath = p;
  model->setWakeFunction([] { g_main_context_invoke(nullptr, refreshOnWindowThread, nullptr); });
  model->start();
  if (script) {
    for (const auto& [after, id] : script->presses)
      g_timeout_add(static_cast<guint>(after.count()), pressOnWindowThread, new scriptedPress{&w, id});
    if (!script->snapshotPath.empty())
      g_timeout_add(static_cast<guint>(script->snapshotAfter.count()), snapshotOnWindowThread,
                    new scriptedSnapshot{&w, script->snapshotPath});
  }
  gtk_main();

  // Every way out: closed, cancelled, the window gone, the tasks given their time.
  model->markClosed();
  appCtx.cancel();
  w.destroy();
  model->close();
  // Refreshes queued before the close never run: gtk_main is not entered again.
  theWindow = nullptr;
  return {};
}

}  // namespace tarno
