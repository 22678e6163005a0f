#include "internal/proxycore/ssh/session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/proxycore/adapter/errors.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ssh {

using adapter::Destination;
using adapter::IoResult;
using adapter::StreamPtr;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kInboxLimit = 256 * 1024;  // bytes read ahead per channel
constexpr std::size_t kChunk = 32 * 1024;
constexpr int kIdlePollMs = 1000;

// Wakes the coroutines of one executor that wait on it; Wake() may be
// called from any thread. A wait ends at the first wake after it began.
class Waker {
 public:
  explicit Waker(Executor ex) : ex_(ex), timer_(ex, Clock::time_point::max()) {}

  static void Wake(const std::shared_ptr<Waker>& w) {
    asio::post(w->ex_, [w] { w->WakeHere(); });
  }
  // On the executor.
  void WakeHere() {
    ++generation_;
    timer_.cancel();
  }
  // False when the waiting operation was cancelled.
  Awaitable<bool> Wait() {
    std::uint64_t seen = generation_;
    while (generation_ == seen) {
      co_await timer_.async_wait(kUseAwaitable);
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return false;
    }
    co_return true;
  }

 private:
  Executor ex_;
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;  // touched on ex_ only
};

// A value handed once from the session thread to a coroutine.
template <class T>
class Reply {
 public:
  explicit Reply(Executor ex) : waker_(std::make_shared<Waker>(std::move(ex))) {}
  void Set(T v) {
    {
      std::lock_guard l(mu_);
      if (value_) return;
      value_ = std::move(v);
    }
    Waker::Wake(waker_);
  }
  // nullopt when the wait was cancelled.
  Awaitable<std::optional<T>> Get() {
    for (;;) {
      {
        std::lock_guard l(mu_);
        if (value_) co_return std::move(*value_);
      }
      if (!co_await waker_->Wait()) co_return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::optional<T> value_;
  std::shared_ptr<Waker> waker_;
};

// One direct-tcpip channel, shared by its stream (on a worker) and the
// session thread. Fields under `mu` unless marked otherwise.
struct Channel {
  Channel(Destination d, Executor ex) : dest(std::move(d)), waker(std::make_shared<Waker>(std::move(ex))) {}

  const Destination dest;
  const std::shared_ptr<Waker> waker;  // the stream's
  std::mutex mu;

  // Session thread -> stream.
  enum class Open { kPending, kOpen, kFailed } open = Open::kPending;
  failure::Error open_error;
  bool session_lost = false;  // the open failed because the session had broken
  std::string inbox;
  std::size_t inbox_pos = 0;
  bool eof = false;
  ErrorCode read_error, write_error;

  // Stream -> session thread.
  std::string outbox;
  bool shutdown = false;  // send EOF once the outbox is empty
  bool closed = false;    // the stream is gone

  // Session thread only.
  ssh_channel ch = nullptr;
  bool eof_sent = false;
  Clock::time_point deadline;

  std::size_t Buffered() const { return inbox.size() - inbox_pos; }
};

std::string LibError(ssh_session s) {
  const char* e = ssh_get_error(s);
  return e != nullptr && *e != '\0' ? std::string(e) : std::string("unknown error");
}

std::vector<std::string> Fields(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

}  // namespace

// A public key from an authorized_keys or known_hosts line; nullptr when
// the text holds none.
ssh_key ParsePublicKey(const std::string& text) {
  std::vector<std::string> f = Fields(text);
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    enum ssh_keytypes_e type = ssh_key_type_from_name(f[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(f[i + 1].c_str(), type, &key) == SSH_OK) return key;
    return nullptr;
  }
  return nullptr;
}

bool IsPublicKey(const std::string& text) {
  ssh_key k = ParsePublicKey(text);
  if (k == nullptr) return false;
  ssh_key_free(k);
  return true;
}

void InitLibssh() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Options o, adapter::Logger log)
      : o_(std::move(o)), server_(Destination::FromHost(o_.server, o_.server_port)), log_(std::move(log)) {
    InitLibssh();
    efd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Core() {
    Stop();
    if (efd_ >= 0) ::close(efd_);
  }

  // Wakes the session thread. Any thread.
  void Kick() {
    std::uint64_t one = 1;
    if (efd_ >= 0 && ::write(efd_, &one, sizeof one) < 0) {
      // Full (it never is) or closed: the thread wakes up anyway.
    }
  }

  void Stop() {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    Kick();
    if (thread_.joinable()) thread_.join();
    // Whatever the thread did not get to.
    std::lock_guard l(mu_);
    FailPendingLocked();
  }

  Awaitable<failure::Status> EnsureSession(adapter::Dialer& dialer, adapter::ConnContext& ctx);
  Awaitable<failure::Result<StreamPtr>> Open(adapter::ConnContext& ctx, const Destination& dest, bool& lost);

 private:
  enum class State { kIdle, kConnecting, kReady };

  failure::Error Closed() const { return adapter::CodedError(adapter::kErrCanceled, "ssh: outbound closed"); }
  // Under mu_.
  void StartThreadLocked() {
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  // Under mu_: completes the connect waiters and sets the state.
  void FinishConnectLocked(const failure::Status& result) {
    state_ = result ? State::kReady : State::kIdle;
    for (auto& w : connect_waiters_) w->Set(result);
    connect_waiters_.clear();
  }
  void FinishConnect(const failure::Status& result) {
    std::lock_guard l(mu_);
    FinishConnectLocked(result);
  }
  void FailPendingLocked() {
    if (connect_fd_ >= 0) {
      ::close(connect_fd_);
      connect_fd_ = -1;
    }
    FinishConnectLocked(std::unexpected(Closed()));
    for (auto& ch : opens_) {
      std::lock_guard cl(ch->mu);
      ch->open = Channel::Open::kFailed;
      ch->open_error = Closed();
      Waker::Wake(ch->waker);
    }
    opens_.clear();
  }

  // --- session thread ---
  void Run();
  void Connect(int fd);
  failure::Status Handshake(ssh_session s, int fd);
  failure::Status Authenticate(ssh_session s);
  void StartOpen(const std::shared_ptr<Channel>& ch);
  bool Service();
  void DropSession(const failure::Error& why);
  static int OnEventFd(socket_t fd, int, void*) {
    std::uint64_t v;
    while (::read(fd, &v, sizeof v) > 0) {
    }
    return 0;
  }

  const Options o_;
  const Destination server_;
  const adapter::Logger log_;
  int efd_ = -1;
  std::thread thread_;

  std::mutex mu_;  // guards the fields up to the next comment
  bool stopped_ = false;
  State state_ = State::kIdle;
  std::vector<std::shared_ptr<Reply<failure::Status>>> connect_waiters_;
  int connect_fd_ = -1;  // a connection to the server for the thread to take
  std::vector<std::shared_ptr<Channel>> opens_;

  // Session thread only.
  ssh_event event_ = nullptr;
  ssh_session session_ = nullptr;
  int session_fd_ = -1;
  ssh_key private_key_ = nullptr;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<char> read_buf_ = std::vector<char>(kChunk);
};

namespace {

// Carries bytes between `conn` and `sock` until either side ends.
Awaitable<void> PumpToSocket(adapter::Stream& conn, asio::local::stream_protocol::socket& sock) {
  std::vector<char> buf(kChunk);
  for (;;) {
    IoResult r = co_await conn.ReadSome(asio::buffer(buf));
    if (r.ec) co_return;
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(buf.data(), r.n), kUseAwaitable);
    if (ec) co_return;
  }
}

Awaitable<void> PumpToStream(asio::local::stream_protocol::socket& sock, adapter::Stream& conn) {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kUseAwaitable);
    if (ec) co_return;
    if (co_await conn.WriteAll(asio::buffer(buf.data(), n))) co_return;
  }
}

