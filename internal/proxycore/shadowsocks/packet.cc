// Shadowsocks UDP: one sealed datagram per packet.
//
// AEAD:  [salt][seal(subkey(salt), nonce 0, address + payload)]
// 2022 AES:  [AES(key, session id | packet id)][identity headers]
//            [seal(session key, nonce = header[4:16], body)]
// 2022 ChaCha:  [nonce(24)][xchacha(key, nonce, session id | packet id | body)]
// where the client's body is type 0 | timestamp | padding length | padding
// | address | payload, and the server's adds the client session id after
// the timestamp (type 1).

#include <cstring>
#include <map>

#include "internal/proxycore/shadowsocks/internal.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::shadowsocks {

using adapter::Destination;
using cipher::Bytes;

using adapter::PacketConn;
using adapter::PacketConnPtr;
using adapter::PacketResult;
using cipher::kTagSize;
using wire::Errc;
using wire::MakeError;

namespace {

// The largest datagram, headers and tag included, that the sealing methods build; they return 0
// for a longer one.
constexpr std::size_t kMaxDatagram = 65535;

// Both directions work in place in wbuf_ and rbuf_, which stay in use while the inner call is
// awaited, so two reads or two writes must not overlap.
class ClientPacketConn final : public PacketConn {
 public:
  // The 2022 session id is drawn once and holds for the life of the connection. With AES it also
  // salts the session key, so one Aead seals all outgoing packets; with ChaCha the key is used as
  // it is and a random nonce sets packets apart. The older AEAD methods leave both Aeads empty, as
  // their key changes with each packet.
  ClientPacketConn(PacketConnPtr inner, std::shared_ptr<const Keys> keys, Destination server)
      : inner_(std::move(inner)), keys_(std::move(keys)), server_(std::move(server)),
        wbuf_(kMaxDatagram + 256), rbuf_(kMaxDatagram + 256) {
    if (keys_->method.is2022) {
      std::uint8_t id[8];
      cipher::RandomBytes(id);
      session_id_ = wire::GetU64(id);
      if (keys_->method.algo != cipher::AeadAlgo::kChaCha20Poly1305) {
        session_aead_.emplace(std::move(*cipher::Aead::New(keys_->method.algo, detail::SessionKey(*keys_, id, 8))));
      } else {
        xchacha_.emplace(std::move(*cipher::Aead::New(cipher::AeadAlgo::kXChaCha20Poly1305, keys_->key)));
      }
    }
  }

  Executor GetExecutor() override { return inner_->GetExecutor(); }

  // Waits until a datagram opens and starts with a readable address. The address returned is the
  // remote sender named inside the sealed part, not the server. An error of the inner connection
  // ends the wait.
  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    for (;;) {
      PacketResult r = co_await inner_->ReadFrom(asio::buffer(rbuf_));
      if (r.ec) co_return r;
      std::uint8_t* p = rbuf_.data();
      std::size_t n = r.n;
      std::size_t off = 0, end = 0;
      // The openers decrypt in place and set [off, end) to the address and payload inside rbuf_.
      bool ok = keys_->method.is2022 ? Open2022(p, n, off, end) : OpenAead(p, n, off, end);
      if (!ok) continue;  // not ours or damaged: datagrams are dropped, not fatal
      std::size_t used = 0;
      auto from = wire::ParseSocksAddr({p + off, end - off}, used);
      if (!from) continue;
      off += used;
      // A payload longer than buf is cut to fit and the rest is lost.
      std::size_t len = std::min(buf.size(), end - off);
      std::memcpy(buf.data(), p + off, len);
      co_return PacketResult{{}, len, *from};
    }
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    Bytes addr;
    if (!wire::AppendSocksAddr(addr, to)) co_return MakeError(Errc::kBadAddress);
    std::size_t n = keys_->method.is2022 ? Seal2022(data, addr) : SealAead(data, addr);
    // 0 can stand for "too large" because a datagram that was built holds at least the address.
    if (n == 0) co_return MakeError(Errc::kTooLarge);
    co_return co_await inner_->WriteTo(asio::buffer(wbuf_.data(), n), server_);
  }

  void Close() override { inner_->Close(); }
  Destination LocalAddress() const override { return inner_->LocalAddress(); }

