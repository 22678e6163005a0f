// Shadowsocks TCP: the chunked AEAD stream, and the 2022 request and
// response headers in front of it.
//
// AEAD:  [salt][len+tag][payload+tag]...   payload <= 0x3FFF; the first
//        payload starts with the target address.
// 2022:  [salt][identity headers][fixed header+tag][variable header+tag]
//        then chunks as above with payload <= 0xFFFF. The server answers
//        [salt][fixed response header+tag][first payload+tag] then chunks.
// Stream methods: [iv][address and data through the key stream], each way.

#include <algorithm>
#include <cstring>

#include "internal/proxycore/shadowsocks/internal.h"
#include "internal/proxycore/wire/read_buffer.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::shadowsocks {

using adapter::Destination;
using cipher::Bytes;

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;
using cipher::kTagSize;
using wire::Errc;
using wire::HeaderState;
using wire::MakeError;

namespace {

constexpr std::size_t kMaxSlice = 64 * 1024;  // plaintext sealed per write round
// The read buffer: room for two whole AEAD chunks at first, so that both can
// go on in one read; it grows while reads fill it.
constexpr std::size_t kReadMin = 2 * (2 + kTagSize + 0x3FFF + kTagSize);
constexpr std::size_t kReadMax = 512 * 1024;

class ClientStream final : public Stream {
 public:
  struct Core {
    StreamPtr inner;
    std::shared_ptr<const Keys> keys;
    Destination dest;
    std::size_t salt_size;
    std::size_t max_payload;

    HeaderState state = HeaderState::kPending;
    wire::Gate sent;
    bool closed = false;

    // Stream methods: the key streams, and the server's iv once read.
    std::unique_ptr<detail::StreamCrypter> senc, sdec;

    // Write side.
    std::optional<cipher::Aead> enc;
    std::uint8_t enc_nonce[24] = {};
    Bytes request_salt;
    Bytes wbuf;

    // Read side: raw bytes in rb.buf[rb.pos, rb.end); decrypted bytes waiting
    // for the caller in rb.buf[ppos, pend).
    std::optional<cipher::Aead> dec;
    std::uint8_t dec_nonce[24] = {};
    wire::ReadBuffer rb{kReadMin, kReadMax};
    std::size_t ppos = 0, pend = 0;
    std::int64_t pending_len = -1;  // payload length announced, chunk not read yet
    ErrorCode read_err;             // met after bytes were handed on; the next read reports it
    bool got_header = false;

    Core(StreamPtr s, std::shared_ptr<const Keys> k, Destination d)
        : inner(std::move(s)), keys(std::move(k)), dest(std::move(d)),
          salt_size(keys->method.key_size), max_payload(keys->method.is2022 ? 0xFFFF : 0x3FFF),
          sent(inner->GetExecutor()) {}

    std::size_t nonce_size() const { return cipher::NonceSize(keys->method.algo); }

    // Appends one sealed unit (no length prefix) of `n` bytes from `p`.
    void SealInto(const std::uint8_t* p, std::size_t n) {
      std::size_t at = wbuf.size();
      wbuf.resize(at + n + kTagSize);
      enc->Seal(enc_nonce, p, n, wbuf.data() + at);
      cipher::IncrementLE({enc_nonce, nonce_size()});
    }

    // Appends a length chunk and its payload chunk (a stream method: the
    // bytes through the key stream).
    void SealChunk(const std::uint8_t* p, std::size_t n) {
      if (senc) {
        const std::size_t at = wbuf.size();
        wbuf.insert(wbuf.end(), p, p + n);
        senc->Apply(wbuf.data() + at, n);
        return;
      }
      std::uint8_t len[2];
      wire::PutU16(len, static_cast<std::uint16_t>(n));
      SealInto(len, 2);
      SealInto(p, n);
    }

