// "obfs-local": the HTTP and TLS disguises.

#include <algorithm>
#include <array>
#include <cstring>

#include "internal/b64/b64.h"
#include "internal/failure/try.h"
#include "internal/proxycore/cipher/cipher.h"
#include "internal/proxycore/ssplugin/ssplugin.h"
#include "internal/proxycore/wire/wire.h"
#include "internal/strfmt/format.h"

namespace ostrel::proxycore::ssplugin {
namespace {

using adapter::IoResult;
using adapter::Stream;
using adapter::StreamPtr;

constexpr std::size_t kMaxHead = 16 * 1024;     // the answer head of obfs=http
constexpr std::size_t kRecordData = 16 * 1024;  // payload per TLS record
constexpr std::size_t kMaxRecord = kRecordData + 2048;
// The server takes a ClientHello of at most 16 KiB; more of the first write
// follows in records.
constexpr std::size_t kMaxTicket = 8 * 1024;

std::string Random(std::size_t n) {
  std::string s(n, '\0');
  cipher::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(s.data()), n));
  return s;
}

std::string HostHeader(const std::string& host, std::uint16_t port) {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != 80 && port != 0) h += ":" + std::to_string(port);
  return h;
}

// obfs=http: the first write goes out as the body of a WebSocket-looking
// upgrade request; the server's answer head is skipped. Bytes pass
// unchanged afterwards.
class HttpObfsStream final : public Stream {
 public:
  HttpObfsStream(StreamPtr inner, std::string host) : inner_(std::move(inner)), host_(std::move(host)) {}

  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    while (!head_done_) {
      char tmp[4096];
      IoResult r = co_await inner_->ReadSome(asio::buffer(tmp));
      if (r.ec) co_return r;
      head_.append(tmp, r.n);
      auto end = head_.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head_.size() > kMaxHead) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
        continue;
      }
      if (!head_.starts_with("HTTP/1.")) co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
      head_.erase(0, end + 4);
      head_done_ = true;
    }
    if (pos_ < head_.size()) {
      std::size_t n = std::min(buf.size(), head_.size() - pos_);
      std::memcpy(buf.data(), head_.data() + pos_, n);
      pos_ += n;
      if (pos_ == head_.size()) {
        head_.clear();
        head_.shrink_to_fit();
        pos_ = 0;
      }
      co_return IoResult{{}, n};
    }
    co_return co_await inner_->ReadSome(buf);
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    if (sent_) co_return co_await inner_->WriteAll(data);
    sent_ = true;
    std::string key = b64::Encode(Random(16));
    std::uint32_t r = cipher::RandomU32();
    std::string req = "GET / HTTP/1.1\r\nHost: " + host_ + "\r\nUser-Agent: curl/7." + std::to_string(r % 51) + "." +
                      std::to_string((r >> 8) % 2) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n";
    req.append(static_cast<const char*>(data.data()), data.size());
    co_return co_await inner_->WriteAll(asio::buffer(req));
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  adapter::Destination LocalAddress() const override { return inner_->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  StreamPtr inner_;
  std::string host_;
  bool sent_ = false;
  bool head_done_ = false;
  std::string head_;  // the answer head, then the bytes after it
  std::size_t pos_ = 0;
};

// Appends a big-endian 16-bit length.
void Put16(std::string& s, std::size_t v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}

constexpr std::array<std::uint16_t, 28> kCipherSuites = {
    0xc02c, 0xc030, 0x009f, 0xcca9, 0xcca8, 0xccaa, 0xc02b, 0xc02f, 0x009e, 0xc024,
    0xc028, 0x006b, 0xc023, 0xc027, 0x0067, 0xc00a, 0xc014, 0x0039, 0xc009, 0xc013,
    0x0033, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0x00ff};
constexpr std::array<std::uint16_t, 15> kSignatureAlgorithms = {0x0601, 0x0602, 0x0603, 0x0501, 0x0502,
                                                                0x0503, 0x0401, 0x0402, 0x0403, 0x0301,
                                                                0x0302, 0x0303, 0x0201, 0x0202, 0x0203};

