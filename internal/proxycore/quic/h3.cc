/*
 * Carries HTTP/3 requests and answers over one QUIC connection by joining the connection's App
 * calls to an nghttp3 session. Incoming bytes enter through OnStreamData, nghttp3 parses them and
 * calls back into Callbacks, which fills the Exchange of that stream. Outgoing bytes wait inside
 * nghttp3 until the connection fetches them with Pull and reports them with Written. On a server
 * the end of a request runs the handler; on a client it wakes the coroutine waiting in Request.
 * The exchanges_ map and the signal_ timer are the state shared by these paths.
 */
#include "internal/proxycore/quic/h3.h"

#include <nghttp3/nghttp3.h>

#include <cstring>
#include <optional>

#include "internal/failure/try.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::quic {

// Pull hands an array of Vec to nghttp3 through a cast, so size and field position must match.
static_assert(sizeof(Vec) == sizeof(nghttp3_vec) && offsetof(Vec, len) == offsetof(nghttp3_vec, len));

// The comparison is exact, so ask in lower case. Received pseudo-fields such as ":path" are not in
// headers and give "".
std::string H3Message::Get(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return h.value;
  }
  return {};
}

// One request/response exchange on a bidirectional stream.
struct H3Session::Exchange {
  H3Message in;
  // ReadBody lends this buffer to nghttp3 without a copy, so it must not be changed once the
  // message is submitted.
  std::string out_body;
  // done ends the wait in Request; failed tells it that the answer is not usable.
  bool done = false, failed = false;
  std::vector<std::string> keep;  // field storage while nghttp3 encodes
};

struct H3Session::Callbacks {
  static H3Session& S(void* ud) { return *static_cast<H3Session*>(ud); }
  // A server creates the exchange when a stream is first seen. A client gets nullptr for an id
  // that Request has not entered or has already removed, and late input for it is dropped.
  static H3Session::Exchange* X(H3Session& s, std::int64_t id) {
    auto it = s.exchanges_.find(id);
    if (it != s.exchanges_.end()) return it->second.get();
    if (!s.server_) return nullptr;
    return s.exchanges_.emplace(id, std::make_unique<Exchange>()).first->second.get();
  }

