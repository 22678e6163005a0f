#include "internal/proxycore/vless/vision.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/steady_timer.hpp>

#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/utls/client.h"

namespace ostrel::proxycore::vless {

using adapter::IoResult;
using adapter::StreamPtr;
using ByteSpan = std::span<const std::uint8_t>;

namespace {

constexpr std::size_t kFrameLimit = 8192;
constexpr std::size_t kFrameOverhead = 21;  // UUID and the 5-byte header
constexpr std::size_t kMaxContent = kFrameLimit - kFrameOverhead;
constexpr std::string_view kFlow = "xtls-rprx-vision";

std::uint32_t Uniform(std::uint32_t n) { return cipher::RandomU32() % n; }

// What the two directions have seen of the traffic inside.
struct Inspection {
  int left = 8;  // buffers still looked at
  bool on = true;
  bool tls = false;     // a ClientHello or ServerHello went by
  bool direct = false;  // TLS 1.3 with a suite the raw copy may carry

  void Look(ByteSpan b) {
    if (!on) return;
    --left;
    if (b.size() >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[5] == 0x01) tls = true;
    if (b.size() >= 6 && b[0] == 0x16 && b[1] == 0x03 && b[2] == 0x03 && b[5] == 0x02) {
      tls = true;
      std::size_t hello = std::min(b.size(), 5 + std::size_t{wire::GetU16(b.data() + 3)});
      static constexpr std::uint8_t kTls13[] = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
      bool v13 = std::search(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(hello), std::begin(kTls13),
                             std::end(kTls13)) != b.begin() + static_cast<std::ptrdiff_t>(hello);
      if (v13 && b.size() >= 79) {
        std::size_t at = 44 + std::size_t{b[43]};
        if (at + 2 <= b.size()) {
          std::uint16_t suite = wire::GetU16(b.data() + at);
          direct = suite >= 0x1301 && suite <= 0x1304;
        }
      }
      on = false;  // decided: TLS 1.3 (maybe raw) or TLS 1.2 (no raw copy)
    }
    if (left <= 0) on = false;
  }
};

class VisionStream final : public adapter::Stream {
 public:
  VisionStream(StreamPtr outer, const Uuid& uuid, wire::Bytes header, std::chrono::milliseconds header_wait)
      : outer_(std::move(outer)),
        uuid_(uuid),
        header_(std::move(header)),
        header_wait_(header_wait),
        header_timer_(outer_->GetExecutor()) {
    raw_ = utls::RawLayer(outer_.get());
    if (raw_ != nullptr) utls::OneRecordPerRead(outer_.get());
  }