Awaitable<void> Bridge(StreamPtr conn, asio::local::stream_protocol::socket sock) {
  using namespace asio::experimental::awaitable_operators;
  struct Closer {
    adapter::Stream& conn;
    asio::local::stream_protocol::socket& sock;
    ~Closer() {
      conn.Close();
      ErrorCode ig;
      sock.close(ig);
    }
  } closer{*conn, sock};
  co_await (PumpToSocket(*conn, sock) || PumpToStream(sock, *conn));
}

// A file descriptor for libssh that leads to the server: the
// socket itself for a plain TCP connection, else one end of a socket pair
// whose other end is pumped to `conn` on its executor.
failure::Result<int> TakeDescriptor(StreamPtr conn) {
  if (conn->Inner() == nullptr && conn->TcpSocket() != nullptr) {
    ErrorCode ec;
    int fd = conn->TcpSocket()->release(ec);
    if (!ec) return fd;
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    conn->Close();
    return failure::Fail(std::string("ssh: socketpair: ") + std::strerror(errno));
  }
  Executor ex = conn->GetExecutor();
  asio::local::stream_protocol::socket sock(ex);
  ErrorCode ec;
  sock.assign(asio::local::stream_protocol(), sv[1], ec);
  if (ec) {
    ::close(sv[0]);
    ::close(sv[1]);
    conn->Close();
    return failure::Fail("ssh: socketpair: " + ec.message());
  }
  asio::co_spawn(ex, Bridge(std::move(conn), std::move(sock)), asio::detached);
  return sv[0];
}

