#include "cmd/ostrel-app/app_routes.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/b64/b64.h"
#include "internal/i18n/i18n.h"

extern char** environ;

namespace ostrel::app {

namespace fs = std::filesystem;
using httpserve::Request;
using httpserve::ResponseWriter;

void WriteAppJSON(ResponseWriter& w, int status, const tree::Tree& value) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(tree::WriteJSON(value) + "\n");
}

void WriteAppError(ResponseWriter& w, int status, const api::Error& e) {
  tree::Tree out = tree::Tree::object();
  out["error"] = e.code;
  out["message"] = e.message;
  if (!e.suggestion.empty()) out["suggestion"] = e.suggestion;
  if (!e.reason_code.empty()) out["reason_code"] = e.reason_code;
  out["retryable"] = e.retryable;
  WriteAppJSON(w, status, out);
}

failure::Result<tree::Tree> DecodeAppJSON(const Request& r, std::size_t limit) {
  std::string_view text = std::string_view(r.body).substr(0, limit);
  tree::Tree t;
  // Not strict: the first value counts, what follows it is ignored.
  nlohmann::detail::json_sax_dom_parser<tree::Tree> sax(t, true);
  try {
    tree::Tree::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception& e) {
    return failure::Fail(e.what());
  }
  return t;
}

// --- saving files ---

std::string CleanFileName(std::string_view raw) {
  std::string name(raw);
  for (char& c : name) {
    if (c == '\\') c = '/';
  }
  // The last element of the path.
  if (name.empty()) {
    name = ".";
  } else {
    std::size_t end = name.find_last_not_of('/');
    if (end == std::string::npos) {
      name = "/";
    } else {
      name.resize(end + 1);
      if (auto slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
    }
  }
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 32 || std::strchr("<>:\"/\\|?*", c) != nullptr) c = '_';
  }
  if (name.empty() || name == "." || name == "..") return "ostrel-file";
  return name;
}

failure::Status WritePrivate(const fs::path& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failure::Fail("open " + path.string() + ": " + std::strerror(errno));
  std::string_view rest = data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return failure::Fail("write " + path.string() + ": " + std::strerror(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // An existing file keeps its old mode through O_TRUNC.
  int chmod_err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
  if (::close(fd) != 0) return failure::Fail("close " + path.string() + ": " + std::strerror(errno));
  if (chmod_err != 0) return failure::Fail("chmod " + path.string() + ": " + std::strerror(chmod_err));
  return failure::Ok();
}

std::optional<std::string> DownloadsDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  std::error_code ec;
  fs::path downloads = fs::path(home) / "Downloads";
  if (fs::is_directory(downloads, ec)) return downloads.string();
  return std::string(home);
}

failure::Status RevealFile(const std::string& path) {
  std::string folder = fs::path(path).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), folder.data(), nullptr};
  pid_t pid = 0;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = posix_spawnp(&pid, "xdg-open", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return failure::Fail(std::string("start xdg-open: ") + std::strerror(rc));
  std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
  return failure::Ok();
}

