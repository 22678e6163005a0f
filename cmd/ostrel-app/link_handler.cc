/*
 * Carries a link from its arrival to an outcome. Handle has quickaction decide on it and then runs
 * it, opens a page, refuses it or offers it to the broker; Routes lets the window read that held
 * action and answer it by id. Until Ready has been called, Handle queues links, Show does nothing
 * and a well-formed answer gets 503. The mutex guards what Ready sets and the queue, and it is
 * released before callbacks run, so they may enter the handler again.
 */
#include "cmd/ostrel-app/link_handler.h"

#include <utility>

#include "cmd/ostrel-app/app_routes.h"
#include "internal/jumplist/jumplist.h"
#include "internal/text/text.h"
#include "internal/tree/record.h"

namespace ostrel::app {
namespace {

constexpr std::size_t kMaxWaiting = 4;
constexpr std::string_view kActionPath = "/v1/app/action";

bool IsClash(std::string_view link) { return link.size() >= 6 && text::AsciiEqualFold(link.substr(0, 6), "clash:"); }

}  // namespace

// d_ is declared before broker_, so its clock is in place when the broker is built from it.
LinkHandler::LinkHandler(Deps d) : d_(std::move(d)), broker_({}, d_.now) {}

void LinkHandler::Log(const std::string& line) const {
  if (d_.log) d_.log(line);
}

bool LinkHandler::IsLink(std::string_view arg) const {
  const std::string own = d_.scheme + ":";
  // The colon is part of the comparison, so with the scheme "ostrel" a link that starts with
  // "ostrel-preview:" does not match.
  if (arg.size() >= own.size() && text::AsciiEqualFold(arg.substr(0, own.size()), own)) return true;
  return IsClash(arg) && d_.clash && d_.clash();
}

void LinkHandler::Show(const std::string& page) {
  std::function<void(const std::string&)> show;
  {
    std::lock_guard lock(mu_);
    show = show_;
  }
  if (show) show(page);
}

void LinkHandler::Handle(const std::string& link) {
  Service svc;
  {
    std::lock_guard lock(mu_);
    if (!ready_) {
      // A fifth early link is dropped without a log line.
      if (waiting_.size() < kMaxWaiting) waiting_.push_back(link);
      return;
    }
    svc = svc_;
  }
  quickaction::Decided d;
  if (IsClash(link)) {
    // The setting is asked again here, since a link may have waited or come in without passing
    // IsLink. When it is off, the link only brings the window forward.
    if (!d_.clash || !d_.clash()) return Show("");
    d = quickaction::DecideClash(link, d_.scheme);
  } else {
    // Only links of the program's own scheme are judged against the trusted kinds; DecideClash is
    // not given them.
    d = quickaction::Decide(link, d_.scheme, svc.trusted);
  }
  switch (d.decision) {
    case quickaction::Decision::kReject:
      Log("link not run (" + (d.error ? d.error->message : std::string("refused")) + "); opening the window");
      return Show("");
    case quickaction::Decision::kOpen:
      return Show(d.action.page);
    case quickaction::Decision::kRun:
      if (auto done = quickaction::Run(*svc.runner, d.action); !done) {
        Log("link: " + d.action.kind + " failed: " + done.error().message);
        Show("");
      }
      return;
    case quickaction::Decision::kAsk:
      // Nothing is fetched or changed here: the user sees the action first.
      if (d.action.kind == "install-config" && svc.existing) d.action.existing = svc.existing(d.action.sub_url);
      // Offered before the window is shown, so the window finds the action when it asks for it.
      broker_.Offer(d.action);
      return Show("");
  }
}

void LinkHandler::Ready(Service svc, std::function<void(const std::string&)> show) {
  std::vector<std::string> waited;
  {
    std::lock_guard lock(mu_);
    ready_ = true;
    svc_ = std::move(svc);
    show_ = std::move(show);
    waited.swap(waiting_);
  }
  // Runs after the lock is released, because Handle takes the same mutex, which is not recursive.
  for (const auto& l : waited) Handle(l);
}

bool LinkHandler::Routes(const httpserve::Request& r, httpserve::ResponseWriter& w) {
  const std::string_view path = r.path;
  if (path == kActionPath && r.method == "GET") {
    auto p = broker_.Current();
    if (!p) {
      w.WriteHeader(204);
      return true;
    }
    WriteAppJSON(w, 200, quickaction::PendingJSON(*p));
    return true;
  }
  const std::string prefix = std::string(kActionPath) + "/";
  // The prefix ends in a slash, so "/v1/app/actions" is left to other routes.
  if (!path.starts_with(prefix) || r.method != "POST") return false;
  const std::string id(path.substr(prefix.size()));
  // The body is read before the broker is touched, so a malformed answer does not use up the held
  // action.
  auto body = DecodeAppJSON(r);
  if (!body) {
    WriteAppError(w, 400, api::NewError(api::kBadRequest, body.error().message));
    return true;
  }
  // A missing key, a value that is not a boolean or a body that is not an object reads as false,
  // so {"allow": "true"} is a refusal.
  auto flag = [&](const char* key) {
    if (!body->is_object()) return false;
    auto it = body->find(key);
    return it != body->end() && it->is_boolean() && it->get<bool>();
  };
  Service svc;
  {
    std::lock_guard lock(mu_);
    svc = svc_;
  }
  if (svc.runner == nullptr) {
    WriteAppError(w, 503, api::NewError(api::kUnavailable, "Ostrel is starting", {}, true));
    return true;
  }
  auto done = quickaction::Answer(broker_, id, flag("allow"), flag("remember"), *svc.runner, svc.trust);
  if (!done) {
    // 409 tells the window that the action is no longer there to answer; 400 carries the message
    // of any other failure, such as a run that failed.
    if (done.error() == quickaction::ErrExpired()) {
      WriteAppError(w, 409, api::NewError(api::kConflict, "this link expired or was already answered"));
    } else {
      WriteAppError(w, 400, api::NewError(api::kInvalid, done.error().message));
    }
    return true;
  }
  tree::Tree out = tree::Tree::object();
  // A refusal changes nothing and so its reply has only "done": false.
  if (done->done) out["change"] = tree::Encode(done->change, tree::Form::kJSON);
  out["done"] = done->done;
  WriteAppJSON(w, 200, out);
  return true;
}

void SecondLaunch(LinkHandler& links, JumpRunner& jumps, const std::vector<std::string>& args) {
  // Parse sees the whole list, so a jump argument next to another one falls through to the links.
  if (auto j = jumplist::Parse(args)) {
    jumps.Handle(*j);
    return;
  }
  bool any = false;
  for (const auto& a : args) {
    if (!links.IsLink(a)) continue;
    any = true;
    links.Handle(a);
  }
  if (!any) links.Show("");
}

}  // namespace ostrel::app