// A direct-tcpip channel as a stream on the executor of the connection
// that asked for it.
class ChannelStream final : public adapter::Stream {
 public:
  ChannelStream(std::shared_ptr<Core> core, std::shared_ptr<Channel> ch, Executor ex)
      : core_(std::move(core)), ch_(std::move(ch)), ex_(std::move(ex)) {}
  ~ChannelStream() override { Close(); }

  Executor GetExecutor() override { return ex_; }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto ch = ch_;
    for (;;) {
      std::optional<IoResult> r;
      bool resume = false;
      {
        std::lock_guard l(ch->mu);
        if (closed_) {
          r = IoResult{asio::error::operation_aborted, 0};
        } else if (ch->Buffered() > 0) {
          std::size_t before = ch->Buffered();
          std::size_t n = std::min(buf.size(), before);
          std::memcpy(buf.data(), ch->inbox.data() + ch->inbox_pos, n);
          ch->inbox_pos += n;
          if (ch->inbox_pos == ch->inbox.size()) {
            ch->inbox.clear();
            ch->inbox_pos = 0;
          }
          resume = before >= kInboxLimit;
          r = IoResult{{}, n};
        } else if (ch->read_error) {
          r = IoResult{ch->read_error, 0};
        } else if (ch->eof) {
          r = IoResult{asio::error::eof, 0};
        }
      }
      if (resume) core_->Kick();
      if (r) co_return *r;
      if (!co_await ch->waker->Wait()) co_return IoResult{asio::error::operation_aborted, 0};
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto ch = ch_;
    {
      std::lock_guard l(ch->mu);
      if (closed_) co_return asio::error::operation_aborted;
      if (ch->write_error) co_return ch->write_error;
      if (ch->shutdown) co_return asio::error::shut_down;
      ch->outbox.append(static_cast<const char*>(data.data()), data.size());
    }
    core_->Kick();
    for (;;) {
      {
        std::lock_guard l(ch->mu);
        if (closed_) co_return asio::error::operation_aborted;
        if (ch->write_error) co_return ch->write_error;
        if (ch->outbox.empty()) co_return ErrorCode{};
      }
      if (!co_await ch->waker->Wait()) co_return asio::error::operation_aborted;
    }
  }

  void ShutdownWrite() override {
    {
      std::lock_guard l(ch_->mu);
      if (closed_ || ch_->shutdown) return;
      ch_->shutdown = true;
    }
    core_->Kick();
  }

  void Close() override {
    {
      std::lock_guard l(ch_->mu);
      if (closed_) return;
      closed_ = true;
      ch_->closed = true;
    }
    core_->Kick();
    ch_->waker->WakeHere();
  }

 private:
  std::shared_ptr<Core> core_;
  std::shared_ptr<Channel> ch_;
  Executor ex_;
  bool closed_ = false;  // under ch_->mu
};

}  // namespace

