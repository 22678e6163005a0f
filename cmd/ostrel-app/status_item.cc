/*
 * Puts a tray icon and its menu on the session bus as two exported objects, a StatusNotifierItem
 * and a dbusmenu. The program edits a tree of nodes through the TrayMenu and TrayEntry wrappers,
 * and Render then tells the host what changed; the host reads the tree back through MenuCall and
 * sends clicks, which end in Impl::Click. New exports both objects and settles the bus name before
 * it starts to watch for a watcher, because WatcherUp sends that name. The tree has no lock, so
 * edits must come from the thread whose main context serves the bus calls.
 */
#include "cmd/ostrel-app/status_item.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/proclog/proclog.h"

namespace ostrel::app {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kItemIface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuIface = "com.canonical.dbusmenu";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

// GDBus checks the arguments of incoming calls against these signatures before it hands them over,
// so MenuCall can unpack them without testing types. A signature changed here needs the same
// change in the matching g_variant_get and g_variant_new formats.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

// dbusmenu reads "_" as the mnemonic mark; a node named "a_b" stays so.
std::string Escape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    // Doubling the mark makes it literal: "a_b" is sent as "a__b".
    if (c == '_') out += '_';
  }
  return out;
}

// One line of the menu, or the invisible root with id 0. The order of children is the order on
// screen, and parent and children refer to nodes by id, not by pointer.
struct Node {
  int parent = 0;
  bool separator = false;
  std::string label;
  bool enabled = true;
  std::string toggle;  // "", "checkmark" or "radio"
  bool on = false;
  bool submenu = false;
  std::vector<int> children;
  std::function<void()> click;
};

}  // namespace

class ItemEntry;
class ItemMenu;

// All the state behind one tray item. Its address is handed to the bus callbacks as a raw pointer,
// so it must stay in place until the destructor has unregistered the objects and ended the watch.
struct StatusItem::Impl {
  Options o;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* info = nullptr;
  guint item_reg = 0;
  guint menu_reg = 0;
  guint watch = 0;
  std::string name;
  std::string tip;
  std::string label;
  GVariant* pixmap = nullptr;  // a(iiay), owned

  // The menu tree; ids are never reused, so a click on an entry a rebuild
  // removed finds nothing instead of its successor.
  std::map<int, Node> nodes;
  // These two maps own the wrappers handed out to callers, under the same id as the node. A
  // TrayEntry or TrayMenu pointer is therefore good only until a menu above it is cleared.
  std::map<int, std::unique_ptr<ItemEntry>> entries;
  std::map<int, std::unique_ptr<ItemMenu>> menus;
  int next_id = 1;
  guint32 revision = 1;
  // Set when nodes come or go, which makes the host read the whole tree again; smaller edits are
  // gathered in changed instead.
  bool layout_dirty = false;
  std::set<int> changed;

  // Appends the node as the last child of its parent and returns its id. The first entry under the
  // root gets id 1; after a Clear the next one continues the count, for example with 8 if 7 was
  // the last.
  int AddNode(int parent, Node n) {
    const int id = next_id++;
    n.parent = parent;
    nodes[parent].children.push_back(id);
    nodes.emplace(id, std::move(n));
    layout_dirty = true;
    return id;
  }
  // Removes a node with its whole subtree, its wrappers and any note of a pending change. Erasing
  // from changed matters because Render looks those ids up with at(), which throws for a missing
  // node. The parent's child list is left alone, so the caller has to deal with it.
  void Drop(int id) {
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    // Erasing descendants leaves this iterator valid, as a std::map invalidates only iterators to
    // the erased elements.
    for (int c : it->second.children) Drop(c);
    nodes.erase(id);
    entries.erase(id);
    menus.erase(id);
    changed.erase(id);
  }
  // Empties a menu but keeps the node itself, so its ItemMenu wrapper stays usable for the refill.
  // The host hears of it at the next Render.
  void Clear(int id) {
    std::vector<int> kids = std::move(nodes[id].children);
    nodes[id].children.clear();
    for (int c : kids) Drop(c);
    layout_dirty = true;
  }
  void Touch(int id) {
    // With a layout change pending, the host will fetch the properties along with the tree, so a
    // separate note is not needed.
    if (!layout_dirty) changed.insert(id);
  }
  void Render();