    // Salt, and for 2022 the identity and fixed headers; the variable header
    // (or the AEAD first chunk) carries the address and `first` bytes.
    void BuildRequest(const std::uint8_t* p, std::size_t first) {
      if (keys->method.stream()) {
        Bytes iv(keys->method.iv_size);
        cipher::RandomBytes(iv);
        senc = std::make_unique<detail::StreamCrypter>(*keys, iv.data(), true);
        wbuf.insert(wbuf.end(), iv.begin(), iv.end());
        Bytes head;
        (void)wire::AppendSocksAddr(head, dest);
        head.insert(head.end(), p, p + first);
        SealChunk(head.data(), head.size());
        return;
      }
      request_salt.resize(salt_size);
      cipher::RandomBytes(request_salt);
      wbuf.insert(wbuf.end(), request_salt.begin(), request_salt.end());
      auto subkey = detail::SessionKey(*keys, request_salt.data(), salt_size);
      enc.emplace(std::move(*cipher::Aead::New(keys->method.algo, subkey)));
      std::memset(enc_nonce, 0, sizeof enc_nonce);

      Bytes head;
      (void)wire::AppendSocksAddr(head, dest);
      if (!keys->method.is2022) {
        head.insert(head.end(), p, p + first);
        SealChunk(head.data(), head.size());
        return;
      }
      // Identity headers: each proves the next key to the hop holding this one.
      for (std::size_t i = 0; i < keys->ipsk.size(); ++i) {
        Bytes material = keys->ipsk[i];
        material.insert(material.end(), request_salt.begin(), request_salt.end());
        auto id_key = cipher::Blake3DeriveKey(detail::kIdentityContext, material, salt_size);
        const Bytes& next = i + 1 < keys->ipsk.size() ? keys->ipsk[i + 1] : keys->key;
        auto block = detail::KeyHash16(next);
        cipher::AesEncryptBlock(id_key, block.data());
        wbuf.insert(wbuf.end(), block.begin(), block.end());
      }
      std::uint16_t padding = 0;
      if (first == 0) padding = static_cast<std::uint16_t>(1 + cipher::RandomU32() % 900);
      std::size_t var_len = head.size() + 2 + padding + first;
      std::uint8_t fixed[11];
      fixed[0] = 0;  // client stream
      wire::PutU64(fixed + 1, detail::Now());
      wire::PutU16(fixed + 9, static_cast<std::uint16_t>(var_len));
      SealInto(fixed, sizeof fixed);
      std::size_t at = head.size();
      head.resize(at + 2 + padding);
      wire::PutU16(head.data() + at, padding);
      if (padding > 0) cipher::RandomBytes({head.data() + at + 2, padding});
      head.insert(head.end(), p, p + first);
      SealInto(head.data(), head.size());
    }

    // Seals and sends `n` bytes, the request first when it is still due.
    Awaitable<ErrorCode> Send(const std::uint8_t* p, std::size_t n, bool with_request) {
      bool first_round = with_request;
      do {
        wbuf.clear();
        std::size_t slice = std::min(n, kMaxSlice);
        std::size_t off = 0;
        if (first_round) {
          std::size_t room = keys->method.is2022 ? max_payload - wire::SocksAddrSize(dest) - 2 - 900
                                                 : max_payload - wire::SocksAddrSize(dest);
          std::size_t first = std::min(slice, room);
          BuildRequest(p, first);
          off = first;
          first_round = false;
        }
        while (off < slice) {
          std::size_t k = std::min(slice - off, max_payload);
          SealChunk(p + off, k);
          off += k;
        }
        if (ErrorCode ec = co_await inner->WriteAll(asio::buffer(wbuf))) co_return ec;
        p += slice;
        n -= slice;
      } while (n > 0);
      co_return ErrorCode{};
    }

    Awaitable<ErrorCode> SendRequestAlone() {
      state = HeaderState::kSending;
      ErrorCode ec = co_await Send(nullptr, 0, true);
      state = HeaderState::kSent;
      sent.Open();
      co_return ec;
    }

    // A stream method's read: what is buffered first, then the network.
    Awaitable<IoResult> ReadStream(asio::mutable_buffer buf) {
      auto* out = static_cast<std::uint8_t*>(buf.data());
      if (rb.pos < rb.end) {
        const std::size_t n = std::min(buf.size(), rb.end - rb.pos);
        std::memcpy(out, rb.buf.data() + rb.pos, n);
        rb.pos += n;
        sdec->Apply(out, n);
        co_return IoResult{{}, n};
      }
      auto r = co_await inner->ReadSome(buf);
      if (r.n > 0) sdec->Apply(out, r.n);
      co_return r;
    }

    bool OpenAt(std::size_t n_with_tag, std::uint8_t* out) {
      bool ok = dec->Open(dec_nonce, rb.buf.data() + rb.pos, n_with_tag, out);
      cipher::IncrementLE({dec_nonce, nonce_size()});
      return ok;
    }

    // The server's salt (and 2022 response header).
    Awaitable<ErrorCode> ReadResponseHeader() {
      if (keys->method.stream()) {
        if (ErrorCode ec = co_await rb.Fill(*inner, keys->method.iv_size)) co_return ec;
        sdec = std::make_unique<detail::StreamCrypter>(*keys, rb.buf.data() + rb.pos, false);
        rb.pos += keys->method.iv_size;
        got_header = true;
        co_return ErrorCode{};
      }
      if (ErrorCode ec = co_await rb.Fill(*inner, salt_size)) co_return ec;
      auto subkey = detail::SessionKey(*keys, rb.buf.data() + rb.pos, salt_size);
      dec.emplace(std::move(*cipher::Aead::New(keys->method.algo, subkey)));
      rb.pos += salt_size;
      if (keys->method.is2022) {
        std::size_t fixed = 1 + 8 + salt_size + 2;
        if (ErrorCode ec = co_await rb.Fill(*inner, fixed + kTagSize)) co_return ec;
        std::uint8_t* h = rb.buf.data() + rb.pos;
        if (!OpenAt(fixed + kTagSize, h)) co_return MakeError(Errc::kBadAuth);
        rb.pos += fixed + kTagSize;
        if (h[0] != 1) co_return MakeError(Errc::kBadResponse);
        if (!detail::FreshTimestamp(wire::GetU64(h + 1))) co_return MakeError(Errc::kStaleTimestamp);
        if (std::memcmp(h + 9, request_salt.data(), salt_size) != 0) co_return MakeError(Errc::kBadResponse);
        pending_len = wire::GetU16(h + 9 + salt_size);
      }
      got_header = true;
      co_return ErrorCode{};
    }
  };