Awaitable<failure::Status> Core::EnsureSession(adapter::Dialer& dialer, adapter::ConnContext& ctx) {
  std::shared_ptr<Reply<failure::Status>> reply;
  bool dial = false;
  {
    std::lock_guard l(mu_);
    if (stopped_) co_return std::unexpected(Closed());
    StartThreadLocked();
    if (state_ == State::kReady) co_return failure::Status{};
    reply = std::make_shared<Reply<failure::Status>>(ctx.executor);
    connect_waiters_.push_back(reply);
    if (state_ == State::kIdle) {
      state_ = State::kConnecting;
      dial = true;
    }
  }
  if (dial) {
    // Until the connection is handed to the thread, this coroutine owns the
    // connecting state; a cancelled dial gives it back.
    struct Guard {
      Core* core;
      bool armed = true;
      ~Guard() {
        if (armed) core->FinishConnect(std::unexpected(adapter::CodedError(adapter::kErrCanceled, "ssh: dial canceled")));
      }
    } guard{this};
    auto conn = co_await dialer.DialStream(ctx, server_);
    guard.armed = false;
    if (!conn) {
      FinishConnect(std::unexpected(conn.error()));
    } else if (auto fd = TakeDescriptor(std::move(*conn)); !fd) {
      FinishConnect(std::unexpected(fd.error()));
    } else {
      std::lock_guard l(mu_);
      if (stopped_) {
        ::close(*fd);
        FinishConnectLocked(std::unexpected(Closed()));
      } else {
        connect_fd_ = *fd;
      }
    }
    Kick();
  }
  auto r = co_await reply->Get();
  if (!r) co_return std::unexpected(adapter::CodedError(adapter::kErrCanceled, "ssh: dial canceled"));
  co_return *r;
}

Awaitable<failure::Result<StreamPtr>> Core::Open(adapter::ConnContext& ctx, const Destination& dest, bool& lost) {
  auto ch = std::make_shared<Channel>(dest, ctx.executor);
  {
    std::lock_guard l(mu_);
    if (stopped_) co_return std::unexpected(Closed());
    opens_.push_back(ch);
  }
  Kick();
  // A channel nobody takes is closed by the thread once it is open.
  struct Guard {
    Core* core;
    Channel& ch;
    bool armed = true;
    ~Guard() {
      if (!armed) return;
      {
        std::lock_guard l(ch.mu);
        ch.closed = true;
      }
      core->Kick();
    }
  } guard{this, *ch};
  for (;;) {
    {
      std::lock_guard l(ch->mu);
      if (ch->open == Channel::Open::kFailed) {
        lost = ch->session_lost;
        co_return std::unexpected(ch->open_error);
      }
      if (ch->open == Channel::Open::kOpen) break;
    }
    if (!co_await ch->waker->Wait()) {
      co_return std::unexpected(adapter::CodedError(adapter::kErrCanceled, "ssh: dial canceled"));
    }
  }
  guard.armed = false;
  co_return std::make_unique<ChannelStream>(shared_from_this(), ch, ctx.executor);
}

// --- session thread ---

void Core::Run() {
  event_ = ssh_event_new();
  if (event_ != nullptr) ssh_event_add_fd(event_, efd_, POLLIN, OnEventFd, this);
  for (;;) {
    int fd = -1;
    std::vector<std::shared_ptr<Channel>> opens;
    {
      std::lock_guard l(mu_);
      if (stopped_) break;
      std::swap(fd, connect_fd_);
      opens.swap(opens_);
    }
    if (fd >= 0) Connect(fd);
    for (const auto& ch : opens) StartOpen(ch);
    bool busy = Service();
    if (event_ != nullptr) {
      ssh_event_dopoll(event_, busy ? 0 : kIdlePollMs);
    } else {
      pollfd p{efd_, POLLIN, 0};
      ::poll(&p, 1, busy ? 0 : kIdlePollMs);
      OnEventFd(efd_, 0, nullptr);
    }
    if (session_ != nullptr &&
        (ssh_is_connected(session_) == 0 || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0)) {
      DropSession(adapter::CodedError(adapter::kErrClosed, "ssh: connection to " + server_.String() + " lost"));
    }
  }
  DropSession(Closed());
  if (private_key_ != nullptr) {
    ssh_key_free(private_key_);
    private_key_ = nullptr;
  }
  if (event_ != nullptr) {
    ssh_event_remove_fd(event_, efd_);
    ssh_event_free(event_);
    event_ = nullptr;
  }
}