  static int RecvHeader(nghttp3_conn*, std::int64_t id, std::int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value,
                        std::uint8_t, void* ud, void*) {
    auto& s = S(ud);
    auto* x = X(s, id);
    if (!x) return 0;
    auto n = nghttp3_rcbuf_get_buf(name);
    auto v = nghttp3_rcbuf_get_buf(value);
    std::string ns(reinterpret_cast<const char*>(n.base), n.len);
    std::string vs(reinterpret_cast<const char*>(v.base), v.len);
    if (ns == ":status") {
      // Text that is not a number gives 0, which Request treats as a failed answer.
      x->in.status = std::atoi(vs.c_str());
    } else if (ns == ":method") {
      x->in.method = vs;
    } else if (ns == ":path") {
      x->in.path = vs;
    } else if (ns == ":authority") {
      x->in.authority = vs;
    } else if (!ns.empty() && ns[0] != ':') {
      x->in.headers.push_back({std::move(ns), std::move(vs)});
    }
    return 0;
  }
  static int RecvData(nghttp3_conn*, std::int64_t id, const std::uint8_t* data, std::size_t n, void* ud, void*) {
    auto& s = S(ud);
    if (auto* x = X(s, id)) x->in.body.append(reinterpret_cast<const char*>(data), n);
    // Body bytes are credited here even when no exchange takes them, because the count returned by
    // nghttp3_conn_read_stream leaves them out.
    s.c_->ExtendStream(id, n);
    return 0;
  }
  // Credits bytes that nghttp3 had to hold back, as when a field section waits for QPACK entries,
  // and has consumed since.
  static int DeferredConsume(nghttp3_conn*, std::int64_t id, std::size_t n, void* ud, void*) {
    S(ud).c_->ExtendStream(id, n);
    return 0;
  }
  static int EndStream(nghttp3_conn* conn, std::int64_t id, void* ud, void*) {
    auto& s = S(ud);
    auto* x = X(s, id);
    if (!x) return 0;
    // A failed submit makes nghttp3_conn_read_stream return an error, so OnStreamData closes the
    // whole connection, not just this stream.
    if (s.server_) return s.Respond(conn, id, *x) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
    x->done = true;
    Notify(s);
    return 0;
  }
  static int StreamClose(nghttp3_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto& s = S(ud);
    auto it = s.exchanges_.find(id);
    if (it == s.exchanges_.end()) return 0;
    // A close after EndStream leaves a finished answer intact; a close before it means the answer
    // was cut short.
    if (!it->second->done) it->second->failed = true;
    if (s.server_) {
      // A server has no waiter to collect the exchange, so it goes here; on a client Request
      // removes it.
      s.exchanges_.erase(it);
    } else {
      it->second->done = true;
      Notify(s);
    }
    return 0;
  }
  static int ResetStream(nghttp3_conn* conn, std::int64_t id, std::uint64_t, void* ud, void*) {
    auto& s = S(ud);
    if (auto it = s.exchanges_.find(id); it != s.exchanges_.end()) {
      it->second->failed = true;
      it->second->done = true;
      Notify(s);
    }
    nghttp3_conn_shutdown_stream_write(conn, id);
    return 0;
  }
  static nghttp3_ssize ReadBody(nghttp3_conn*, std::int64_t id, nghttp3_vec* vec, std::size_t, std::uint32_t* flags,
                                void* ud, void*) {
    auto& s = S(ud);
    *flags |= NGHTTP3_DATA_FLAG_EOF;
    auto it = s.exchanges_.find(id);
    if (it == s.exchanges_.end() || it->second->out_body.empty()) return 0;
    vec[0].base = reinterpret_cast<std::uint8_t*>(it->second->out_body.data());
    vec[0].len = it->second->out_body.size();
    return 1;
  }
  // Cancelling wakes all waiting requests at once; each then checks its own exchange.
  static void Notify(H3Session& s) { s.signal_.cancel(); }

  static nghttp3_callbacks Make() {
    nghttp3_callbacks cb{};
    cb.recv_header = RecvHeader;
    cb.recv_data = RecvData;
    cb.deferred_consume = DeferredConsume;
    cb.end_stream = EndStream;
    cb.stream_close = StreamClose;
    cb.reset_stream = ResetStream;
    return cb;
  }
};

namespace {

nghttp3_nv Field(const std::string& name, const std::string& value) {
  return nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP3_NV_FLAG_NONE};
}

// Appends `headers` to the pseudo-fields in `keep` and points the fields at
// them; `keep` must outlive the encoding.
std::vector<nghttp3_nv> Fields(std::vector<std::string>& keep, const std::vector<Header>& headers) {
  for (auto& h : headers) {
    keep.push_back(h.name);
    keep.push_back(h.value);
  }
  // Pointers are taken only after the last push_back, since growing the vector moves the strings.
  // With ":status", "200" and one header, keep holds four strings and gives two fields, at i = 0
  // and 2.
  std::vector<nghttp3_nv> nva;
  for (std::size_t i = 0; i + 1 < keep.size(); i += 2) nva.push_back(Field(keep[i], keep[i + 1]));
  return nva;
}

}  // namespace

// The timer never expires by itself, so a wait on it ends through cancellation. c_ is declared
// before signal_ and is therefore ready to supply the executor.
H3Session::H3Session(ConnectionPtr c)
    : c_(std::move(c)), signal_(c_->GetExecutor(), asio::steady_timer::time_point::max()) {}

H3Session::~H3Session() {
  // Detach first, so that the connection no longer calls into a session whose nghttp3 state is
  // being freed. h3_ is null if its creation failed.
  c_->SetApp(nullptr);
  if (h3_) nghttp3_conn_del(h3_);
}