 private:
  // Builds [salt][address + payload][tag] in wbuf_. With aes-128-gcm, an IPv4 target (7 address
  // bytes) and 100 payload bytes this is 16 + 107 + 16 = 139 bytes.
  std::size_t SealAead(asio::const_buffer data, const Bytes& addr) {
    if (keys_->method.plain) {
      if (addr.size() + data.size() > kMaxDatagram) return 0;
      std::memcpy(wbuf_.data(), addr.data(), addr.size());
      std::memcpy(wbuf_.data() + addr.size(), data.data(), data.size());
      return addr.size() + data.size();
    }
    std::size_t salt = keys_->method.key_size;
    std::size_t body = addr.size() + data.size();
    if (salt + body + kTagSize > kMaxDatagram) return 0;
    std::uint8_t* w = wbuf_.data();
    cipher::RandomBytes({w, salt});
    std::memcpy(w + salt, addr.data(), addr.size());
    std::memcpy(w + salt + addr.size(), data.data(), data.size());
    auto a = cipher::Aead::New(keys_->method.algo, detail::SessionKey(*keys_, w, salt));
    // The nonce can stay zero because the random salt gives each packet its own key. 24 bytes hold
    // the longest nonce, that of XChaCha.
    std::uint8_t nonce[24] = {};
    a->Seal(nonce, w + salt, body, w + salt);
    return salt + body + kTagSize;
  }

  // On success off and end mark the plain bytes: the 139-byte example of SealAead gives off 16 and
  // end 123. The datagram is overwritten, so it can be opened once.
  bool OpenAead(std::uint8_t* p, std::size_t n, std::size_t& off, std::size_t& end) {
    if (keys_->method.plain) {
      off = 0;
      end = n;
      return true;
    }
    std::size_t salt = keys_->method.key_size;
    // In a shorter datagram the unsigned n - salt could wrap around.
    if (n < salt + kTagSize) return false;
    auto a = cipher::Aead::New(keys_->method.algo, detail::SessionKey(*keys_, p, salt));
    std::uint8_t nonce[24] = {};
    if (!a->Open(nonce, p + salt, n - salt, p + salt)) return false;
    off = salt;
    end = n - kTagSize;
    return true;
  }

  // Writes the 2022 body (client form) at `w`; returns its length.
  std::size_t Body(std::uint8_t* w, asio::const_buffer data, const Bytes& addr) {
    // The fixed part is 1 + 8 + 2 = 11 bytes, so the address starts at w + 11. The room in wbuf_
    // must be checked before this call.
    w[0] = 0;
    wire::PutU64(w + 1, detail::Now());
    wire::PutU16(w + 9, 0);  // no padding
    std::memcpy(w + 11, addr.data(), addr.size());
    std::memcpy(w + 11 + addr.size(), data.data(), data.size());
    return 11 + addr.size() + data.size();
  }

  std::size_t Seal2022(asio::const_buffer data, const Bytes& addr) {
    std::uint8_t* w = wbuf_.data();
    // Taken before the size checks, so a refused datagram leaves a gap in the ids but does not
    // cause one to be used twice. With AES the id is part of the nonce under one fixed key, where
    // a repeat would break the encryption.
    std::uint64_t packet_id = packet_id_++;
    if (xchacha_) {
      if (24 + 16 + 11 + addr.size() + data.size() + kTagSize > kMaxDatagram) return 0;
      cipher::RandomBytes({w, 24});
      wire::PutU64(w + 24, session_id_);
      wire::PutU64(w + 32, packet_id);
      // The 16 counts the session and packet ids, which are sealed together with the body here
      // instead of forming a separate header.
      std::size_t body = 16 + Body(w + 40, data, addr);
      xchacha_->Seal(w, w + 24, body, w + 24);
      return 24 + body + kTagSize;
    }
    std::size_t eih = 16 * keys_->ipsk.size();
    if (16 + eih + 11 + addr.size() + data.size() + kTagSize > kMaxDatagram) return 0;
    // The plain header is kept apart because the identity blocks and the nonce need it, while the
    // copy at w is encrypted in the end.
    std::uint8_t header[16];
    wire::PutU64(header, session_id_);
    wire::PutU64(header + 8, packet_id);
    std::memcpy(w, header, 16);
    // Block i tells the holder of key i which key comes next. With "k1:k2:upsk", block 0 is made
    // from the hash of k2 under k1, and block 1 from the hash of upsk under k2. The XOR with the
    // header makes the blocks change with every packet id.
    for (std::size_t i = 0; i < keys_->ipsk.size(); ++i) {
      const Bytes& next = i + 1 < keys_->ipsk.size() ? keys_->ipsk[i + 1] : keys_->key;
      auto block = detail::KeyHash16(next);
      for (int j = 0; j < 16; ++j) block[j] ^= header[j];
      cipher::AesEncryptBlock(keys_->ipsk[i], block.data());
      std::memcpy(w + 16 + 16 * i, block.data(), 16);
    }
    std::uint8_t* b = w + 16 + eih;
    std::size_t body = Body(b, data, addr);
    // The nonce is the last 4 bytes of the session id and the 8 bytes of the packet id, 12 in all.
    session_aead_->Seal(header + 4, b, body, b);
    // The first hop has to read the header, so with identity keys its key is used and not the
    // user's.
    cipher::AesEncryptBlock(keys_->FirstKey(), w);
    return 16 + eih + body + kTagSize;
  }