  Executor GetExecutor() override { return outer_->GetExecutor(); }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    ByteSpan in(static_cast<const std::uint8_t*>(data.data()), data.size());
    if (up_raw_) co_return co_await raw_->WriteAll(data);
    if (!up_padding_) co_return co_await outer_->WriteAll(data);
    seen_.Look(in);
    wire::Bytes out;
    if (!header_.empty()) {
      out.swap(header_);
      header_timer_.cancel();
    }
    std::uint8_t last = kVisionContinue;
    if (seen_.tls && !in.empty() && OnlyApplicationData(in)) {
      last = seen_.direct && raw_ != nullptr ? kVisionDirect : kVisionEnd;
    } else if (!seen_.tls && seen_.left <= 1) {
      last = kVisionEnd;
    }
    // One frame per piece of at most kMaxContent bytes, cut preferably
    // where a record starts.
    do {
      std::size_t n = in.size();
      if (n >= kMaxContent) {
        n = kMaxContent - 1;
        for (std::size_t i = n; i > 0; --i) {
          if (in[i] == 0x17 && i + 2 < in.size() && in[i + 1] == 0x03 && in[i + 2] == 0x03) {
            n = i;
            break;
          }
        }
      }
      bool final = n == in.size();
      std::uint8_t command = final ? last : kVisionContinue;
      bool long_padding = seen_.tls && command == kVisionContinue;
      AppendVisionFrame(out, first_up_ ? &uuid_ : nullptr, command, in.first(n), VisionPadding(n, long_padding));
      first_up_ = false;
      in = in.subspan(n);
    } while (!in.empty());
    ErrorCode ec = co_await outer_->WriteAll(asio::buffer(out));
    if (ec) co_return ec;
    if (last != kVisionContinue) up_padding_ = false;
    if (last == kVisionDirect) {
      // Nothing goes through the outer TLS any more.
      up_raw_ = true;
    }
    co_return ErrorCode{};
  }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto* out = static_cast<std::uint8_t*>(buf.data());
    if (!header_.empty()) {
      // The server may speak first: when the application writes nothing
      // for a while, the header goes alone, with an empty frame padded
      // long so that its length says nothing.
      header_timer_.expires_after(header_wait_);
      co_await header_timer_.async_wait(kUseAwaitable);
      if (closed_) co_return IoResult{asio::error::operation_aborted, 0};
      if (!header_.empty()) {
        wire::Bytes hello;
        hello.swap(header_);
        AppendVisionFrame(hello, &uuid_, kVisionContinue, {}, VisionPadding(0, true));
        first_up_ = false;
        if (ErrorCode ec = co_await outer_->WriteAll(asio::buffer(hello))) co_return IoResult{ec, 0};
      }
    }
    if (!response_read_) {
      std::uint8_t h[2];
      if (ErrorCode ec = co_await adapter::ReadFull(*outer_, asio::buffer(h, 2))) co_return IoResult{ec, 0};
      if (h[0] != 0) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      if (h[1] > 0) {
        std::uint8_t addons[255];
        if (ErrorCode ec = co_await adapter::ReadFull(*outer_, asio::buffer(addons, h[1]))) co_return IoResult{ec, 0};
      }
      response_read_ = true;
    }
    for (;;) {
      // Bytes already here first.
      if (pos_ < buf_.size() && (state_ == State::kPlain || state_ == State::kRaw)) {
        std::size_t n = std::min(buf.size(), buf_.size() - pos_);
        std::memcpy(out, buf_.data() + pos_, n);
        pos_ += n;
        co_return IoResult{{}, n};
      }
      if (state_ == State::kRaw) co_return co_await raw_->ReadSome(buf);
      if (state_ == State::kPlain) co_return co_await outer_->ReadSome(buf);
      if (std::size_t n = Parse(out, buf.size()); n > 0) co_return IoResult{{}, n};
      if (state_ == State::kRaw || state_ == State::kPlain) continue;
      if (bad_) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      // More from the outer TLS.
      if (pos_ > 0) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      std::size_t had = buf_.size();
      buf_.resize(had + 16384 + 512);
      IoResult r = co_await outer_->ReadSome(asio::buffer(buf_.data() + had, buf_.size() - had));
      buf_.resize(had + r.n);
      if (r.ec) co_return IoResult{r.ec, 0};
    }
  }

  void ShutdownWrite() override {
    if (up_raw_) {
      raw_->ShutdownWrite();
    } else {
      outer_->ShutdownWrite();
    }
  }
  void Close() override {
    closed_ = true;
    header_timer_.cancel();
    outer_->Close();
  }
  adapter::Destination LocalAddress() const override { return outer_->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return outer_->RemoteAddress(); }

 private:
  enum class State { kStart, kHeader, kContent, kPadding, kPlain, kRaw };