// A TLS 1.2 ClientHello whose session ticket extension (the first
// extension) carries `ticket`, and whose server name is `host`.
std::string ClientHello(std::string_view ticket, const std::string& host) {
  std::string ext;
  Put16(ext, 0x0023);  // session ticket
  Put16(ext, ticket.size());
  ext.append(ticket);
  Put16(ext, 0x0000);  // server name
  Put16(ext, host.size() + 5);
  Put16(ext, host.size() + 3);
  ext.push_back(0);
  Put16(ext, host.size());
  ext.append(host);
  ext.append("\x00\x0b\x00\x04\x03\x00\x01\x02", 8);  // EC point formats
  ext.append("\x00\x0a\x00\x0a\x00\x08\x00\x1d\x00\x17\x00\x19\x00\x18", 14);  // groups
  Put16(ext, 0x000d);  // signature algorithms
  Put16(ext, kSignatureAlgorithms.size() * 2 + 2);
  Put16(ext, kSignatureAlgorithms.size() * 2);
  for (auto a : kSignatureAlgorithms) Put16(ext, a);
  ext.append("\x00\x16\x00\x00", 4);  // encrypt then MAC
  ext.append("\x00\x17\x00\x00", 4);  // extended master secret

  std::string body;
  body.append("\x03\x03", 2);
  body.append(Random(32));
  body.push_back(32);
  body.append(Random(32));  // session id
  Put16(body, kCipherSuites.size() * 2);
  for (auto c : kCipherSuites) Put16(body, c);
  body.append("\x01\x00", 2);  // compression: null
  Put16(body, ext.size());
  body.append(ext);

  std::string out;
  out.append("\x16\x03\x01", 3);
  Put16(out, body.size() + 4);
  out.push_back(0x01);  // ClientHello
  out.push_back(0);
  Put16(out, body.size());
  out.append(body);
  return out;
}

void AppendRecords(std::string& out, const char* data, std::size_t n) {
  while (n > 0) {
    std::size_t part = std::min(n, kRecordData);
    out.append("\x17\x03\x03", 3);
    Put16(out, part);
    out.append(data, part);
    data += part;
    n -= part;
  }
}

// obfs=tls: the first write rides in a ClientHello, every later one goes
// out as application data records. The server answers with a ServerHello,
// a ChangeCipherSpec and a handshake record that carries its first bytes,
// then application data records.
class TlsObfsStream final : public Stream {
 public:
  TlsObfsStream(StreamPtr inner, std::string host) : inner_(std::move(inner)), host_(std::move(host)) {}

  Executor GetExecutor() override { return inner_->GetExecutor(); }

