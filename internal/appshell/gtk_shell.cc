/*
 * Runs the UI loop with its web views and answers their requests in process. New registers the
 * application and, in the first instance, sets up the web context, whose scheme handler starts a
 * thread for each request; that thread fills a SchemeWriter, which posts the answer back to the UI
 * thread. GTK work belongs to the thread that made the Impl, so other threads reach it through
 * Post or PostWait. The shutdown signal sets ended, after which posts are dropped and waits give
 * up. KeepGLOut has to come before New, and OnStarted before Run.
 */
#include "internal/appshell/gtk_shell.h"

#include <fcntl.h>
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ostrel::appshell {

namespace {

// 67,108,864 bytes: a request body of exactly this size is kept, one byte more marks the request
// too large.
constexpr std::size_t kBodyLimit = 64u << 20;
// A web process past a third of this releases its caches, past half all
// it can; none is ended for its size.
constexpr guint kWebMemoryMiB = 160;

// Hands the heap that a burst of work freed (a page load, a window hidden
// or gone) back to the system once things have settled.
void TrimSoon() {
  g_timeout_add_seconds_full(
      G_PRIORITY_LOW, 5,
      +[](gpointer) -> gboolean {
        ::malloc_trim(0);
        // Each call sets a one-shot timer of its own, so three calls in a row trim three times.
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
}

// The environment as it was before KeepGLOut, to be put back once the web
// context exists; empty when KeepGLOut did not run.
std::vector<std::pair<std::string, std::optional<std::string>>> gl_env;

void PutBackGLEnv() {
  for (const auto& [name, old] : gl_env) {
    if (old) {
      g_setenv(name.c_str(), old->c_str(), TRUE);
    } else {
      // A variable that was unset before must be removed again; setting it to an empty text would
      // not be the same state.
      g_unsetenv(name.c_str());
    }
  }
  gl_env.clear();
}

// Runs a function once on the default main context.
gboolean RunPosted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
// Kept apart from the run so that GLib frees the function even when its source is destroyed before
// it was dispatched.
void DeletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// A caller that owns the default main context gets fn run before this returns; while the loop
// runs, calls from other threads are queued to it.
void PostToLoop(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(std::move(fn)),
                             DeletePosted);
}

// Loops because a pipe may take only part of the data: of 100 bytes, a write of 60 leaves 40 for
// the next turn. An interrupted write is tried again, any other failure gives false, and empty
// data succeeds without a write.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

extern "C" int ostrel_end_web_process(void* widget) {
  if (widget == nullptr) return 0;
  GtkWidget* w = GTK_WIDGET(widget);
  if (WEBKIT_IS_WEB_VIEW(w)) {
    webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(w));
    return 1;
  }
  // The children are searched in sibling order, each with its whole subtree, and the first hit
  // ends the search; further web views under the widget keep their processes.
  for (GtkWidget* c = gtk_widget_get_first_child(w); c != nullptr; c = gtk_widget_get_next_sibling(c)) {
    if (ostrel_end_web_process(c) == 1) return 1;
  }
  return 0;
}

struct GtkShell::Impl {
  Options opts;
  GtkApplication* app = nullptr;
  WebKitWebContext* web = nullptr;  // every window's web view
  // UI thread only; weak: the web views hold it, and with the last of them
  // goes the network process.
  WebKitNetworkSession* session = nullptr;
  // Taken where the Impl is made, so New has to be called on the thread that later calls Run.
  std::thread::id ui_thread = std::this_thread::get_id();
  // Parent of the request contexts: cancelling it at shutdown ends the streams that are still
  // waiting.
  core::Context base = core::Context().WithCancel();
  std::atomic<bool> ended{false};
  std::mutex mu;
  // A multiset, since two windows may share a name and the name must stay known until both are
  // gone.
  std::multiset<std::string> names;  // under mu: the windows that exist
  std::function<void(const std::map<std::string, std::string>&)> activated;  // under mu
  std::function<void()> started;

  bool OnUI() const { return std::this_thread::get_id() == ui_thread; }

  void Post(std::function<void()> fn) {
    // Once the loop has ended nothing would run the function, so it is dropped here. Callers that
    // need to know whether it ran must keep track themselves.
    if (ended) return;
    PostToLoop(std::move(fn));
  }

  // Returns once `fn` ran, or once the loop has ended without running it.
  void PostWait(std::function<void()> fn) {
    // Waiting on the UI thread for its own loop would never finish, so the function runs directly
    // there.
    if (OnUI()) {
      fn();
      return;
    }
    // Shared with the posted function, because the caller may give up at shutdown while that
    // function still holds the promise.
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    Post([fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    // Waits in steps of 100 ms rather than for good: a function still queued when the loop ends
    // never sets the promise, and only ended tells of that.
    while (fut.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      if (ended) return;
    }
  }
};

namespace {

// The answer of one web-view request. A whole answer goes out when the
// handler returns; Flush or Stream switch to a pipe that the web view reads
// as the body arrives.
class SchemeWriter : public httpserve::ResponseWriter {
 public:
  SchemeWriter(GtkShell::Impl* shell, WebKitURISchemeRequest* req, core::Context ctx)
      : shell_(shell), req_(req), ctx_(std::move(ctx)) {}
  ~SchemeWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void SetHeader(std::string_view name, std::string_view value) override {
    DeleteHeader(name);
    AddHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    headers_.emplace_back(std::string(name), std::string(value));
  }
  void DeleteHeader(std::string_view name) override {
    // Compares without regard to case and drops every match, so setting "Content-Type" also
    // replaces an earlier "content-type". AddHeader skips this step, which lets one name appear
    // several times.
    std::erase_if(headers_, [&](const auto& h) { return g_ascii_strcasecmp(h.first.c_str(), std::string(name).c_str()) == 0; });
  }
  std::string_view GetHeader(std::string_view name) const override { return httpserve::FindHeader(headers_, name); }
  void WriteHeader(int status) override {
    // The first status wins; 0 means that none was set, and Commit then sends 200.
    if (status_ == 0) status_ = status;
  }
  void Write(std::string_view data) override { body_.append(data); }
  bool Flush() override {
    // The first flush fixes status and headers, as Commit copies them; changes to them after this
    // point no longer reach the web view.
    if (!committed_) Commit(true);
    if (broken_) return false;
    // The write blocks while the pipe is full, so a slow reader holds up the handler's thread, not
    // the UI. It fails once the read end is closed, and Break then cancels the request.
    if (!WriteAll(fd_, body_)) Break();
    body_.clear();
    return !broken_;
  }
  bool Stream(std::shared_ptr<httpserve::Wakeup> wake, httpserve::StreamMore more, std::function<void()> end) override {
    std::mutex mu;
    std::condition_variable cv;
    // Remembers a wake that comes while more or Flush is running. Without it that notification
    // would be lost and the wait below could sleep through new data.
    bool woke = false;
    auto poke = [&] {
      {
        std::lock_guard lock(mu);
        woke = true;
      }
      cv.notify_all();
    };
    wake->Attach(poke);
    {
      auto reg = ctx_.OnCancel(poke);
      for (;;) {
        // more appends to the same buffer that Write fills, and Flush sends and empties it. Its
        // last piece is still flushed, as the result is looked at only after the flush.
        bool again = more(body_);
        if (!Flush() || !again || ctx_.Done()) break;
        // Locked only after Flush: a failed flush cancels the context, and a cancel may call poke,
        // which takes this same mutex.
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return woke || ctx_.Done(); });
        woke = false;
      }
    }
    // poke refers to locals of this call, so it must be detached before they go out of scope.
    wake->Attach({});
    if (end) end();
    return true;
  }

  // After the handler returned.
  void Finish() {
    // A streamed answer needs just its unsent rest and then the close, which the web view reads as
    // the end of the body. An answer that was never flushed goes out whole, with its length known.
    if (committed_) {
      if (!broken_) WriteAll(fd_, body_);
      ::close(fd_);
      fd_ = -1;
      return;
    }
    Commit(false);
  }

 private:
  void Break() {
    broken_ = true;
    ctx_.Cancel();
  }

  // Hands status and headers to the web view with either the whole body or
  // the read end of a pipe.
  void Commit(bool streaming) {
    committed_ = true;
    GInputStream* in = nullptr;
    // -1 tells WebKit that the length is unknown; the body then ends where the stream ends.
    gint64 length = -1;
    if (streaming) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) {
        // Without a pipe the request must still be finished, so it gets an empty body. fd_ stays
        // -1, and broken_ keeps later flushes from writing to it.
        broken_ = true;
        in = g_memory_input_stream_new();
        length = 0;
      } else {
        in = g_unix_input_stream_new(p[0], TRUE);
        // The input stream owns the read end and closes it; the write end stays with this object
        // until Finish or the destructor.
        fd_ = p[1];
      }
    } else {
      GBytes* bytes = g_bytes_new(body_.data(), body_.size());
      in = g_memory_input_stream_new_from_bytes(bytes);
      // The stream holds its own reference to the bytes, which are a copy of body_, so the writer
      // may go before the web view has read them.
      g_bytes_unref(bytes);
      length = static_cast<gint64>(body_.size());
    }
    int status = status_ == 0 ? 200 : status_;
    auto headers = headers_;
    WebKitURISchemeRequest* req = req_;
    // The reference taken in OnSchemeRequest passes to the posted function, which releases it
    // after the finish. It works on copies, since this writer may be gone by the time it runs.
    req_ = nullptr;
    shell_->Post([req, in, length, status, headers] {
      WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, length);
      webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
      SoupMessageHeaders* hs = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
      for (const auto& [k, v] : headers) {
        // For "text/html; charset=utf-8" the response type is "text/html". A value without a
        // semicolon is passed whole, because find then gives npos.
        if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
          // The response takes the media type alone; the header keeps the parameters.
          webkit_uri_scheme_response_set_content_type(resp, v.substr(0, v.find(';')).c_str());
          soup_message_headers_append(hs, k.c_str(), v.c_str());
        } else {
          // Appends rather than replaces, so repeated headers such as several Set-Cookie lines all
          // survive.
          soup_message_headers_append(hs, k.c_str(), v.c_str());
        }
      }
      webkit_uri_scheme_response_set_http_headers(resp, hs);
      webkit_uri_scheme_request_finish_with_response(req, resp);
      g_object_unref(resp);
      g_object_unref(in);
      g_object_unref(req);
    });
  }

  GtkShell::Impl* shell_;
  // Null once Commit has handed the request on; a second commit would have nothing to answer.
  WebKitURISchemeRequest* req_;
  core::Context ctx_;
  int status_ = 0;
  httpserve::Headers headers_;
  std::string body_;
  bool committed_ = false;
  bool broken_ = false;
  // Write end of the pipe; -1 for a whole answer and after Finish.
  int fd_ = -1;
};