  // Opens a server datagram and sets the same bounds as OpenAead. With AES, a body of 126 bytes
  // (19 fixed, 7 address, 100 payload) comes as n = 158 and gives off = 35 and end = 142.
  bool Open2022(std::uint8_t* p, std::size_t n, std::size_t& off, std::size_t& end) {
    std::uint8_t* body;
    std::size_t body_len;
    if (xchacha_) {
      if (n < 24 + 16 + kTagSize) return false;
      if (!xchacha_->Open(p, p + 24, n - 24, p + 24)) return false;
      body = p + 40;
      body_len = n - 24 - 16 - kTagSize;
    } else {
      if (n < 16 + kTagSize) return false;
      // Answers carry no identity headers and are made with the user key, hence key and not
      // FirstKey(). The block is decrypted in place because the session id and the nonce are read
      // from it below.
      cipher::AesDecryptBlock(keys_->key, p);
      std::uint64_t server_session = wire::GetU64(p);
      auto it = server_aeads_.find(server_session);
      if (it == server_aeads_.end()) {
        // Caps the map at 8 sessions. Emptying it costs only new derivations, since a key follows
        // from the session id in the packet.
        if (server_aeads_.size() >= 8) server_aeads_.clear();
        it = server_aeads_.emplace(server_session, std::move(*cipher::Aead::New(keys_->method.algo,
                                                                                detail::SessionKey(*keys_, p, 8)))).first;
      }
      if (!it->second.Open(p + 4, p + 16, n - 16, p + 16)) return false;
      body = p + 16;
      body_len = n - 16 - kTagSize;
    }
    // type | timestamp | client session id | padding length | padding
    if (body_len < 1 + 8 + 8 + 2 || body[0] != 1) return false;
    if (!detail::FreshTimestamp(wire::GetU64(body + 1))) return false;
    // The echoed id ties the answer to this connection; one for another session under the same key
    // is dropped.
    if (wire::GetU64(body + 9) != session_id_) return false;
    std::size_t padding = wire::GetU16(body + 17);
    // The length comes from the packet. This bound keeps off from passing end, so end - off in
    // ReadFrom cannot wrap.
    if (19 + padding > body_len) return false;
    off = static_cast<std::size_t>(body - p) + 19 + padding;
    end = static_cast<std::size_t>(body - p) + body_len;
    return true;
  }

  PacketConnPtr inner_;
  std::shared_ptr<const Keys> keys_;
  Destination server_;
  Bytes wbuf_, rbuf_;
  std::uint64_t session_id_ = 0;
  std::uint64_t packet_id_ = 0;
  // Set for the 2022 AES methods only. xchacha_ is set for 2022 ChaCha only, and its presence
  // picks the branch in Seal2022 and Open2022.
  std::optional<cipher::Aead> session_aead_;
  std::optional<cipher::Aead> xchacha_;
  std::map<std::uint64_t, cipher::Aead> server_aeads_;
};

// UDP over a stream (UoT version 2, not connected): the request names the
// first destination; each packet is address | length | payload, the
// address in the UoT form (0 IPv4, 1 IPv6, 2 domain, then the port).
class UotPacketConn final : public PacketConn {
 public:
  UotPacketConn(adapter::StreamPtr s, Destination dest) : s_(std::move(s)), dest_(std::move(dest)) {}

