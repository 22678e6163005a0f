/*
 * Switches the desktop's proxy on or off, or reads it back, by running the desktops' own
 * command-line tools. Enable, Disable and Get each ask Backends for a new list, so desktop names
 * and installed tools are looked up again on every call and nothing is cached. A backend turns the
 * request into tool arguments and sends them through Run, with tool paths coming from Look; both
 * go through one process-wide set of hooks, which must be in place before the first call.
 * Addresses are written before the mode that activates them.
 */
#include "internal/sysproxy/sysproxy.h"

#include <array>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/failure/try.h"
#include "internal/strfmt/format.h"
#include "internal/text/text.h"

namespace ostrel::sysproxy {
namespace {

// "<local>" has to stay last, because the backends cut this list by count. A new entry goes before
// it, and kBypassWritten grows with it.
constexpr std::array<std::string_view, 8> kBypass = {
    "localhost", "127.0.0.1", "::1", "*.local", "10.*", "172.16.*", "192.168.*", "<local>"};
// Both backends write all but "<local>".
constexpr std::size_t kBypassWritten = 7;

// Compared whole with the lower-cased names from Desktops, so an entry with a capital would never
// match.
constexpr std::array<std::string_view, 11> kGnomeDesktops = {
    "gnome", "unity", "budgie", "budgie-desktop", "x-cinnamon", "cinnamon",
    "mate",  "pantheon", "ubuntu", "pop", "cosmic"};

constexpr std::string_view kSchema = "org.gnome.system.proxy";
constexpr std::string_view kKdeFile = "kioslaverc";
constexpr std::string_view kKdeGroup = "Proxy Settings";

struct Hooks {
  Runner run;
  PathLookup look;
  // Applies to one tool run, not to a whole call: enabling GNOME is one schema listing and eight
  // writes, each with its own deadline.
  std::chrono::milliseconds deadline = kDefaultDeadline;
};

Hooks& TheHooks() {
  static Hooks h;
  return h;
}

failure::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) {
  const Hooks& h = TheHooks();
  // An empty std::function tests false, which is how passing {} to SetRunner brings RunCommand
  // back.
  if (h.run) return h.run(program, args, h.deadline);
  return RunCommand(program, args, h.deadline);
}

failure::Result<std::string> Look(const std::string& name) {
  const Hooks& h = TheHooks();
  if (h.look) return h.look(name);
  return LookPath(name);
}

// Matches a whole trimmed line, not a substring, so a listing with only
// "org.gnome.system.proxy.http" does not count as having "org.gnome.system.proxy".
bool ContainsLine(std::string_view out, std::string_view want) {
  for (auto line : text::SplitLines(out)) {
    if (text::TrimSpace(line) == want) return true;
  }
  return false;
}

class Backend {
 public:
  virtual ~Backend() = default;
  virtual failure::Status Disable() = 0;
  virtual failure::Status Enable(std::string_view host, int port) = 0;
  virtual failure::Result<Status> Get() = 0;
};

class Gnome : public Backend {
 public:
  explicit Gnome(std::string gsettings) : gsettings_(std::move(gsettings)) {}

  // A missing tool, a failed listing and an absent schema all give null: the backend is then left
  // out, and no error reaches the caller.
  static std::unique_ptr<Backend> Find() {
    auto path = Look("gsettings");
    if (!path) return nullptr;
    auto out = Run(*path, {"list-schemas"});
    if (!out || !ContainsLine(*out, kSchema)) return nullptr;
    return std::make_unique<Gnome>(*path);
  }

  failure::Status Enable(std::string_view host, int port) override {
    for (std::string_view scheme : {"http", "https", "socks"}) {
      std::string schema = std::string(kSchema) + "." + std::string(scheme);
      if (auto s = Set(schema, "host", GVString(host)); !s) return s;
      // The port is a bare number while the host is quoted, since gsettings parses each value as
      // GVariant text.
      if (auto s = Set(schema, "port", std::to_string(port)); !s) return s;
    }
    std::string list = "[";
    for (std::size_t i = 0; i < kBypassWritten; ++i) {
      if (i > 0) list += ", ";
      list += GVString(kBypass[i]);
    }
    list += "]";
    if (auto s = Set(std::string(kSchema), "ignore-hosts", list); !s) return s;
    // Comes last so that a failure above returns before the mode is touched. Values already
    // written are not rolled back.
    return Set(std::string(kSchema), "mode", "'manual'");
  }

  failure::Status Disable() override { return Set(std::string(kSchema), "mode", "'none'"); }