void OnSchemeRequest(WebKitURISchemeRequest* req, gpointer data) {
  auto* shell = static_cast<GtkShell::Impl*>(data);
  auto r = std::make_shared<httpserve::Request>();
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  r->method = method != nullptr ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  // The encoded flag leaves percent escapes alone, so the handler gets "/a%20b" as it was sent and
  // does its own decoding.
  if (GUri* u = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr); u != nullptr) {
    const char* path = g_uri_get_path(u);
    r->path = path != nullptr && *path != '\0' ? path : "/";
    if (const char* q = g_uri_get_query(u); q != nullptr) r->query = q;
    g_uri_unref(u);
  } else {
    r->path = "/";
  }
  // Path "/list" and query "a=1" give "/list?a=1"; without a query no question mark is added.
  r->target = r->query.empty() ? r->path : r->path + "?" + r->query;
  if (SoupMessageHeaders* hs = webkit_uri_scheme_request_get_http_headers(req); hs != nullptr) {
    soup_message_headers_foreach(
        hs,
        [](const char* name, const char* value, gpointer out) {
          // Answers stay uncompressed in process.
          if (g_ascii_strcasecmp(name, "Accept-Encoding") == 0) return;
          static_cast<httpserve::Headers*>(out)->emplace_back(name, value);
        },
        &r->headers);
  }
  if (GInputStream* body = webkit_uri_scheme_request_get_http_body(req); body != nullptr) {
    char buf[65536];
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      // Checked before the append, so the buffer never grows past the limit. What was read so far
      // is dropped, and the handler still runs, with too_large to tell it why the body is empty.
      if (r->body.size() + static_cast<std::size_t>(n) > kBodyLimit) {
        r->too_large = true;
        r->body.clear();
        break;
      }
      r->body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(body);
  }
  // The answer comes after this callback has returned, so the request needs a reference of its own
  // until Commit's posted step releases it.
  g_object_ref(req);
  // A thread for each request lets a handler block, as Stream does for as long as it has more to
  // send, without stopping the UI loop.
  std::thread([shell, req, r] {
    // The request's context: it ends when the web view stops reading the
    // answer, or at shut-down.
    core::Context ctx = shell->base.WithCancel();
    SchemeWriter w(shell, req, ctx);
    shell->opts.handler(*r, w, ctx);
    w.Finish();
  }).detach();
}