  GVariant* Props(int id, const Node& n, const std::set<std::string>& want) const;
  GVariant* Layout(int id, int depth, const std::set<std::string>& want) const;
  void Click(int id);
  void Emit(const char* path, const char* iface, const char* signal, GVariant* params) const {
    // The null destination broadcasts the signal to all listeners. A floating params value is
    // consumed by the call, so callers pass a fresh one and do not release it.
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, signal, params, nullptr);
  }
};

// A handle on one node that holds just its id, so each edit goes to the tree. Label and enabled
// changes stay invisible to the host until Render; a new click handler needs no signal, since the
// host never sees it.
class ItemEntry : public TrayEntry {
 public:
  ItemEntry(StatusItem::Impl* im, int id) : im_(im), id_(id) {}
  void SetLabel(const std::string& label) override {
    im_->nodes[id_].label = label;
    im_->Touch(id_);
  }
  void SetDisabled(bool disabled) override {
    im_->nodes[id_].enabled = !disabled;
    im_->Touch(id_);
  }
  void OnClick(std::function<void()> fn) override { im_->nodes[id_].click = std::move(fn); }

 private:
  StatusItem::Impl* im_;
  int id_;
};

// A handle on one menu level, either the root or a submenu. Edits pile up in the tree, so a caller
// can clear and refill a menu and then call Render once, which sends a single layout signal.
class ItemMenu : public TrayMenu {
 public:
  ItemMenu(StatusItem::Impl* im, int id) : im_(im), id_(id) {}
  void Clear() override { im_->Clear(id_); }
  TrayEntry* AddPlain(const std::string& label) override { return Entry(Node{.label = label}); }
  TrayEntry* AddCheck(const std::string& label, bool checked) override {
    return Entry(Node{.label = label, .toggle = "checkmark", .on = checked});
  }
  TrayEntry* AddRadio(const std::string& label, bool checked) override {
    return Entry(Node{.label = label, .toggle = "radio", .on = checked});
  }
  TrayMenu* AddSubmenu(const std::string& label) override {
    // The node and its ItemMenu share one id, which is how entries added to the submenu find their
    // parent.
    const int id = im_->AddNode(id_, Node{.label = label, .submenu = true});
    auto& m = im_->menus[id];
    m = std::make_unique<ItemMenu>(im_, id);
    return m.get();
  }
  void AddSeparator() override { im_->AddNode(id_, Node{.separator = true}); }
  void Render() override { im_->Render(); }

 private:
  // Shared by the plain, check and radio variants: creates the node first, then the wrapper under
  // the id it received. The pointer returned remains owned by the entries map.
  TrayEntry* Entry(Node n) {
    const int id = im_->AddNode(id_, std::move(n));
    auto& e = im_->entries[id];
    e = std::make_unique<ItemEntry>(im_, id);
    return e.get();
  }
  StatusItem::Impl* im_;
  int id_;
};

namespace {

// An empty list of names asks for every property, as dbusmenu defines it.
bool Wanted(const std::set<std::string>& want, const char* name) { return want.empty() || want.contains(name); }

GVariant* ToolTip(const std::string& title, const std::string& text) {
  // The first two fields, icon name and pixmaps, stay empty, so the host gets text only.
  return g_variant_new("(s@a(iiay)ss)", "", g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0), title.c_str(),
                       text.c_str());
}