void Core::Connect(int fd) {
  ssh_session s = ssh_new();
  failure::Status result;
  if (s == nullptr) {
    result = failure::Fail("ssh: out of memory");
  } else {
    result = Handshake(s, fd);
    if (result) result = Authenticate(s);
  }
  if (!result) {
    if (s != nullptr) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    ::close(fd);
    log_.Debug("{}", result.error().message);
    FinishConnect(result);
    return;
  }
  log_.Debug("ssh session with {} established", server_.String());
  ssh_set_blocking(s, 0);
  if (event_ != nullptr) ssh_event_add_session(event_, s);
  session_ = s;
  session_fd_ = fd;
  FinishConnect(result);
}

failure::Status Core::Handshake(ssh_session s, int fd) {
  // No configuration files, no agent, no known_hosts: only these options.
  int no = 0;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(s, SSH_OPTIONS_HOST, o_.server.c_str());
  unsigned int port = o_.server_port;
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  if (!o_.user.empty()) ssh_options_set(s, SSH_OPTIONS_USER, o_.user.c_str());
  auto usec = std::chrono::duration_cast<std::chrono::microseconds>(o_.dial.connect_timeout).count();
  long secs = static_cast<long>(usec / 1000000);
  long rest = static_cast<long>(usec % 1000000);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &rest);
  std::string where = server_.String();

  // The algorithms asked for; with pinned keys and no list, the pinned
  // keys' own types, so that the server shows one of those.
  std::vector<std::string> algos = o_.host_key_algorithms;
  if (algos.empty()) {
    for (const auto& text : o_.host_key) {
      ssh_key k = ParsePublicKey(text);
      if (k == nullptr) continue;
      std::string name = ssh_key_type_to_char(ssh_key_type(k));
      ssh_key_free(k);
      std::vector<std::string> add = {name};
      if (name == "ssh-rsa") add = {"rsa-sha2-512", "rsa-sha2-256", "ssh-rsa"};
      for (auto& a : add) {
        if (std::find(algos.begin(), algos.end(), a) == algos.end()) algos.push_back(a);
      }
    }
  }
  if (!algos.empty()) {
    std::string list;
    for (const auto& a : algos) list += (list.empty() ? "" : ",") + a;
    if (ssh_options_set(s, SSH_OPTIONS_HOSTKEYS, list.c_str()) != 0) {
      return failure::Fail(strfmt::Sprintf("ssh: host_key_algorithms %q: %s", list, LibError(s)));
    }
  }
  socket_t sock = fd;
  ssh_options_set(s, SSH_OPTIONS_FD, &sock);
  if (ssh_connect(s) != SSH_OK) {
    return failure::Fail(adapter::CodedError(adapter::kErrProtocol,
                                             "ssh: handshake with " + where + ": " + LibError(s)));
  }
  ssh_key got = nullptr;
  if (ssh_get_server_publickey(s, &got) != SSH_OK) {
    return failure::Fail(adapter::CodedError(adapter::kErrProtocol, "ssh: " + where + " sent no host key"));
  }
  bool known = o_.host_key.empty();
  for (const auto& text : o_.host_key) {
    ssh_key k = ParsePublicKey(text);
    if (k != nullptr && ssh_key_cmp(k, got, SSH_KEY_CMP_PUBLIC) == 0) known = true;
    if (k != nullptr) ssh_key_free(k);
  }
  std::string shown = ssh_key_type_to_char(ssh_key_type(got));
  unsigned char* hash = nullptr;
  std::size_t hlen = 0;
  if ((!known || o_.host_key.empty()) && ssh_get_publickey_hash(got, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == SSH_OK) {
    if (char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen); fp != nullptr) {
      shown += " " + std::string(fp);
      ssh_string_free_char(fp);
    }
    ssh_clean_pubkey_hash(&hash);
  }
  ssh_key_free(got);
  if (o_.host_key.empty()) {
    // Nothing to check against: say which key was taken on trust.
    log_.Warn("ssh: no host_key set: accepting the host key of {} ({}) unchecked", where, shown);
    return {};
  }
  if (!known) {
    return failure::Fail(adapter::CodedError(
        adapter::kErrProtocol, "ssh: host key of " + where + " (" + shown + ") is not in host_key"));
  }
  return {};
}