gboolean OnDecidePolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  // Other decisions, such as those on responses, keep WebKit's default handling. The cast below is
  // valid only for these two types.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string_view u = uri != nullptr ? uri : "";
  // The colon belongs to the test: without it a longer scheme that starts with the same letters
  // would count as the program's own.
  const bool own = u.starts_with(std::string(kScheme) + ":");
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  if (!own && (u.starts_with("https:") || u.starts_with("http:") || u.starts_with("mailto:"))) {
    g_app_info_launch_default_for_uri(uri, nullptr, nullptr);
  }
  // Reached by web and mail links, which were just handed to the desktop, by other foreign schemes
  // such as "file:", which open nowhere, and by new-window requests for own pages, which are
  // refused without a launch.
  webkit_policy_decision_ignore(d);
  return TRUE;
}

class GtkWin : public Window, public std::enable_shared_from_this<GtkWin> {
 public:
  GtkWin(GtkShell::Impl* shell, std::string name) : shell_(shell), name_(std::move(name)) {}
  ~GtkWin() override {
    // Null when Build never ran, as when the loop had ended before the window was made. Otherwise
    // the release is posted, because the last owner may let go on any thread.
    if (win_ != nullptr) {
      GtkWindow* w = win_;
      GtkApplication* app = shell_->app;
      // The pointer is only compared: no handler reaches this object once it is gone.
      shell_->Post([w, app, me = static_cast<gpointer>(this)] {
        g_signal_handlers_disconnect_by_data(app, me);
        g_signal_handlers_disconnect_by_data(w, me);
        g_object_unref(w);
      });
    }
  }
  void Build(const WindowOptions& o, CloseHook hook) {
    hook_ = std::move(hook);
    win_ = GTK_WINDOW(gtk_application_window_new(shell_->app));
    // GTK drops its own reference when the window closes; this one keeps win_ valid for calls that
    // come afterwards.
    g_object_ref(win_);
    gtk_window_set_title(win_, o.title.c_str());
    if (!shell_->opts.icon_name.empty()) gtk_window_set_icon_name(win_, shell_->opts.icon_name.c_str());
    if (o.width > 0 && o.height > 0) gtk_window_set_default_size(win_, o.width, o.height);
    if (o.min_width > 0 && o.min_height > 0) gtk_widget_set_size_request(GTK_WIDGET(win_), o.min_width, o.min_height);
    WebKitNetworkSession* session = shell_->session;
    // The first window, or the first after all web views are gone, makes a new session; later
    // windows share the one in use.
    const bool fresh = session == nullptr;
    if (fresh) {
      // Stored data stays where the default session keeps it.
      session = webkit_network_session_new(nullptr, nullptr);
      shell_->session = session;
      // GLib sets the field to null when the last web view releases the session, which is how the
      // next Build knows to make another.
      g_object_add_weak_pointer(G_OBJECT(session), reinterpret_cast<gpointer*>(&shell_->session));
    }
    view_ = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", shell_->web, "network-session", session, nullptr));
    // The view has its own reference by now. Keeping this one would hold the session, and its
    // network process, after the last view.
    if (fresh) g_object_unref(session);
    // One local page of text and tables: painting it on the CPU spares each
    // process a GL context, whose memory outweighs what it would save.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    if (g_getenv("OSTREL_APP_DEBUG") != nullptr) {
      webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
    }
    // Scales channels of 0 to 255 to GTK's 0 to 1; 51 becomes 0.2.
    GdkRGBA bg{o.background.r / 255.0f, o.background.g / 255.0f, o.background.b / 255.0f, o.background.a / 255.0f};
    webkit_web_view_set_background_color(view_, &bg);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK((+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) TrimSoon();
                     })),
                     nullptr);
    gtk_window_set_child(win_, GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, (std::string(kOrigin) + o.url).c_str());
    g_signal_connect(win_, "close-request", G_CALLBACK((+[](GtkWindow*, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkWin*>(self);
                       // A hook that answers true keeps the window open; with false or no hook,
                       // GTK closes it. shared_from_this works only on an object already held by a
                       // shared_ptr, which is why NewWindow makes the window first and builds it
                       // after.
                       return me->hook_ && me->hook_(me->shared_from_this()) ? TRUE : FALSE;
                     })),
                     this);
    // GTK destroys a closed window by taking it out of the application; it
    // is disposed only with the last reference, this object's.
    g_signal_connect(shell_->app, "window-removed",
                     G_CALLBACK((+[](GtkApplication* app, GtkWindow* w, gpointer self) {
                       auto* me = static_cast<GtkWin*>(self);
                       // The signal comes for every window of the application, so the others are
                       // passed over.
                       if (w != me->win_) return;
                       g_signal_handlers_disconnect_by_data(app, self);
                       TrimSoon();
                       std::lock_guard lock(me->shell_->mu);
                       // Erasing by iterator takes out one entry; erasing by value would also
                       // forget other open windows of the same name.
                       if (auto it = me->shell_->names.find(me->name_); it != me->shell_->names.end()) {
                         me->shell_->names.erase(it);
                       }
                     })),
                     this);
    {
      std::lock_guard lock(shell_->mu);
      shell_->names.insert(name_);
    }
    // A window that starts hidden is fully built and already loads its page; Show only has to
    // present it.
    if (!o.start_hidden) gtk_window_present(win_);
  }

  void Show() override {
    shell_->PostWait([this] { gtk_window_present(win_); });
  }
  void Hide() override {
    shell_->PostWait([this] {
      gtk_widget_set_visible(GTK_WIDGET(win_), FALSE);
      TrimSoon();
    });
  }
  bool Visible() override {
    bool v = false;
    // The reference to v is fine because PostWait blocks until the function ran. If the loop has
    // ended, the answer stays false.
    shell_->PostWait([&] { v = gtk_widget_get_visible(GTK_WIDGET(win_)); });
    return v;
  }
  bool Focused() override {
    bool v = false;
    shell_->PostWait([&] { v = gtk_window_is_active(win_); });
    return v;
  }
  void RunScript(std::string script) override {
    // Keeps the window object alive until the posted script has been started, even if the caller
    // drops its last reference at once.
    auto self = shared_from_this();
    shell_->Post([self, script = std::move(script)] {
      webkit_web_view_evaluate_javascript(self->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
    });
  }
  // Works on the widgets directly instead of posting, so it has to be called on the UI thread.
  bool FreeWebView() override { return ostrel_end_web_process(win_) == 1; }

 private:
  GtkShell::Impl* shell_;
  std::string name_;
  CloseHook hook_;
  GtkWindow* win_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace

void GtkShell::KeepGLOut() {
  // A second call must not run: it would save the changed values as the old ones, and PutBackGLEnv
  // would then restore the wrong state.
  if (g_getenv("GSK_RENDERER") != nullptr || !gl_env.empty()) return;
  const char* debug = g_getenv("GDK_DEBUG");
  const char* vendors = g_getenv("__EGL_VENDOR_LIBRARY_DIRS");
  gl_env.emplace_back("GDK_DEBUG", debug ? std::optional<std::string>(debug) : std::nullopt);
  gl_env.emplace_back("__EGL_VENDOR_LIBRARY_DIRS", vendors ? std::optional<std::string>(vendors) : std::nullopt);
  // Adds to the user's own flags: "events" becomes "events,gl-disable".
  g_setenv("GDK_DEBUG", debug ? (std::string(debug) + ",gl-disable").c_str() : "gl-disable", TRUE);
  // No folder of EGL vendors: libglvnd loads no driver.
  g_setenv("__EGL_VENDOR_LIBRARY_DIRS", "/nonexistent", TRUE);
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GtkShell::~GtkShell() {
  if (impl_->session != nullptr) {
    // A web view may keep the session alive longer than the shell; GLib would then write null into
    // the freed Impl.
    g_object_remove_weak_pointer(G_OBJECT(impl_->session), reinterpret_cast<gpointer*>(&impl_->session));
  }
  if (impl_->web != nullptr) g_object_unref(impl_->web);
  if (impl_->app != nullptr) g_object_unref(impl_->app);
}

failure::Result<std::unique_ptr<GtkShell>> GtkShell::New(Options opts) {
  // A web view that went away makes pipe writes fail, not the process end.
  ::signal(SIGPIPE, SIG_IGN);
  auto impl = std::make_unique<Impl>();
  impl->opts = std::move(opts);
  // With an application id, a later launch sends its arguments to the first instance, where they
  // arrive in the command-line handler below. An empty id makes each launch stand alone.
  auto flags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                              (impl->opts.app_id.empty() ? G_APPLICATION_NON_UNIQUE : 0));
  const std::string id = impl->opts.app_id.empty() ? "dev.ostrel.app" : impl->opts.app_id;
  impl->app = gtk_application_new(id.c_str(), flags);
  g_set_application_name(impl->opts.name.c_str());
  // Signal handlers keep this address. It stays valid because moving the unique_ptr into the
  // GtkShell does not move the Impl itself.
  Impl* raw = impl.get();
  g_signal_connect(impl->app, "command-line",
                   G_CALLBACK((+[](GApplication*, GApplicationCommandLine* cl, gpointer data) -> int {
                     auto* me = static_cast<Impl*>(data);
                     // The first instance's own start comes through here too and has nothing to
                     // pass on.
                     if (!g_application_command_line_get_is_remote(cl) || !me->opts.second_launch) return 0;
                     int argc = 0;
                     char** argv = g_application_command_line_get_arguments(cl, &argc);
                     std::vector<std::string> args(argv, argv + argc);
                     g_strfreev(argv);
                     // Runs off the UI thread, so the callback may wait for the loop, for instance
                     // in SaveFile, without blocking it.
                     std::thread([me, args] { me->opts.second_launch(args); }).detach();
                     return 0;
                   })),
                   raw);
  g_signal_connect(impl->app, "shutdown", G_CALLBACK((+[](GApplication*, gpointer data) {
                     auto* me = static_cast<Impl*>(data);
                     if (me->opts.on_shutdown) me->opts.on_shutdown();
                     // Set after on_shutdown, so that step can still post; set before the cancel,
                     // so request threads woken by it find the loop already closed to new posts.
                     me->ended = true;
                     me->base.Cancel();
                   })),
                   raw);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(impl->app), nullptr, &err)) {
    std::string msg = err != nullptr ? err->message : "cannot register the application";
    g_clear_error(&err);
    return failure::Fail("window shell: " + msg);
  }
  if (!g_application_get_is_remote(G_APPLICATION(impl->app))) {
    // Keeps the loop running with no window open; without the hold the application would quit when
    // its last window closes.
    g_application_hold(G_APPLICATION(impl->app));
    // A terminate or interrupt signal quits like the tray's quit, with the
    // shut-down step (dispatched once the loop runs).
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(
          sig,
          +[](gpointer app) -> gboolean {
            g_application_quit(G_APPLICATION(app));
            return G_SOURCE_CONTINUE;
          },
          impl->app);
    }
    // The window's frames come from the CPU (above), so cairo draws them
    // unless the user chose a renderer.
    if (GdkDisplay* d = gdk_display_get_default(); d != nullptr && g_getenv("GSK_RENDERER") == nullptr) {
      g_object_set_data(G_OBJECT(d), "gsk-renderer", const_cast<char*>("cairo"));
    }
    WebKitMemoryPressureSettings* mem = webkit_memory_pressure_settings_new();
    // At 160 MiB the two steps come at about 53 and 80 MiB.
    webkit_memory_pressure_settings_set_memory_limit(mem, kWebMemoryMiB);
    // Counts only for network processes started later, so it has to come before the first window
    // makes a session.
    webkit_network_session_set_memory_pressure_settings(mem);
    impl->web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", mem, nullptr));
    // The web processes that start from now on find their GL driver.
    PutBackGLEnv();
    webkit_memory_pressure_settings_free(mem);
    WebKitWebContext* ctx = impl->web;
    // One page that never navigates away: no page or resource caches.
    webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(ctx, std::string(kScheme).c_str(), OnSchemeRequest, raw, nullptr);
    if (!impl->opts.languages.empty()) {
      std::vector<const char*> langs;
      for (const auto& l : impl->opts.languages) langs.push_back(l.c_str());
      // WebKit reads the list up to a null entry. The other pointers borrow from opts, which
      // outlives the call.
      langs.push_back(nullptr);
      webkit_web_context_set_preferred_languages(ctx, langs.data());
    }
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());
    GSimpleAction* open = g_simple_action_new("open-page", G_VARIANT_TYPE_STRING);
    g_signal_connect(open, "activate", G_CALLBACK((+[](GSimpleAction*, GVariant* param, gpointer data) {
                       auto* me = static_cast<Impl*>(data);
                       std::map<std::string, std::string> d;
                       if (param != nullptr && g_variant_is_of_type(param, G_VARIANT_TYPE_STRING)) {
                         d["page"] = g_variant_get_string(param, nullptr);
                       }
                       std::function<void(const std::map<std::string, std::string>&)> fn;
                       {
                         std::lock_guard lock(me->mu);
                         // Copied under the lock and called outside it, so the callback can itself
                         // call OnNoticeActivated without a deadlock.
                         fn = me->activated;
                       }
                       if (fn) std::thread([fn, d] { fn(d); }).detach();
                     })),
                     raw);
    g_action_map_add_action(G_ACTION_MAP(impl->app), G_ACTION(open));
    g_object_unref(open);
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