// StatusNotifierItem pixmaps are ARGB32 in network byte order.
GVariant* Pixmap(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  // The loader must be closed before the pixbuf is read, since closing is what completes the
  // decoding and reports a truncated image.
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  GVariant* out = nullptr;
  // Only 8-bit images with at least three channels are converted; for others the result is null,
  // and the item then offers an empty pixmap list.
  if (pb != nullptr && gdk_pixbuf_get_bits_per_sample(pb) == 8 && gdk_pixbuf_get_n_channels(pb) >= 3) {
    const int w = gdk_pixbuf_get_width(pb), h = gdk_pixbuf_get_height(pb);
    const int stride = gdk_pixbuf_get_rowstride(pb), ch = gdk_pixbuf_get_n_channels(pb);
    const guchar* px = gdk_pixbuf_read_pixels(pb);
    std::vector<guchar> argb(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        // Rows are stepped by the stride and not by w * ch, because a pixbuf may pad its rows.
        const guchar* p = px + y * stride + x * ch;
        guchar* q = &argb[(static_cast<std::size_t>(y) * w + x) * 4];
        // Moves alpha to the front: the RGBA bytes 10 20 30 40 become 40 10 20 30. An image
        // without an alpha channel is taken as fully opaque.
        q[0] = ch == 4 ? p[3] : 255;
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    }
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", w, h, bytes);
    // Sinking the floating reference makes the caller the owner, so the value can be kept and
    // served many times; it needs one unref at the end.
    out = g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1));
  }
  g_object_unref(loader);
  return out;
}

}  // namespace

// Builds the property map of one node, limited to the names in want. The root yields at most
// children-display, a separator has a type instead of a label, and the toggle properties appear
// just for check and radio entries. The result is floating, so it must be put into another value
// or sunk.
GVariant* StatusItem::Impl::Props(int id, const Node& n, const std::set<std::string>& want) const {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  if (id == 0 || n.submenu) {
    if (Wanted(want, "children-display")) g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
  }
  if (id != 0) {
    if (n.separator) {
      if (Wanted(want, "type")) g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
    } else if (Wanted(want, "label")) {
      g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(Escape(n.label).c_str()));
    }
    if (Wanted(want, "enabled")) g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(n.enabled));
    if (!n.toggle.empty()) {
      if (Wanted(want, "toggle-type")) {
        g_variant_builder_add(&b, "{sv}", "toggle-type", g_variant_new_string(n.toggle.c_str()));
      }
      if (Wanted(want, "toggle-state")) g_variant_builder_add(&b, "{sv}", "toggle-state", g_variant_new_int32(n.on ? 1 : 0));
    }
  }
  return g_variant_builder_end(&b);
}

// Packs a node and its descendants recursively. Depth 0 gives the node without children and 1 adds
// its direct children; the protocol's -1 means no limit, which works here because -1, -2 and so on
// never reach 0. The id must exist, as at() throws otherwise.
GVariant* StatusItem::Impl::Layout(int id, int depth, const std::set<std::string>& want) const {
  const Node& n = nodes.at(id);
  GVariantBuilder kids;
  g_variant_builder_init(&kids, G_VARIANT_TYPE("av"));
  if (depth != 0) {
    for (int c : n.children) g_variant_builder_add(&kids, "v", Layout(c, depth - 1, want));
  }
  return g_variant_new("(i@a{sv}av)", id, Props(id, n, want), &kids);
}