  failure::Result<Status> Get() override {
    OSTREL_TRY_ASSIGN(auto mode, Read(std::string(kSchema), "mode"));
    // gsettings prints strings with their quotes, so the quotes belong to the comparison. 'auto'
    // and 'none' both read as disabled.
    if (mode != "'manual'") return Status{};
    std::string http = std::string(kSchema) + ".http";
    OSTREL_TRY_ASSIGN(auto host, Read(http, "host"));
    OSTREL_TRY_ASSIGN(auto port, Read(http, "port"));
    std::string_view h = host;
    while (!h.empty() && h.front() == '\'') h.remove_prefix(1);
    while (!h.empty() && h.back() == '\'') h.remove_suffix(1);
    if (h.empty()) return Status{};
    return Status{true, std::string(h) + ":" + port, {}};
  }

 private:
  failure::Result<std::string> Read(const std::string& schema, const std::string& key) {
    auto out = Run(gsettings_, {"get", schema, key});
    if (!out) return out;
    return std::string(text::TrimSpace(*out));
  }

  failure::Status Set(const std::string& schema, const std::string& key, const std::string& value) {
    OSTREL_RETURN_IF_ERROR(Run(gsettings_, {"set", schema, key, value}));
    return failure::Ok();
  }

  std::string gsettings_;
};

class Kde : public Backend {
 public:
  Kde(std::string write, std::string read) : write_(std::move(write)), read_(std::move(read)) {}

  // The write and read tools of one version, 6 before 5, never mixed.
  static std::unique_ptr<Backend> Find() {
    // With kwriteconfig6 and kreadconfig5 alone, neither round finds a pair and the result is
    // null.
    for (std::string_view version : {"6", "5"}) {
      auto write = Look("kwriteconfig" + std::string(version));
      auto read = Look("kreadconfig" + std::string(version));
      if (write && read) return std::make_unique<Kde>(*write, *read);
    }
    return nullptr;
  }

  failure::Status Enable(std::string_view host, int port) override {
    std::string addr = strfmt::Sprintf("%s %d", host, port);
    std::vector<std::string> bypass(kBypass.begin(), kBypass.begin() + kBypassWritten);
    const std::pair<std::string, std::string> keys[] = {
        {"httpProxy", "http://" + addr},
        {"httpsProxy", "http://" + addr},
        {"socksProxy", "socks://" + addr},
        {"NoProxyFor", text::Join(bypass, ",")},
    };
    for (const auto& [key, value] : keys) {
      if (auto s = Set(key, value); !s) return s;
    }
    // Get takes "1" alone as enabled. Written after the addresses, and before Notify so that a
    // reload sees the full set.
    if (auto s = Set("ProxyType", "1"); !s) return s;
    Notify();
    return failure::Ok();
  }

  failure::Status Disable() override {
    if (auto s = Set("ProxyType", "0"); !s) return s;
    Notify();
    return failure::Ok();
  }

  failure::Result<Status> Get() override {
    OSTREL_TRY_ASSIGN(auto type, Value("ProxyType"));
    if (type != "1") return Status{};
    OSTREL_TRY_ASSIGN(auto http, Value("httpProxy"));
    std::string server = KDEServer(http);
    if (server.empty()) return Status{};
    return Status{true, std::move(server), {}};
  }

 private:
  failure::Status Set(const std::string& key, const std::string& value) {
    OSTREL_RETURN_IF_ERROR(
        Run(write_, {"--file", std::string(kKdeFile), "--group", std::string(kKdeGroup), "--key", key, value}));
    return failure::Ok();
  }

  failure::Result<std::string> Value(const std::string& key) {
    auto out = Run(read_, {"--file", std::string(kKdeFile), "--group", std::string(kKdeGroup),
                           "--key", key});
    if (!out) return out;
    return std::string(text::TrimSpace(*out));
  }

  // Asks running KDE programs to reload; best effort.
  void Notify() {
    // The setting is already stored by now, so a missing dbus-send or a failed signal does not
    // fail the call.
    auto dbus_send = Look("dbus-send");
    if (!dbus_send) return;
    (void)Run(*dbus_send, {"--type=signal", "/KIO/Scheduler",
                           "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"});
  }