bool GtkShell::Remote() const { return g_application_get_is_remote(G_APPLICATION(impl_->app)); }

// Run copies the function before the loop starts, so one set later is not called.
void GtkShell::OnStarted(std::function<void()> fn) { impl_->started = std::move(fn); }

int GtkShell::Run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  // The list ends in null as argv does, but the count passed below leaves that entry out.
  argv.push_back(nullptr);
  if (impl_->started) {
    g_idle_add_full(G_PRIORITY_DEFAULT, RunPosted, new std::function<void()>(impl_->started), DeletePosted);
  }
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(args.size()), argv.data());
}

std::shared_ptr<Window> GtkShell::NewWindow(const WindowOptions& opts, CloseHook on_close) {
  auto w = std::make_shared<GtkWin>(impl_.get(), opts.name);
  impl_->PostWait([&] { w->Build(opts, std::move(on_close)); });
  return w;
}

bool GtkShell::HasWindow(std::string_view name) {
  std::lock_guard lock(impl_->mu);
  return impl_->names.contains(std::string(name));
}

void GtkShell::Post(std::function<void()> fn) { impl_->Post(std::move(fn)); }
void GtkShell::PostWait(std::function<void()> fn) { impl_->PostWait(std::move(fn)); }

void GtkShell::Quit() {
  GApplication* app = G_APPLICATION(impl_->app);
  impl_->Post([app] { g_application_quit(app); });
}