void FileSaver::Save(const Request& r, ResponseWriter& w) {
  auto bad = [&](std::string msg) { WriteAppError(w, 400, api::NewError(api::kBadRequest, std::move(msg))); };
  if (r.too_large) return bad("save: the request body is over 64 MiB");
  auto body = DecodeAppJSON(r, r.body.size());
  if (!body || !body->is_object()) return bad("save: " + (body ? std::string("the body is not an object") : body.error().message));
  auto text = [&](const char* key) -> std::string {
    auto it = body->find(key);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string content;
  if (std::string b = text("data_base64"); !b.empty()) {
    auto decoded = b64::Decode(b, b64::Alphabet::kStd, true);
    if (!decoded) return bad("save: data_base64: " + decoded.error().message);
    content = std::move(*decoded);
  } else {
    content = text("data");
  }
  if (content.size() > kSaveLimit) return bad("save: the file is too large");
  appshell::SaveRequest req;
  req.name = CleanFileName(text("filename"));
  req.folder = DownloadsDir().value_or("");
  if (current_) req.parent = current_();
  auto chosen = shell_.SaveFile(req);
  if (!chosen) return WriteAppError(w, 500, api::NewError(api::kInternal, "save: " + chosen.error().message));
  if (!*chosen) return WriteAppJSON(w, 200, {{"canceled", true}});
  if (auto ok = WritePrivate(**chosen, content); !ok) {
    return WriteAppError(w, 500, api::NewError(api::kInternal, "save: " + ok.error().message));
  }
  {
    std::lock_guard lock(mu_);
    saved_.insert(**chosen);
  }
  WriteAppJSON(w, 200, {{"path", **chosen}});
}

void FileSaver::Reveal(const Request& r, ResponseWriter& w) {
  auto body = DecodeAppJSON(r);
  if (!body || !body->is_object()) {
    return WriteAppError(w, 400, api::NewError(api::kBadRequest,
                                               "reveal: " + (body ? std::string("the body is not an object")
                                                                  : body.error().message)));
  }
  auto it = body->find("path");
  std::string path = it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  {
    std::lock_guard lock(mu_);
    if (!saved_.contains(path)) {
      return WriteAppError(w, 404, api::NewError(api::kNotFound, "reveal: not a file Ostrel saved"));
    }
  }
  auto open = reveal_file ? reveal_file : RevealFile;
  if (auto ok = open(path); !ok) {
    return WriteAppError(w, 500, api::NewError(api::kInternal, "reveal: " + ok.error().message));
  }
  WriteAppJSON(w, 200, {{"revealed", true}});
}

httpserve::Handler AssetHandler(std::shared_ptr<ChainHolder> chain) {
  return [chain](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    auto h = chain->load();
    if (!h) {
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(503);
      w.Write("Ostrel is starting\n");
      return;
    }
    (*h)(r, w, ctx);
  };
}

httpserve::Handler SaveRoutes(std::shared_ptr<FileSaver> saver, httpserve::Handler next) {
  return [saver, next](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    if (r.method == "POST" && r.path == "/v1/app/save") return saver->Save(r, w);
    if (r.method == "POST" && r.path == "/v1/app/reveal") return saver->Reveal(r, w);
    next(r, w, ctx);
  };
}

// --- the shortcut routes ---

bool HotkeyRoutes(hotkey::Manager& m, const Request& r, ResponseWriter& w) {
  if (r.path != "/v1/app/hotkeys") return false;
  if (r.method == "GET") {
    WriteAppJSON(w, 200, tree::Encode(m.GetView(), tree::Form::kJSON));
  } else if (r.method == "PATCH") {
    auto body = DecodeAppJSON(r);
    const tree::Tree* key = nullptr;
    if (body && body->is_object()) {
      if (auto it = body->find("key"); it != body->end() && it->is_string()) key = &*it;
    }
    if (key == nullptr) {
      WriteAppError(w, 400, api::NewError(api::kBadRequest,
                                          "action and key are required; an empty key clears the binding"));
      return true;
    }
    auto a = body->find("action");
    std::string action = a != body->end() && a->is_string() ? a->get<std::string>() : std::string();
    if (auto ok = m.Set(action, key->get<std::string>()); !ok) {
      WriteAppError(w, 409, api::NewError(api::kConflict, ok.error().message,
                                          "choose another shortcut or clear this binding"));
      return true;
    }
    WriteAppJSON(w, 200, tree::Encode(m.GetView(), tree::Form::kJSON));
  } else {
    w.SetHeader("Allow", "GET, PATCH");
    WriteAppError(w, 405, api::NewError(api::kBadRequest, "use GET or PATCH"));
  }
  return true;
}

// --- the app routes ---

namespace {

void LangRoute(const AppRouteDeps& d, const Request& r, ResponseWriter& w) {
  auto body = DecodeAppJSON(r, 1024);
  std::string lang;
  if (body && body->is_object()) {
    auto it = body->find("lang");
    if (it != body->end() && !it->is_string() && !it->is_null()) {
      body = failure::Fail("lang: not a text");
    } else if (it != body->end() && it->is_string()) {
      lang = it->get<std::string>();
    }
  } else if (body) {
    body = failure::Fail("not an object");
  }
  if (!body) return WriteAppError(w, 400, api::NewError(api::kInvalid, "body: " + body.error().message));
  auto home = d.home();
  if (!home) return WriteAppError(w, 500, api::NewError(api::kInternal, home.error().message, {}, true));
  auto changed = i18n::SetLangPref(*home, lang);
  if (!changed) {
    return WriteAppError(w, 400,
                         api::NewError(api::kInvalid, changed.error().message, "use en, zh, zh-TW or system"));
  }
  if (*changed && d.on_lang_change) std::thread(d.on_lang_change).detach();
  WriteAppJSON(w, 200, {{"lang", i18n::AppLang()}});
}

}  // namespace

httpserve::Handler AppRoutes(AppRouteDeps deps, httpserve::Handler next) {
  auto d = std::make_shared<AppRouteDeps>(std::move(deps));
  return [d, next](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    if (r.path.starts_with("/v1/app")) {
      if (d->link_routes && d->link_routes(r, w)) return;
      if (d->hotkey_routes && d->hotkey_routes(r, w)) return;
      const std::string& p = r.path;
      const std::string& m = r.method;
      if (m == "GET" && p == "/v1/app") {
        tree::Tree caps = {{"app", true},
                           {"restart", true},
                           {"save", true},
                           {"lang", true},
                           {"notifications", static_cast<bool>(d->authorize)},
                           {"hotkeys", d->hotkeys_supported && d->hotkeys_supported()}};
        return WriteAppJSON(w, 200, caps);
      }
      if (m == "POST" && p == "/v1/app/notifications/authorize") {
        bool ok = false;
        if (d->authorize) ok = d->authorize().value_or(false);
        return WriteAppJSON(w, 200, {{"authorized", ok}});
      }
      if (m == "PUT" && p == "/v1/app/lang") return LangRoute(*d, r, w);
      if (m == "POST" && p == "/v1/app/restart") {
        if (auto ok = d->restart ? d->restart() : failure::Fail("this program cannot restart itself"); !ok) {
          return WriteAppError(w, 500, api::NewError(api::kInternal, "restart: " + ok.error().message, {}, true));
        }
        return WriteAppJSON(w, 200, {{"restarting", true}});
      }
      if (m == "POST" && p == "/v1/app/restart-as-admin") {
        return WriteAppError(w, 501,
                             api::NewError(api::kUnsupported, "administrator mode is not available here", {}, true));
      }
    }
    next(r, w, ctx);
  };
}

}  // namespace ostrel::app
