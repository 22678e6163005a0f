/*
 * Turns a byte stream into a packet connection in two ways: one wraps every datagram in a
 * multiplexing frame, the other treats one read or write as one datagram. In the framed form, a
 * write builds the whole frame in one buffer and sends it with a single call, while a read takes
 * frames apart field by field and skips those that deliver nothing. Reading and writing use
 * separate buffers, but two reads or two writes at once would share one, so each direction takes
 * one call at a time.
 */
#include "internal/proxycore/wire/xudp.h"

#include <cstring>

#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::wire {

using adapter::Destination;
using adapter::PacketConn;
using adapter::PacketResult;
using adapter::StreamPtr;

namespace {

constexpr std::uint8_t kStatusNew = 1, kStatusKeep = 2, kStatusEnd = 3, kStatusKeepAlive = 4;
constexpr std::uint8_t kOptionData = 1;
constexpr std::uint8_t kNetworkUdp = 2;

class XudpPacketConn final : public PacketConn {
 public:
  XudpPacketConn(StreamPtr s, Destination dest) : s_(std::move(s)), dest_(std::move(dest)) {}

  Executor GetExecutor() override { return s_->GetExecutor(); }

  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    for (;;) {
      std::uint8_t l[2];
      if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(l, 2))) co_return PacketResult{ec};
      std::size_t meta_len = GetU16(l);
      // Session id, status and option take 4 bytes; a shorter length cannot hold them and is
      // reported as end of stream. The session id is not looked at.
      if (meta_len < 4) co_return PacketResult{asio::error::eof};
      meta_.resize(meta_len);
      if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(meta_))) co_return PacketResult{ec};
      std::uint8_t status = meta_[2];
      std::uint8_t option = meta_[3];
      // Stays the sender when a kept frame names no address, or one that does not parse.
      Destination from = dest_;
      if (status == kStatusKeep && meta_len > 4 && meta_[4] == kNetworkUdp) {
        std::size_t used = 0;
        if (auto d = ParsePortThenAddr({meta_.data() + 5, meta_len - 5}, used)) from = *d;
      } else if (status == kStatusEnd) {
        co_return PacketResult{asio::error::eof};
      }
      std::size_t len = 0;
      if (option & kOptionData) {
        if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(l, 2))) co_return PacketResult{ec};
        len = GetU16(l);
        data_.resize(len);
        if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(data_))) co_return PacketResult{ec};
      }
      // The data of a skipped frame has been read by now, so the stream stands at the start of the
      // next frame. A kept frame with data length 0 is not skipped: it returns a packet of 0
      // bytes.
      if (status == kStatusKeepAlive || status == kStatusNew || !(option & kOptionData)) continue;
      // A datagram longer than the caller's buffer is cut; the rest is lost, not kept for the next
      // read.
      std::size_t n = std::min(len, buf.size());
      std::memcpy(buf.data(), data_.data(), n);
      co_return PacketResult{{}, n, from};
    }
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    if (data.size() > 0xFFFF) co_return MakeError(Errc::kTooLarge);
    wbuf_.assign(4, 0);  // metadata length (later), session id 0
    if (!opened_) {
      wbuf_.push_back(kStatusNew);
      wbuf_.push_back(kOptionData);
      wbuf_.push_back(kNetworkUdp);
      if (!AppendPortThenAddr(wbuf_, to)) co_return MakeError(Errc::kBadAddress);
      wbuf_.insert(wbuf_.end(), 8, 0);  // global id: none, every session stands alone
      // Set only after the address was encoded, so after a bad address the next call still opens
      // the session.
      opened_ = true;
    } else {
      wbuf_.push_back(kStatusKeep);
      wbuf_.push_back(kOptionData);
      wbuf_.push_back(kNetworkUdp);
      if (!AppendPortThenAddr(wbuf_, to)) co_return MakeError(Errc::kBadAddress);
    }
    // Counts what follows the length field, without the data, so it is filled in before the data
    // is appended. With 7 bytes of port and address, a kept frame has 4 + 3 + 7 = 14 bytes here
    // and the field gets 12.
    PutU16(wbuf_.data(), static_cast<std::uint16_t>(wbuf_.size() - 2));
    AppendU16(wbuf_, static_cast<std::uint16_t>(data.size()));
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }

  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  Destination dest_;
  bool opened_ = false;
  Bytes wbuf_, meta_, data_;
};

class StreamPacketConn final : public PacketConn {
 public:
  StreamPacketConn(StreamPtr s, Destination dest) : s_(std::move(s)), dest_(std::move(dest)) {}
  Executor GetExecutor() override { return s_->GetExecutor(); }
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    auto r = co_await s_->ReadSome(buf);
    co_return PacketResult{r.ec, r.n, dest_};
  }
  // The destination argument is ignored, as the stream leads to one place; ReadFrom likewise names
  // dest_ as the sender of every packet.
  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination&) override {
    co_return co_await s_->WriteAll(data);
  }
  void Close() override { s_->Close(); }

 private:
  StreamPtr s_;
  Destination dest_;
};

}  // namespace

adapter::PacketConnPtr NewXudpPacketConn(StreamPtr stream, Destination dest) {
  return std::make_unique<XudpPacketConn>(std::move(stream), std::move(dest));
}

adapter::PacketConnPtr NewStreamPacketConn(StreamPtr stream, Destination dest) {
  return std::make_unique<StreamPacketConn>(std::move(stream), std::move(dest));
}

}  // namespace ostrel::proxycore::wire