  std::string write_;
  std::string read_;
};

bool HasAny(const std::vector<std::string>& names, auto&& wanted) {
  for (const auto& n : names) {
    for (std::string_view w : wanted) {
      if (n == w) return true;
    }
  }
  return false;
}

// On success the list holds at least one backend, KDE first. "KDE" with its tools also gets GNOME
// if the schema is there; "KDE" without them gets neither, while "KDE:GNOME" without them still
// gets GNOME through its second name.
failure::Result<std::vector<std::unique_ptr<Backend>>> Backends() {
  auto names = Desktops();
  std::vector<std::unique_ptr<Backend>> out;
  if (HasAny(names, std::array<std::string_view, 2>{"kde", "plasma"})) {
    if (auto kde = Kde::Find()) out.push_back(std::move(kde));
  }
  // Asked only where its answer is used: on other desktops a status read
  // (every second, for the tray) would start gsettings each time.
  if (!out.empty() || HasAny(names, kGnomeDesktops)) {
    if (auto gnome = Gnome::Find()) out.push_back(std::move(gnome));
  }
  if (out.empty()) {
    std::string desktop = names.empty() ? "none detected" : text::Join(names, ":");
    // Only the message is replaced; the code stays, so IsUnsupported still recognises the longer
    // error.
    failure::Error e = ErrSystemProxyUnsupported();
    e.message = strfmt::Sprintf(
        "%w (desktop: %s; Ostrel sets it on GNOME and KDE Plasma): set the proxy in your "
        "desktop's network settings to 127.0.0.1 and Ostrel's port, or turn on enhanced mode, "
        "which needs no proxy setting",
        e, desktop);
    return std::unexpected(std::move(e));
  }
  return out;
}

}  // namespace

failure::Error ErrSystemProxyUnsupported() {
  return failure::Error{std::string(kUnsupportedCode), std::string(kUnsupportedText), {}};
}

// The search through the details covers an error that has another code but carries the unsupported
// text inside a joined message.
bool IsUnsupported(const failure::Error& e) {
  if (e.Is(kUnsupportedCode)) return true;
  for (const auto& d : e.details) {
    if (d.find(kUnsupportedText) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> Desktops() {
  const char* v = std::getenv("XDG_CURRENT_DESKTOP");
  std::string value = v != nullptr ? v : "";
  // A variable that is set but empty counts as unset. One holding just ":" is not empty, so it
  // gives no names and no fallback.
  if (value.empty()) {
    const char* s = std::getenv("DESKTOP_SESSION");
    value = s != nullptr ? s : "";
  }
  std::vector<std::string> names;
  std::string_view rest = value;
  while (true) {
    auto colon = rest.find(':');
    // Without a colon, substr takes the whole rest, so the last piece needs no separate step. "
    // KDE : :" gives "kde" and two empty pieces that are dropped.
    std::string piece = text::Lower(text::TrimSpace(rest.substr(0, colon)));
    if (!piece.empty()) names.push_back(std::move(piece));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

std::string GVString(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Backslashes need escaping too, or one at the end of the text would escape the closing quote.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string KDEServer(std::string_view value) {
  std::string s(value);
  if (auto scheme = s.find("://"); scheme != std::string::npos) s.erase(0, scheme + 3);
  // The last separator is the one before the port, so "::1 7890" keeps its inner colons and
  // becomes "::1:7890".
  auto sep = s.find_last_of(" :");
  if (sep != std::string::npos && sep > 0) s[sep] = ':';
  return s;
}

failure::Status Enable(std::string_view host, int port) {
  OSTREL_TRY_ASSIGN(auto backends, Backends());
  for (auto& b : backends) {
    if (auto s = b->Enable(host, port); !s) return s;
  }
  return failure::Ok();
}

failure::Status Disable() {
  OSTREL_TRY_ASSIGN(auto backends, Backends());
  std::optional<failure::Error> joined;
  for (auto& b : backends) {
    auto s = b->Disable();
    if (s) continue;
    if (!joined) {
      // The first error is the base and its details are replaced by the list of messages, one per
      // failed backend. Its code is kept unless empty, in which case a later failure supplies one.
      joined = s.error();
      joined->details = {s.error().message};
    } else {
      joined->message += "\n" + s.error().message;
      joined->details.push_back(s.error().message);
      if (joined->code.empty()) joined->code = s.error().code;
    }
  }
  if (joined) return std::unexpected(std::move(*joined));
  return failure::Ok();
}

failure::Result<Status> Get() {
  OSTREL_TRY_ASSIGN(auto backends, Backends());
  return backends.front()->Get();
}

void SetRunner(Runner run) { TheHooks().run = std::move(run); }
void SetPathLookup(PathLookup look) { TheHooks().look = std::move(look); }
void SetDeadline(std::chrono::milliseconds deadline) { TheHooks().deadline = deadline; }

}  // namespace ostrel::sysproxy