failure::Status H3Session::Bind() {
  // Each step passes on an earlier failure: if ctrl fails, enc and dec hold the same error and no
  // further stream is opened.
  auto ctrl = c_->OpenAppStream(false);
  auto enc = ctrl ? c_->OpenAppStream(false) : ctrl;
  auto dec = enc ? c_->OpenAppStream(false) : enc;
  if (!dec) return std::unexpected(dec.error().Wrap("http/3"));
  if (nghttp3_conn_bind_control_stream(h3_, *ctrl) != 0 || nghttp3_conn_bind_qpack_streams(h3_, *enc, *dec) != 0) {
    return failure::Fail("http/3: cannot bind the control streams");
  }
  // Attached only once the three streams are bound, so App calls meet a complete nghttp3 session.
  c_->SetApp(this);
  c_->ScheduleFlush();
  return {};
}

failure::Result<std::shared_ptr<H3Session>> H3Session::Client(ConnectionPtr c) {
  std::shared_ptr<H3Session> s(new H3Session(std::move(c)));
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  auto cb = Callbacks::Make();
  if (nghttp3_conn_client_new(&s->h3_, &cb, &settings, nghttp3_mem_default(), s.get()) != 0) {
    return failure::Fail("http/3: cannot create the session");
  }
  OSTREL_RETURN_IF_ERROR(s->Bind());
  return s;
}

failure::Result<std::shared_ptr<H3Session>> H3Session::Server(ConnectionPtr c, Handler handler,
                                                              std::function<bool(std::int64_t)> wants) {
  std::shared_ptr<H3Session> s(new H3Session(std::move(c)));
  s->server_ = true;
  s->handler_ = std::move(handler);
  s->wants_ = std::move(wants);
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  auto cb = Callbacks::Make();
  if (nghttp3_conn_server_new(&s->h3_, &cb, &settings, nghttp3_mem_default(), s.get()) != 0) {
    return failure::Fail("http/3: cannot create the session");
  }
  nghttp3_conn_set_max_client_streams_bidi(s->h3_, 1024);
  OSTREL_RETURN_IF_ERROR(s->Bind());
  return s;
}

bool H3Session::Respond(nghttp3_conn* conn, std::int64_t id, Exchange& x) {
  H3Message answer = handler_ ? handler_(x.in) : H3Message{.status = 404};
  x.out_body = std::move(answer.body);
  x.keep = {":status", std::to_string(answer.status)};
  auto nva = Fields(x.keep, answer.headers);
  nghttp3_data_reader dr{Callbacks::ReadBody};
  int rv = nghttp3_conn_submit_response(conn, id, nva.data(), nva.size(), &dr);
  c_->ScheduleFlush();
  return rv == 0;
}

Awaitable<failure::Result<H3Message>> H3Session::Request(H3Message req, std::chrono::milliseconds timeout) {
  auto id = c_->OpenAppStream(true);
  if (!id) co_return std::unexpected(id.error().Wrap("http/3 request"));
  // Entered before anything is sent, because the client callbacks ignore unknown ids. The
  // unique_ptr keeps the Exchange at one address when the map grows.
  auto& x = *exchanges_.emplace(*id, std::make_unique<Exchange>()).first->second;
  x.out_body = req.body;
  x.keep = {":method", req.method, ":scheme", "https", ":authority", req.authority, ":path", req.path};
  auto nva = Fields(x.keep, req.headers);
  nghttp3_data_reader dr{Callbacks::ReadBody};
  // Without a body there is no reader, and the request ends with its header fields.
  if (int rv = nghttp3_conn_submit_request(h3_, *id, nva.data(), nva.size(), req.body.empty() ? nullptr : &dr,
                                           nullptr);
      rv != 0) {
    exchanges_.erase(*id);
    co_return failure::Fail(strfmt::Sprintf("http/3 request: %s", nghttp3_strerror(rv)));
  }
  c_->ScheduleFlush();
  c_->FlushNow();

  bool timed_out = false;
  std::optional<asio::steady_timer> deadline;
  if (timeout.count() > 0) {
    deadline.emplace(c_->GetExecutor(), timeout);
    deadline->async_wait([&](ErrorCode ec) {
      if (ec) return;
      timed_out = true;
      signal_.cancel();
    });
  }
  auto it = exchanges_.find(*id);
  while (it != exchanges_.end() && !it->second->done && !timed_out && c_->Alive()) {
    co_await signal_.async_wait(kUseAwaitable);
    // Another request may have grown the map during the wait, which can invalidate the iterator.
    it = exchanges_.find(*id);
    // The caller's own time limit ran out.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      timed_out = true;
    }
  }
  if (deadline) {
    deadline->cancel();
    // Let the deadline's handler run before its captures go away.
    co_await asio::post(c_->GetExecutor(), kUseAwaitable);
  }
  if (it == exchanges_.end()) co_return failure::Fail("http/3 request: the stream was closed");
  std::unique_ptr<Exchange> done = std::move(it->second);
  exchanges_.erase(it);
  // Tested before failed, which EarlyDataRejected also sets; otherwise the caller would see a
  // plain reset. The flag stays set for the life of the session.
  if (early_rejected_) co_return failure::Fail("http/3 request: the server turned the early data away");
  if (timed_out) {
    co_return failure::Fail(adapter::CodedError(adapter::kErrTimeout, "http/3 request: timed out"));
  }
  // An answer that was complete before the connection died is still returned.
  if (!c_->Alive() && !done->done) co_return failure::Fail(c_->CloseError().Wrap("http/3 request"));
  if (done->failed || done->in.status == 0) co_return failure::Fail("http/3 request: the stream was reset");
  co_return std::move(done->in);
}