failure::Status Core::Authenticate(ssh_session s) {
  std::vector<std::string> tried;
  if (!o_.private_key.empty() || !o_.private_key_path.empty()) {
    if (private_key_ == nullptr) {
      const char* pass = o_.private_key_passphrase.empty() ? nullptr : o_.private_key_passphrase.c_str();
      int rc = !o_.private_key.empty()
                   ? ssh_pki_import_privkey_base64(o_.private_key.c_str(), pass, nullptr, nullptr, &private_key_)
                   : ssh_pki_import_privkey_file(o_.private_key_path.c_str(), pass, nullptr, nullptr, &private_key_);
      if (rc != SSH_OK) {
        private_key_ = nullptr;
        if (o_.private_key.empty() && rc == SSH_EOF) {
          return failure::Fail(strfmt::Sprintf("ssh: private_key_path %q cannot be read", o_.private_key_path));
        }
        return failure::Fail(std::string("ssh: ") + (o_.private_key.empty() ? "private_key_path" : "private_key") +
                             ": not a private key, or the passphrase is wrong");
      }
    }
    tried.push_back("publickey");
    int rc = ssh_userauth_publickey(s, nullptr, private_key_);
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      return failure::Fail(adapter::CodedError(adapter::kErrProtocol, "ssh: authentication: " + LibError(s)));
    }
  }
  if (!o_.password.empty()) {
    tried.push_back("password");
    int rc = ssh_userauth_password(s, nullptr, o_.password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR) {
      return failure::Fail(adapter::CodedError(adapter::kErrProtocol, "ssh: authentication: " + LibError(s)));
    }
  }
  if (tried.empty()) {
    tried.push_back("none");
    if (ssh_userauth_none(s, nullptr) == SSH_AUTH_SUCCESS) return {};
  }
  std::string methods;
  for (const auto& t : tried) methods += (methods.empty() ? "" : ", ") + t;
  char* user = nullptr;
  ssh_options_get(s, SSH_OPTIONS_USER, &user);
  std::string name = user != nullptr ? user : o_.user;
  if (user != nullptr) ssh_string_free_char(user);
  return failure::Fail(adapter::CodedError(
      adapter::kErrRejected,
      strfmt::Sprintf("ssh: %s refused the login of user %q (tried %s)", server_.String(), name, methods)));
}

void Core::StartOpen(const std::shared_ptr<Channel>& ch) {
  std::lock_guard l(ch->mu);
  if (session_ != nullptr) ch->ch = ssh_channel_new(session_);
  if (ch->ch == nullptr) {
    ch->open = Channel::Open::kFailed;
    ch->session_lost = true;
    ch->open_error = adapter::CodedError(adapter::kErrClosed, "ssh: connection to " + server_.String() + " lost");
    Waker::Wake(ch->waker);
    return;
  }
  ch->deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(o_.dial.connect_timeout);
  channels_.push_back(ch);
}