// Sends one signal for all edits since the last call, or none if nothing changed. A structural
// change wins over property changes, because the host then reads everything again from the root,
// id 0.
void StatusItem::Impl::Render() {
  if (layout_dirty) {
    layout_dirty = false;
    changed.clear();
    // Raised before the signal, so that GetLayout answers with the number just announced; the
    // first layout change announces 2.
    ++revision;
    Emit(kMenuPath, kMenuIface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
    return;
  }
  if (changed.empty()) return;
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
  for (int id : changed) {
    const Node& n = nodes.at(id);
    // Only what can change on an existing node is sent. For a plain entry Props leaves
    // toggle-state out, even though it is named here.
    g_variant_builder_add(&b, "(i@a{sv})", id, Props(id, n, {"label", "enabled", "toggle-state"}));
  }
  changed.clear();
  Emit(kMenuPath, kMenuIface, "ItemsPropertiesUpdated",
       g_variant_new("(@a(ia{sv})@a(ias))", g_variant_builder_end(&b),
                     g_variant_new_array(G_VARIANT_TYPE("(ias)"), nullptr, 0)));
}

void StatusItem::Impl::Click(int id) {
  auto it = nodes.find(id);
  if (it == nodes.end() || !it->second.enabled || !it->second.click) return;
  // Runs a copy, because the handler may clear the menu and so destroy the node, together with the
  // function stored in it, while it is still running.
  std::function<void()> fn = it->second.click;
  fn();
}

namespace {

std::set<std::string> Names(GVariant* as) {
  std::set<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, as);
  const gchar* s = nullptr;
  while (g_variant_iter_next(&it, "&s", &s)) out.insert(s);
  return out;
}

// Answers the host's dbusmenu calls. Each branch replies exactly once, with a value or an error,
// and the reply gives up the invocation, which also owns the parameters. Strings borrowed from p
// with "&s" must therefore not be used after it.
void MenuCall(StatusItem::Impl* im, const gchar* method, GVariant* p, GDBusMethodInvocation* inv) {
  const std::string m = method;
  if (m == "GetLayout") {
    gint32 parent = 0, depth = -1;
    GVariant* names = nullptr;
    g_variant_get(p, "(ii@as)", &parent, &depth, &names);
    const auto want = Names(names);
    g_variant_unref(names);
    // Checked first, since Layout would throw on an id that a rebuild has removed and a slow host
    // may still ask for.
    if (!im->nodes.contains(parent)) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu entry %d", parent);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u@(ia{sv}av))", im->revision, im->Layout(parent, depth, want)));
  } else if (m == "GetGroupProperties") {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(p, "(@ai@as)", &ids, &names);
    const auto want = Names(names);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
    GVariantIter it;
    g_variant_iter_init(&it, ids);
    gint32 id = 0;
    while (g_variant_iter_next(&it, "i", &id)) {
      // Ids that no longer exist are left out of the answer instead of failing the whole call.
      if (auto n = im->nodes.find(id); n != im->nodes.end()) {
        g_variant_builder_add(&b, "(i@a{sv})", id, im->Props(id, n->second, want));
      }
    }
    g_variant_unref(ids);
    g_variant_unref(names);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
  } else if (m == "GetProperty") {
    gint32 id = 0;
    const gchar* name = nullptr;
    g_variant_get(p, "(i&s)", &id, &name);
    GVariant* value = nullptr;
    if (auto n = im->nodes.find(id); n != im->nodes.end()) {
      // Sunk here because the map is only a temporary for the lookup; the value found has its own
      // reference and outlives it.
      GVariant* props = g_variant_ref_sink(im->Props(id, n->second, {name}));
      value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(props);
    }
    // Reached for an unknown id and also for a property this entry does not carry, such as
    // toggle-state on a plain entry.
    if (value == nullptr) {
      g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no property %s on %d", name, id);
      return;
    }
    g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
    g_variant_unref(value);
  } else if (m == "Event") {
    gint32 id = 0;
    const gchar* event = nullptr;
    g_variant_get(p, "(i&svu)", &id, &event, nullptr, nullptr);
    // Compared before the reply, as event points into the parameters, which the reply may free.
    const bool clicked = std::string(event) == "clicked";
    // The reply goes out first, so that a slow click handler does not keep the host waiting.
    g_dbus_method_invocation_return_value(inv, nullptr);
    if (clicked) im->Click(id);
  } else if (m == "EventGroup") {
    GVariantIter* it = nullptr;
    g_variant_get(p, "(a(isvu))", &it);
    GVariantBuilder errs;
    g_variant_builder_init(&errs, G_VARIANT_TYPE("ai"));
    // Clicks are collected and run after the reply. With ids 3 and 99, where only 3 exists, the
    // host gets 99 back as an error and then 3 is clicked. If one handler removes a later entry,
    // Click finds no node for it and does nothing.
    std::vector<int> clicks;
    gint32 id = 0;
    const gchar* event = nullptr;
    GVariant* data = nullptr;
    guint32 ts = 0;
    while (g_variant_iter_next(it, "(i&svu)", &id, &event, &data, &ts)) {
      if (!im->nodes.contains(id)) {
        g_variant_builder_add(&errs, "i", id);
      } else if (std::string(event) == "clicked") {
        clicks.push_back(id);
      }
      g_variant_unref(data);
    }
    g_variant_iter_free(it);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(@ai)", g_variant_builder_end(&errs)));
    for (int c : clicks) im->Click(c);
  } else if (m == "AboutToShow") {
    // No refresh is needed before opening, since Render has already announced the changes by
    // signal.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", FALSE));
  } else if (m == "AboutToShowGroup") {
    g_dbus_method_invocation_return_value(
        inv, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                           g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
  } else {
    g_dbus_method_invocation_return_error(inv, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s", method);
  }
}

GVariant* MenuProperty(const gchar* prop) {
  const std::string p = prop;
  if (p == "Version") return g_variant_new_uint32(3);
  if (p == "TextDirection") return g_variant_new_string("ltr");
  if (p == "Status") return g_variant_new_string("normal");
  if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
  return nullptr;
}

GVariant* ItemProperty(StatusItem::Impl* im, const gchar* prop) {
  const std::string p = prop;
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(im->o.id.c_str());
  if (p == "Title") return g_variant_new_string(im->o.title.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName") return g_variant_new_string(im->o.icon_name.c_str());
  if (p == "IconPixmap") {
    // GDBus takes over one reference to the value a property getter returns. The kept pixmap needs
    // an extra one for that, or the first read would use up the item's own.
    return im->pixmap != nullptr ? g_variant_ref(im->pixmap) : g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  }
  if (p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "ToolTip") return ToolTip(im->o.title, im->tip);
  // False tells the host that a primary click should call Activate instead of opening the menu.
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (p == "Menu") return g_variant_new_object_path(kMenuPath);
  if (p == "XAyatanaLabel") return g_variant_new_string(im->label.c_str());
  if (p == "XAyatanaLabelGuide") return g_variant_new_string("");
  return nullptr;
}

void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* method, GVariant* p,
              GDBusMethodInvocation* inv, gpointer data) {
  auto* im = static_cast<StatusItem::Impl*>(data);
  if (std::string(iface) == kMenuIface) {
    MenuCall(im, method, p, inv);
    return;
  }
  // Copied before the reply, because the method name belongs to the invocation that the reply
  // gives up.
  const std::string m = method;
  // Every item method gets an empty answer, including ContextMenu and Scroll, which have no
  // further effect here.
  g_dbus_method_invocation_return_value(inv, nullptr);
  if (m == "Activate" && im->o.activate) im->o.activate();
}

GVariant* OnProperty(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* prop, GError** err,
                     gpointer data) {
  auto* im = static_cast<StatusItem::Impl*>(data);
  GVariant* v = std::string(iface) == kMenuIface ? MenuProperty(prop) : ItemProperty(im, prop);
  // GDBus expects the error to be set whenever a getter returns null.
  if (v == nullptr) g_set_error(err, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", prop);
  return v;
}

// Shared by both objects, with the interface name telling them apart. There is no setter, as all
// the properties are declared read-only.
const GDBusInterfaceVTable kVTable = {OnMethod, OnProperty, nullptr, {}};

// Gets no pointer to the item, so an answer that arrives after the item is gone touches none of
// its state. A refusal is logged and nothing more.
void Registered(GObject* src, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
  if (r != nullptr) g_variant_unref(r);
  if (err != nullptr) {
    proclog::Printf("tray: the status-notifier watcher refused the item: %s", err->message);
    g_error_free(err);
  }
}

// Every watcher that appears (a panel restarted, a host started late) is
// told about the item again.
void WatcherUp(GDBusConnection* bus, const gchar*, const gchar*, gpointer data) {
  auto* im = static_cast<StatusItem::Impl*>(data);
  g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", im->name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         Registered, nullptr);
}

}  // namespace

failure::Result<std::unique_ptr<StatusItem>> StatusItem::New(Options o) {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    std::string msg = err != nullptr ? err->message : "no session bus";
    if (err != nullptr) g_error_free(err);
    return failure::Fail("tray: " + msg);
  }
  auto im = std::make_unique<Impl>();
  im->o = std::move(o);
  im->bus = bus;
  im->pixmap = Pixmap(im->o.icon_png);
  // The root must exist before the objects are exported, since a host asks for the layout from id
  // 0 and Menu() returns the wrapper made on the next line.
  im->nodes[0] = Node{.submenu = true};
  im->menus[0] = std::make_unique<ItemMenu>(im.get(), 0);
  im->info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  im->item_reg = g_dbus_connection_register_object(bus, kItemPath, g_dbus_node_info_lookup_interface(im->info, kItemIface),
                                                   &kVTable, im.get(), nullptr, &err);
  if (im->item_reg != 0) {
    im->menu_reg = g_dbus_connection_register_object(
        bus, kMenuPath, g_dbus_node_info_lookup_interface(im->info, kMenuIface), &kVTable, im.get(), nullptr, &err);
  }
  if (im->menu_reg == 0) {
    std::string msg = err != nullptr ? err->message : "cannot export the tray";
    if (err != nullptr) g_error_free(err);
    // Handing the half-built state to a StatusItem lets its destructor undo what was done;
    // registrations still at 0 are skipped.
    StatusItem gone(std::move(im));
    return failure::Fail("tray: " + msg);
  }
  // For process 4242 this gives "org.kde.StatusNotifierItem-4242-1".
  im->name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // DBUS_NAME_FLAG_DO_NOT_QUEUE: the name is the item's address for hosts.
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                            "RequestName", g_variant_new("(su)", im->name.c_str(), 4u),
                                            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (r == nullptr) {
    proclog::Printf("tray: cannot own %s: %s", im->name, err != nullptr ? err->message : "no answer");
    if (err != nullptr) g_error_free(err);
    // If the request fails, the connection's unique name still reaches the item, so the tray goes
    // on with that.
    im->name = g_dbus_connection_get_unique_name(bus);
  } else {
    g_variant_unref(r);
  }
  // The callback also fires for a watcher that is already running, so this one call covers the
  // first registration too.
  im->watch = g_bus_watch_name_on_connection(bus, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE, WatcherUp, nullptr, im.get(),
                                             nullptr);
  return std::unique_ptr<StatusItem>(new StatusItem(std::move(im)));
}

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the watch and both registrations before impl_ is freed, because their callbacks hold its
// raw address. Each step tests its field, so this also serves an item whose set-up stopped
// halfway.
StatusItem::~StatusItem() {
  if (!impl_) return;
  if (impl_->watch != 0) g_bus_unwatch_name(impl_->watch);
  if (impl_->item_reg != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->item_reg);
  if (impl_->menu_reg != 0) g_dbus_connection_unregister_object(impl_->bus, impl_->menu_reg);
  if (impl_->info != nullptr) g_dbus_node_info_unref(impl_->info);
  if (impl_->pixmap != nullptr) g_variant_unref(impl_->pixmap);
  g_object_unref(impl_->bus);
}

TrayMenu* StatusItem::Menu() { return impl_->menus.at(0).get(); }

void StatusItem::SetTitle(const std::string& title) {
  // Changes the label shown beside the icon; the Title property keeps the value from the options.
  impl_->label = title;
  impl_->Emit(kItemPath, kItemIface, "XAyatanaNewLabel", g_variant_new("(ss)", title.c_str(), ""));
}

void StatusItem::SetTooltip(const std::string& tip) {
  // Stored before the signal, which carries no text: the host reads the ToolTip property again in
  // response.
  impl_->tip = tip;
  impl_->Emit(kItemPath, kItemIface, "NewToolTip", nullptr);
}

}  // namespace ostrel::app