// Must not be called on the UI thread: the wait would block the very loop that delivers the
// dialog's response. A chosen path comes back as a value, a dismissed dialog as an empty optional,
// and a quitting program as a failure.
failure::Result<std::optional<std::string>> GtkShell::SaveFile(const SaveRequest& req) {
  using Answer = failure::Result<std::optional<std::string>>;
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  impl_->Post([this, done, req] {
    GtkWindow* parent = gtk_application_get_active_window(impl_->app);
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new(nullptr, parent, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    if (!req.folder.empty()) {
      GFile* f = g_file_new_for_path(req.folder.c_str());
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), f, nullptr);
      g_object_unref(f);
    }
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), req.name.c_str());
    // The signal carries only a raw pointer, so the shared promise is boxed on the heap; the
    // response handler takes the box over and frees it.
    auto* keep = new std::shared_ptr<std::promise<Answer>>(done);
    g_signal_connect(d, "response", G_CALLBACK((+[](GtkNativeDialog* dlg, int response, gpointer data) {
                       std::unique_ptr<std::shared_ptr<std::promise<Answer>>> p(
                           static_cast<std::shared_ptr<std::promise<Answer>>*>(data));
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dlg));
                         char* path = f != nullptr ? g_file_get_path(f) : nullptr;
                         // A place that the desktop reaches by address alone has no local path,
                         // and GIO answers null for it.
                         if (path != nullptr) {
                           (*p)->set_value(std::optional<std::string>(path));
                         } else {
                           (*p)->set_value(failure::Fail("the chosen place is not a local file"));
                         }
                         g_free(path);
                         if (f != nullptr) g_object_unref(f);
                       } else {
                         (*p)->set_value(std::optional<std::string>());
                       }
                       g_object_unref(dlg);
                     })),
                     keep);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
  while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
    if (impl_->ended) return failure::Fail("the program is quitting");
  }
  return fut.get();
}

void GtkShell::Notify(const Notice& n) {
  GApplication* app = G_APPLICATION(impl_->app);
  impl_->Post([app, n] {
    GNotification* g = g_notification_new(n.title.c_str());
    g_notification_set_body(g, n.body.c_str());
    if (!n.thread.empty()) g_notification_set_category(g, n.thread.c_str());
    auto page = n.data.find("page");
    g_notification_set_default_action_and_target_value(
        g, "app.open-page", g_variant_new_string(page != n.data.end() ? page->second.c_str() : ""));
    // A notice with the id of an earlier one replaces it on the desktop.
    g_application_send_notification(app, n.id.c_str(), g);
    g_object_unref(g);
  });
}

void GtkShell::OnNoticeActivated(std::function<void(const std::map<std::string, std::string>&)> fn) {
  std::lock_guard lock(impl_->mu);
  // Replaces the earlier callback; an empty function turns the reaction off, as the action tests
  // it before the call.
  impl_->activated = std::move(fn);
}

}  // namespace ostrel::appshell
