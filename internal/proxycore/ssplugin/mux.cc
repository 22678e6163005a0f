#include "internal/proxycore/ssplugin/mux.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::ssplugin {
namespace {

using adapter::IoResult;
using adapter::StreamPtr;

constexpr std::uint16_t kSession = 1;
constexpr std::uint8_t kNew = 1, kKeep = 2, kEnd = 3;
constexpr std::uint8_t kHasData = 1, kError = 2;
constexpr std::size_t kMaxMeta = 512;
constexpr std::size_t kMaxData = 8 * 1024;  // per frame we send

// What the stream and its detached end-of-session write share.
struct Core {
  explicit Core(StreamPtr s) : inner(std::move(s)), write_mu(inner->GetExecutor()) {}
  StreamPtr inner;
  wire::AsyncMutex write_mu;  // one frame sequence at a time
  bool opened = false;        // the new-session frame went out
  bool ended = false;         // ... and the end frame
  adapter::Destination dest;
};

void Put16(wire::Bytes& b, std::size_t v) { wire::AppendU16(b, static_cast<std::uint16_t>(v)); }

// Frames for `data` (the first opens the session when needed).
failure::Status AppendFrames(Core& c, wire::Bytes& out, const std::uint8_t* data, std::size_t n) {
  do {
    std::size_t part = std::min(n, kMaxData);
    wire::Bytes meta;
    Put16(meta, kSession);
    meta.push_back(c.opened ? kKeep : kNew);
    meta.push_back(part > 0 ? kHasData : 0);
    if (!c.opened) {
      meta.push_back(1);  // TCP
      if (auto s = wire::AppendPortThenAddr(meta, c.dest); !s) return s;
      c.opened = true;
    }
    Put16(out, meta.size());
    out.insert(out.end(), meta.begin(), meta.end());
    if (part > 0) {
      Put16(out, part);
      out.insert(out.end(), data, data + part);
    }
    data += part;
    n -= part;
  } while (n > 0);
  return {};
}

Awaitable<void> SendEnd(std::shared_ptr<Core> c) {
  if (!co_await c->write_mu.Lock()) co_return;
  wire::Bytes out;
  if (!c->opened && !AppendFrames(*c, out, nullptr, 0)) {
    c->write_mu.Unlock();
    co_return;
  }
  Put16(out, 4);
  Put16(out, kSession);
  out.push_back(kEnd);
  out.push_back(0);
  c->ended = true;
  co_await c->inner->WriteAll(asio::buffer(out));
  c->write_mu.Unlock();
}

class MuxStream final : public adapter::Stream {
 public:
  MuxStream(StreamPtr inner, adapter::Destination dest) : core_(std::make_shared<Core>(std::move(inner))) {
    core_->dest = std::move(dest);
  }
  ~MuxStream() override { Close(); }

  Executor GetExecutor() override { return core_->inner->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (left_ > 0) {
        if (Avail() == 0) {
          if (ErrorCode ec = co_await Fill(1)) co_return IoResult{Cut(ec), 0};
        }
        std::size_t n = std::min({left_, Avail(), deliver_ ? buf.size() : left_});
        if (deliver_) std::memcpy(buf.data(), rbuf_.data() + rpos_, n);
        rpos_ += n;
        left_ -= n;
        if (deliver_) co_return IoResult{{}, n};
        continue;
      }
      if (end_) co_return IoResult{end_error_ ? wire::MakeError(wire::Errc::kBadResponse) : asio::error::eof, 0};
      // The next frame.
      if (ErrorCode ec = co_await Fill(2)) {
        co_return IoResult{ec == asio::error::eof && Avail() == 0 ? ec : Cut(ec), 0};
      }
      std::size_t meta = wire::GetU16(rbuf_.data() + rpos_);
      if (meta < 4 || meta > kMaxMeta) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      if (ErrorCode ec = co_await Fill(2 + meta)) co_return IoResult{Cut(ec), 0};
      const std::uint8_t* m = rbuf_.data() + rpos_ + 2;
      std::uint16_t id = wire::GetU16(m);
      std::uint8_t status = m[2], option = m[3];
      rpos_ += 2 + meta;
      bool ours = id == kSession;
      if (ours && status == kEnd) {
        end_ = true;
        end_error_ = (option & kError) != 0;
      }
      if ((option & kHasData) != 0) {
        if (ErrorCode ec = co_await Fill(2)) co_return IoResult{Cut(ec), 0};
        left_ = wire::GetU16(rbuf_.data() + rpos_);
        rpos_ += 2;
        deliver_ = ours && (status == kNew || status == kKeep || status == kEnd);
      }
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = core_;
    if (closed_ || c->ended) co_return asio::error::shut_down;
    if (!co_await c->write_mu.Lock()) co_return asio::error::operation_aborted;
    wire::Bytes out;
    if (auto s = AppendFrames(*c, out, static_cast<const std::uint8_t*>(data.data()), data.size()); !s) {
      c->write_mu.Unlock();
      co_return wire::MakeError(wire::Errc::kBadAddress);
    }
    ErrorCode ec = co_await c->inner->WriteAll(asio::buffer(out));
    c->write_mu.Unlock();
    co_return ec;
  }

  void ShutdownWrite() override {
    if (closed_ || shutdown_) return;
    shutdown_ = true;
    asio::co_spawn(GetExecutor(), SendEnd(core_), asio::detached);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    core_->write_mu.Close();
    core_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return core_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->inner->RemoteAddress(); }

 private:
  std::size_t Avail() const { return rbuf_.size() - rpos_; }
  // An end of the inner stream inside a frame.
  static ErrorCode Cut(ErrorCode ec) { return ec == asio::error::eof ? wire::MakeError(wire::Errc::kBadResponse) : ec; }
  // Reads until `n` bytes are buffered.
  Awaitable<ErrorCode> Fill(std::size_t n) {
    if (rpos_ > 0 && rpos_ == rbuf_.size()) {
      rbuf_.clear();
      rpos_ = 0;
    } else if (rpos_ > 32 * 1024) {
      rbuf_.erase(rbuf_.begin(), rbuf_.begin() + static_cast<std::ptrdiff_t>(rpos_));
      rpos_ = 0;
    }
    while (Avail() < n) {
      std::uint8_t tmp[16 * 1024];
      IoResult r = co_await core_->inner->ReadSome(asio::buffer(tmp));
      if (r.ec) co_return r.ec;
      rbuf_.insert(rbuf_.end(), tmp, tmp + r.n);
    }
    co_return ErrorCode{};
  }

  std::shared_ptr<Core> core_;
  bool closed_ = false;
  bool shutdown_ = false;
  wire::Bytes rbuf_;
  std::size_t rpos_ = 0;
  std::size_t left_ = 0;  // data bytes left of the current frame
  bool deliver_ = false;  // ... and whether they are ours
  bool end_ = false;      // the server ended the session
  bool end_error_ = false;
};

}  // namespace

StreamPtr NewMuxStream(StreamPtr inner, adapter::Destination dest) {
  return std::make_unique<MuxStream>(std::move(inner), std::move(dest));
}

}  // namespace ostrel::proxycore::ssplugin