// One pass over the channels: opens, reads, writes, EOFs, closes. True
// when there is more to do at once.
bool Core::Service() {
  bool busy = false;
  std::vector<char>& buf = read_buf_;
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& c = **it;
    std::unique_lock l(c.mu);
    bool wake = false;
    bool done = false;
    if (c.open == Channel::Open::kPending) {
      std::string host = c.dest.Host();
      int rc = ssh_channel_open_forward(c.ch, host.c_str(), c.dest.port, "127.0.0.1", 0);
      if (rc == SSH_AGAIN) {
        if (Clock::now() >= c.deadline) {
          c.open = Channel::Open::kFailed;
          c.open_error = adapter::TimeoutError("ssh: open channel to " + c.dest.String());
          wake = done = true;
        }
      } else if (rc != SSH_OK) {
        c.open = Channel::Open::kFailed;
        c.open_error = failure::Error{{}, "ssh: open channel to " + c.dest.String() + ": " + LibError(session_), {}};
        wake = done = true;
      } else {
        c.open = Channel::Open::kOpen;
        wake = true;
      }
    }
    if (c.open == Channel::Open::kOpen && c.closed) {
      done = true;
    } else if (c.open == Channel::Open::kOpen) {
      // Read ahead up to the limit; the window stays closed beyond it.
      while (!c.eof && !c.read_error && c.Buffered() < kInboxLimit) {
        auto want = static_cast<std::uint32_t>(std::min(buf.size(), kInboxLimit - c.Buffered()));
        int n = ssh_channel_read_nonblocking(c.ch, buf.data(), want, 0);
        if (n > 0) {
          c.inbox.append(buf.data(), static_cast<std::size_t>(n));
          wake = true;
          continue;
        }
        if (n == SSH_EOF || (n == 0 && ssh_channel_is_closed(c.ch) != 0)) {
          c.eof = true;
          wake = true;
        } else if (n < 0) {
          c.read_error = asio::error::connection_reset;
          wake = true;
        }
        break;
      }
      if (!c.outbox.empty() && !c.write_error) {
        std::uint32_t window = ssh_channel_window_size(c.ch);
        std::size_t n = std::min<std::size_t>({window, c.outbox.size(), kChunk});
        if (n > 0) {
          int rc = ssh_channel_write(c.ch, c.outbox.data(), static_cast<std::uint32_t>(n));
          if (rc > 0) {
            c.outbox.erase(0, static_cast<std::size_t>(rc));
            if (c.outbox.empty()) wake = true;
          } else if (rc == SSH_ERROR) {
            c.write_error = asio::error::broken_pipe;
            wake = true;
          }
        }
        if (!c.outbox.empty() && !c.write_error && ssh_channel_window_size(c.ch) > 0) busy = true;
      }
      if (c.shutdown && c.outbox.empty() && !c.eof_sent && !c.write_error) {
        ssh_channel_send_eof(c.ch);
        c.eof_sent = true;
      }
    }
    if (wake) Waker::Wake(c.waker);
    if (done) {
      if (c.ch != nullptr) ssh_channel_free(c.ch);
      c.ch = nullptr;
      l.unlock();
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
  return busy;
}

void Core::DropSession(const failure::Error& why) {
  if (session_ != nullptr) log_.Debug("ssh session with {} ended: {}", server_.String(), why.message);
  for (auto& ch : channels_) {
    std::lock_guard l(ch->mu);
    if (ch->open == Channel::Open::kPending) {
      ch->open = Channel::Open::kFailed;
      ch->open_error = why;
      ch->session_lost = true;
    }
    if (!ch->read_error && !ch->eof) ch->read_error = asio::error::connection_reset;
    if (!ch->write_error) ch->write_error = asio::error::connection_reset;
    if (ch->ch != nullptr) ssh_channel_free(ch->ch);
    ch->ch = nullptr;
    Waker::Wake(ch->waker);
  }
  channels_.clear();
  if (session_ != nullptr) {
    if (event_ != nullptr) ssh_event_remove_session(event_, session_);
    ssh_disconnect(session_);
    ssh_free(session_);
    session_ = nullptr;
  }
  if (session_fd_ >= 0) {
    ::close(session_fd_);
    session_fd_ = -1;
  }
  std::lock_guard l(mu_);
  if (state_ == State::kReady) state_ = State::kIdle;
}

Session::Session(Options options, std::unique_ptr<adapter::Dialer> dialer, adapter::Logger log)
    : dialer_(std::move(dialer)), core_(std::make_shared<Core>(std::move(options), std::move(log))) {}

Session::~Session() { Close(); }

void Session::Close() { core_->Stop(); }

Awaitable<failure::Result<StreamPtr>> Session::Dial(adapter::ConnContext& ctx, const Destination& dest) {
  auto core = core_;
  for (int attempt = 0;; ++attempt) {
    auto st = co_await core->EnsureSession(*dialer_, ctx);
    if (!st) co_return std::unexpected(st.error());
    bool lost = false;
    auto s = co_await core->Open(ctx, dest, lost);
    if (s || !lost || attempt > 0) co_return s;
  }
}

}  // namespace ostrel::proxycore::ssh