  Awaitable<IoResult> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (left_ > 0 && pos_ < data_.size()) {
        std::size_t n = std::min({buf.size(), left_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        left_ -= n;
        Compact();
        co_return IoResult{{}, n};
      }
      if (left_ == 0 && data_.size() - pos_ >= 5) {
        auto type = static_cast<unsigned char>(data_[pos_]);
        std::size_t len = (static_cast<unsigned char>(data_[pos_ + 3]) << 8) | static_cast<unsigned char>(data_[pos_ + 4]);
        if (len > kMaxRecord || (type != 0x14 && type != 0x16 && type != 0x17)) {
          co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};
        }
        // Application data, and the server's "encrypted" handshake record
        // after its ChangeCipherSpec, carry bytes; the ServerHello does not.
        if (type == 0x17 || (type == 0x16 && cipher_changed_)) {
          pos_ += 5;
          left_ = len;
          if (len == 0) Compact();
          continue;
        }
        if (data_.size() - pos_ >= 5 + len) {  // skipped whole
          if (type == 0x14) cipher_changed_ = true;
          pos_ += 5 + len;
          Compact();
          continue;
        }
      }
      char tmp[16 * 1024];
      IoResult r = co_await inner_->ReadSome(asio::buffer(tmp));
      if (r.ec) {
        if (r.ec == asio::error::eof && (left_ > 0 || pos_ < data_.size())) {
          co_return IoResult{wire::MakeError(wire::Errc::kBadResponse), 0};  // cut inside a record
        }
        co_return r;
      }
      data_.append(tmp, r.n);
    }
  }

  Awaitable<ErrorCode> WriteAll(asio::const_buffer data) override {
    const char* p = static_cast<const char*>(data.data());
    std::string out;
    std::size_t n = data.size();
    if (!hello_sent_) {
      hello_sent_ = true;
      std::size_t first = std::min(n, kMaxTicket);
      out = ClientHello(std::string_view(p, first), host_);
      p += first;
      n -= first;
    }
    AppendRecords(out, p, n);
    co_return co_await inner_->WriteAll(asio::buffer(out));
  }

  void ShutdownWrite() override { inner_->ShutdownWrite(); }
  void Close() override { inner_->Close(); }
  adapter::Destination LocalAddress() const override { return inner_->LocalAddress(); }
  adapter::Destination RemoteAddress() const override { return inner_->RemoteAddress(); }

 private:
  void Compact() {
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    } else if (pos_ > 64 * 1024) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
  }

  StreamPtr inner_;
  std::string host_;
  bool hello_sent_ = false;
  bool cipher_changed_ = false;  // the server's ChangeCipherSpec came
  std::string data_;      // bytes read and not yet used
  std::size_t pos_ = 0;
  std::size_t left_ = 0;  // payload bytes left of the current application data record
};

class ObfsLocal final : public adapter::Transport {
 public:
  ObfsLocal(bool tls, std::string host) : tls_(tls), host_(std::move(host)) {}
  Awaitable<failure::Result<StreamPtr>> Dial(StreamPtr inner) override {
    if (tls_) co_return std::make_unique<TlsObfsStream>(std::move(inner), host_);
    co_return std::make_unique<HttpObfsStream>(std::move(inner), host_);
  }

 private:
  bool tls_;
  std::string host_;  // the Host header (obfs=http) or server name (obfs=tls)
};

}  // namespace

failure::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::string key, value;
    bool in_value = false;
    for (; i < text.size() && text[i] != ';'; ++i) {
      char c = text[i];
      if (c == '\\') {
        if (i + 1 == text.size()) return failure::Fail("plugin_opts: a backslash ends the options");
        c = text[++i];
      } else if (c == '=' && !in_value) {
        in_value = true;
        continue;
      }
      (in_value ? value : key).push_back(c);
    }
    if (i < text.size()) ++i;  // the ";"
    if (key.empty()) return failure::Fail("plugin_opts: empty option");
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

failure::Result<std::unique_ptr<adapter::Transport>> NewObfsLocal(std::string_view options,
                                                                    const adapter::TransportPeer& peer) {
  OSTREL_TRY_ASSIGN(auto opts, ParseOptions(options));
  std::string mode, host;
  for (const auto& [k, v] : opts) {
    if (k == "obfs") {
      mode = v;
    } else if (k == "obfs-host") {
      host = v;
    } else {
      return failure::Fail(strfmt::Sprintf("plugin_opts: obfs-local has no option %q", k));
    }
  }
  if (mode != "http" && mode != "tls") {
    return failure::Fail(strfmt::Sprintf("plugin_opts: obfs-local obfs %q, want http or tls", mode));
  }
  if (host.find_first_of("\r\n") != std::string::npos) {
    return failure::Fail("plugin_opts: obfs-local obfs-host holds a line break");
  }
  if (host.empty()) host = peer.server.Host();
  if (mode == "http") return std::make_unique<ObfsLocal>(false, HostHeader(host, peer.server.port));
  return std::make_unique<ObfsLocal>(true, host);
}

}  // namespace ostrel::proxycore::ssplugin