  // Takes what it can from buf_[pos_, end): frame headers, content (into
  // `out`, returned as its length), padding; switches state after the
  // final frame.
  std::size_t Parse(std::uint8_t* out, std::size_t room) {
    for (;;) {
      std::size_t avail = buf_.size() - pos_;
      const std::uint8_t* p = buf_.data() + pos_;
      switch (state_) {
        case State::kStart: {
          // Framed only when it starts with our UUID; else plain.
          std::size_t k = std::min(avail, uuid_.size());
          if (!std::equal(p, p + k, uuid_.begin())) {
            state_ = State::kPlain;
            return 0;
          }
          if (avail < kFrameOverhead) return 0;
          pos_ += uuid_.size();
          state_ = State::kHeader;
          break;
        }
        case State::kHeader:
          if (avail < 5) return 0;
          command_ = p[0];
          content_ = wire::GetU16(p + 1);
          padding_ = wire::GetU16(p + 3);
          if (command_ > kVisionDirect || (command_ == kVisionDirect && raw_ == nullptr)) {
            bad_ = true;
            return 0;
          }
          pos_ += 5;
          state_ = State::kContent;
          first_content_ = true;
          break;
        case State::kContent: {
          if (content_ == 0) {
            state_ = State::kPadding;
            break;
          }
          if (avail == 0) return 0;
          std::size_t n = std::min({avail, content_, room});
          if (first_content_) seen_.Look(ByteSpan(p, std::min(avail, content_)));
          first_content_ = false;
          std::memcpy(out, p, n);
          pos_ += n;
          content_ -= n;
          if (content_ == 0) state_ = State::kPadding;
          return n;
        }
        case State::kPadding: {
          std::size_t n = std::min(avail, padding_);
          pos_ += n;
          padding_ -= n;
          if (padding_ > 0) return 0;
          if (command_ == kVisionContinue) {
            state_ = State::kHeader;
          } else if (command_ == kVisionEnd) {
            state_ = State::kPlain;
            return 0;
          } else {
            // The rest of this record and whatever the TLS layer holds
            // unopened are raw inner bytes.
            wire::Bytes rest = utls::TakeUnread(outer_.get());
            buf_.insert(buf_.end(), rest.begin(), rest.end());
            state_ = State::kRaw;
            return 0;
          }
          break;
        }
        case State::kPlain:
        case State::kRaw:
          return 0;
      }
    }
  }

  StreamPtr outer_;
  adapter::Stream* raw_ = nullptr;
  Uuid uuid_;
  wire::Bytes header_;
  std::chrono::milliseconds header_wait_;
  asio::steady_timer header_timer_;
  Inspection seen_;
  bool first_up_ = true, up_padding_ = true, up_raw_ = false;
  bool response_read_ = false, bad_ = false, first_content_ = false, closed_ = false;
  State state_ = State::kStart;
  std::uint8_t command_ = 0;
  std::size_t content_ = 0, padding_ = 0;
  wire::Bytes buf_;
  std::size_t pos_ = 0;
};

}  // namespace

wire::Bytes VisionAddons() {
  wire::Bytes a = {0x0a, static_cast<std::uint8_t>(kFlow.size())};
  a.insert(a.end(), kFlow.begin(), kFlow.end());
  return a;
}

std::size_t VisionPadding(std::size_t content, bool long_padding) {
  std::size_t pad = long_padding && content < 900 ? Uniform(500) + 900 - content : Uniform(256);
  std::size_t cap = content + kFrameOverhead >= kFrameLimit ? 0 : kFrameLimit - kFrameOverhead - content;
  return std::min(pad, cap);
}

void AppendVisionFrame(wire::Bytes& out, const Uuid* uuid, std::uint8_t command, ByteSpan content,
                       std::size_t padding) {
  if (uuid != nullptr) out.insert(out.end(), uuid->begin(), uuid->end());
  out.push_back(command);
  wire::AppendU16(out, static_cast<std::uint16_t>(content.size()));
  wire::AppendU16(out, static_cast<std::uint16_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  out.insert(out.end(), padding, 0);
}

bool OnlyApplicationData(ByteSpan data) {
  while (!data.empty()) {
    if (data.size() < 5 || data[0] != 0x17 || data[1] != 0x03 || data[2] != 0x03) return false;
    std::size_t len = 5 + std::size_t{wire::GetU16(data.data() + 3)};
    if (data.size() < len) return false;
    data = data.subspan(len);
  }
  return true;
}

adapter::StreamPtr NewVisionStream(adapter::StreamPtr outer, const Uuid& uuid, wire::Bytes header,
                                   std::chrono::milliseconds header_wait) {
  return std::make_unique<VisionStream>(std::move(outer), uuid, std::move(header), header_wait);
}

}  // namespace ostrel::proxycore::vless