void H3Session::Abort(int rv) {
  c_->Close(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
}

void H3Session::OnStreamData(std::int64_t id, std::span<const std::uint8_t> data, bool fin) {
  auto n = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin);
  if (n < 0) {
    Abort(static_cast<int>(n));
    return;
  }
  c_->ExtendStream(id, static_cast<std::size_t>(n));
}

void H3Session::OnStreamAcked(std::int64_t id, std::uint64_t n) {
  if (int rv = nghttp3_conn_add_ack_offset(h3_, id, n); rv != 0) Abort(rv);
}

void H3Session::OnStreamClose(std::int64_t id, std::uint64_t app_error) {
  // HTTP/3 has its own non-zero code for "no error", so a plain 0 is translated. Streams nghttp3
  // does not know are no reason to abort.
  int rv = nghttp3_conn_close_stream(h3_, id, app_error ? app_error : NGHTTP3_H3_NO_ERROR);
  if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) Abort(rv);
}

// This does not finish the exchange; a waiting Request is released when the stream closes.
void H3Session::OnStreamReset(std::int64_t id) { nghttp3_conn_shutdown_stream_read(h3_, id); }

int H3Session::Pull(std::int64_t& id, bool& fin, Vec* vec, int cap) {
  int f = 0;
  // nghttp3 sets id to -1 when nothing is ready. A count of 0 with a valid id and fin set still
  // means the stream's end must be sent.
  auto n = nghttp3_conn_writev_stream(h3_, &id, &f, reinterpret_cast<nghttp3_vec*>(vec), static_cast<std::size_t>(cap));
  if (n < 0) {
    Abort(static_cast<int>(n));
    id = -1;
    return 0;
  }
  fin = f != 0;
  return static_cast<int>(n);
}

void H3Session::Written(std::int64_t id, std::size_t n) {
  // Until this offset moves, nghttp3 offers the same bytes again on the next Pull.
  if (int rv = nghttp3_conn_add_write_offset(h3_, id, n); rv != 0) Abort(rv);
}

// Pull passes over a blocked stream until Unblocked is called for it.
void H3Session::Blocked(std::int64_t id) { nghttp3_conn_block_stream(h3_, id); }

void H3Session::Unblocked(std::int64_t id) { nghttp3_conn_unblock_stream(h3_, id); }

void H3Session::EarlyDataRejected() {
  early_rejected_ = true;
  for (auto& [id, x] : exchanges_) x->failed = x->done = true;
  signal_.cancel();
}

bool H3Session::WantsStream(std::int64_t id) {
  // Bit 0x2 of a QUIC stream id marks a unidirectional stream. On a server id 4 is put to wants_,
  // while id 2 is taken without asking.
  if (!(id & 0x2)) return server_ ? (wants_ ? wants_(id) : true) : true;  // bidirectional
  return true;
}

}  // namespace ostrel::proxycore::quic