  explicit ClientStream(std::shared_ptr<Core> c) : core_(std::move(c)) {}

  Executor GetExecutor() override { return core_->inner->GetExecutor(); }

  // The first chunk waits for the network; later ones are taken only while
  // they are already buffered and fit, so that one call hands on as much as
  // one network read brought.
  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    auto c = core_;
    if (c->closed) co_return IoResult{asio::error::operation_aborted, 0};
    if (c->state == HeaderState::kPending) {
      if (ErrorCode ec = co_await c->SendRequestAlone()) co_return IoResult{ec, 0};
    }
    auto* out = static_cast<std::uint8_t*>(buf.data());
    std::size_t got = 0;
    // A failure after bytes were taken is kept for the next call.
    auto fail = [&](ErrorCode ec) {
      if (got == 0) return IoResult{ec, 0};
      c->read_err = ec;
      return IoResult{{}, got};
    };
    for (;;) {
      if (c->ppos < c->pend) {
        std::size_t n = std::min(buf.size(), c->pend - c->ppos);
        std::memcpy(out, c->rb.buf.data() + c->ppos, n);
        c->ppos += n;
        co_return IoResult{{}, n};
      }
      if (c->read_err) co_return IoResult{c->read_err, 0};
      if (!c->got_header) {
        if (ErrorCode ec = co_await c->ReadResponseHeader()) co_return IoResult{ec, 0};
      }
      if (c->sdec) co_return co_await c->ReadStream(buf);
      bool buffered_only = got > 0;
      if (buffered_only && got == buf.size()) co_return IoResult{{}, got};
      if (c->pending_len < 0) {
        if (buffered_only && c->rb.end - c->rb.pos < 2 + kTagSize) co_return IoResult{{}, got};
        if (ErrorCode ec = co_await c->rb.Fill(*c->inner, 2 + kTagSize)) co_return IoResult{ec, 0};
        std::uint8_t* p = c->rb.buf.data() + c->rb.pos;
        if (!c->OpenAt(2 + kTagSize, p)) co_return fail(MakeError(Errc::kBadAuth));
        std::size_t len = wire::GetU16(p);
        c->rb.pos += 2 + kTagSize;
        if (len > c->max_payload) co_return fail(MakeError(Errc::kChunkTooLarge));
        c->pending_len = static_cast<std::int64_t>(len);
      }
      std::size_t len = static_cast<std::size_t>(c->pending_len);
      if (buffered_only && (c->rb.end - c->rb.pos < len + kTagSize || len > buf.size() - got)) {
        co_return IoResult{{}, got};
      }
      if (ErrorCode ec = co_await c->rb.Fill(*c->inner, len + kTagSize)) co_return IoResult{ec, 0};
      c->pending_len = -1;
      if (len <= buf.size() - got) {
        // The whole payload fits: open it straight into the caller's buffer.
        if (!c->OpenAt(len + kTagSize, out + got)) co_return fail(MakeError(Errc::kBadAuth));
        c->rb.pos += len + kTagSize;
        got += len;
        continue;
      }
      std::uint8_t* p = c->rb.buf.data() + c->rb.pos;
      if (!c->OpenAt(len + kTagSize, p)) co_return IoResult{MakeError(Errc::kBadAuth), 0};
      c->ppos = c->rb.pos;
      c->pend = c->rb.pos + len;
      c->rb.pos += len + kTagSize;
      // rb.buf is not compacted while plaintext waits in it (Fill only runs
      // once ppos == pend).
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    auto c = core_;
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    const auto* p = static_cast<const std::uint8_t*>(data.data());
    if (c->state == HeaderState::kPending) {
      c->state = HeaderState::kSending;
      ErrorCode ec = co_await c->Send(p, data.size(), true);
      c->state = HeaderState::kSent;
      c->sent.Open();
      co_return ec;
    }
    if (c->state == HeaderState::kSending) co_await c->sent.Wait();
    if (c->closed) co_return ErrorCode(asio::error::operation_aborted);
    if (data.size() == 0) co_return ErrorCode{};
    co_return co_await c->Send(p, data.size(), false);
  }

  void ShutdownWrite() override { core_->inner->ShutdownWrite(); }

  void Close() override {
    if (core_->closed) return;
    core_->closed = true;
    core_->sent.Open();
    core_->inner->Close();
  }

  adapter::Destination LocalAddress() const override { return core_->inner->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return core_->inner->RemoteAddress(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

StreamPtr NewClientStream(StreamPtr inner, std::shared_ptr<const Keys> keys, Destination dest) {
  return std::make_unique<ClientStream>(std::make_shared<ClientStream::Core>(std::move(inner), std::move(keys), std::move(dest)));
}

}  // namespace ostrel::proxycore::shadowsocks