  Executor GetExecutor() override { return s_->GetExecutor(); }

  Awaitable<PacketResult> ReadFrom(asio::mutable_buffer buf) override {
    std::uint8_t t;
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(&t, 1))) co_return PacketResult{ec};
    Destination from;
    if (t == 0 || t == 1) {
      std::size_t n = t == 0 ? 4 : 16;
      std::uint8_t a[16];
      if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(a, n))) co_return PacketResult{ec};
      if (t == 0) {
        from.ip = netaddr::Addr::V4({a[0], a[1], a[2], a[3]});
      } else {
        std::array<std::uint8_t, 16> b;
        std::memcpy(b.data(), a, 16);
        from.ip = netaddr::Addr::V6(b);
      }
    } else if (t == 2) {
      std::uint8_t len;
      if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(&len, 1))) co_return PacketResult{ec};
      std::string name(len, '\0');
      if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(name))) co_return PacketResult{ec};
      from = Destination::FromHost(name, 0);
    } else {
      // With an unknown form the address length is unknown too, so the next packet cannot be
      // found.
      co_return PacketResult{MakeError(Errc::kBadResponse)};
    }
    std::uint8_t pl[4];
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(pl, 4))) co_return PacketResult{ec};
    from.port = wire::GetU16(pl);
    std::size_t len = wire::GetU16(pl + 2);
    // The whole payload is read even when buf is smaller, so that the stream stands at the next
    // packet; the excess is dropped below.
    rbuf_.resize(len);
    if (ErrorCode ec = co_await adapter::ReadFull(*s_, asio::buffer(rbuf_))) co_return PacketResult{ec};
    std::size_t n = std::min(len, buf.size());
    std::memcpy(buf.data(), rbuf_.data(), n);
    co_return PacketResult{{}, n, from};
  }

  Awaitable<ErrorCode> WriteTo(asio::const_buffer data, const Destination& to) override {
    // The length field has two bytes.
    if (data.size() > 0xFFFF) co_return MakeError(Errc::kTooLarge);
    wbuf_.clear();
    // The request goes in front of the packet in the same write. It gives dest_ in SOCKS form,
    // where IPv4 is type 1, while the packet's own address below uses 0 for IPv4.
    if (!request_sent_) {
      wbuf_.push_back(0);  // not connected: every packet names its destination
      if (!wire::AppendSocksAddr(wbuf_, dest_)) co_return MakeError(Errc::kBadAddress);
      request_sent_ = true;
    }
    if (to.IsDomain()) {
      if (to.domain.size() > 255) co_return MakeError(Errc::kBadAddress);
      wbuf_.push_back(2);
      wbuf_.push_back(static_cast<std::uint8_t>(to.domain.size()));
      wbuf_.insert(wbuf_.end(), to.domain.begin(), to.domain.end());
    } else if (to.ip.Is4()) {
      wbuf_.push_back(0);
      wbuf_.insert(wbuf_.end(), to.ip.data(), to.ip.data() + 4);
    } else {
      wbuf_.push_back(1);
      wbuf_.insert(wbuf_.end(), to.ip.data(), to.ip.data() + 16);
    }
    wire::AppendU16(wbuf_, to.port);
    wire::AppendU16(wbuf_, static_cast<std::uint16_t>(data.size()));
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    wbuf_.insert(wbuf_.end(), p, p + data.size());
    co_return co_await s_->WriteAll(asio::buffer(wbuf_));
  }

  void Close() override { s_->Close(); }

 private:
  adapter::StreamPtr s_;
  Destination dest_;
  bool request_sent_ = false;
  Bytes wbuf_, rbuf_;
};

}  // namespace

PacketConnPtr NewClientPacketConn(PacketConnPtr inner, std::shared_ptr<const Keys> keys, Destination server) {
  return std::make_unique<ClientPacketConn>(std::move(inner), std::move(keys), std::move(server));
}

PacketConnPtr NewUotPacketConn(adapter::StreamPtr stream, Destination dest) {
  return std::make_unique<UotPacketConn>(std::move(stream), std::move(dest));
}

}  // namespace ostrel::proxycore::shadowsocks
