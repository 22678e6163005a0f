/*
 * Gzips whole answers for clients that take it, and makes and compares entity tags. The wrapping
 * handler gives the inner one a writer that records the answer; once the inner handler returns,
 * the record is sent packed or plain depending on client, type, status, existing coding and size.
 * A flush or a stream switches that writer for good to passing calls straight on, which rules out
 * compression. The request header checks share one comma splitter and an ASCII-only case
 * comparison.
 */
#include "internal/httpserve/compress.h"

#include <openssl/sha.h>
#include <zlib.h>

#include <charconv>
#include <memory>
#include <utility>

namespace ostrel::httpserve {

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The q-value of one Accept-Encoding item ("gzip;q=0.5"); 1 without one, 0
// for one that cannot be read.
double QValue(std::string_view params) {
  // The first q parameter decides and other parameters are skipped, so "x=1;q=0.5" gives 0.5.
  while (!params.empty()) {
    const auto semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || Lower(p[0]) != 'q' || p[1] != '=') continue;
    p.remove_prefix(2);
    double q = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
    // The number must fill the whole value: "0.5x" counts as 0, which refuses the coding.
    if (ec != std::errc() || end != p.data() + p.size()) return 0;
    return q;
  }
  return 1;
}

// Comma-separated items with their parameters split off.
template <typename Fn>
void EachItem(std::string_view list, Fn&& fn) {
  // Empty items are dropped, so "deflate,,  ,gzip" yields two calls. An item arrives trimmed but
  // in one piece, such as "gzip;q=0.5".
  while (!list.empty()) {
    const auto comma = list.find(',');
    std::string_view item = Trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) fn(item);
  }
}

// Dropping the weak mark makes W/"abc" equal to "abc". The quotes stay, so a bare abc matches
// neither.
std::string_view Opaque(std::string_view tag) {
  tag = Trim(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  return tag;
}

// Keeps a whole answer until the handler returns; a Flush or a Stream
// sends what is kept unchanged and passes the rest through.
class Buffered : public ResponseWriter {
 public:
  explicit Buffered(ResponseWriter& out) : out_(out) {}

  void SetHeader(std::string_view name, std::string_view value) override {
    if (through_) return out_.SetHeader(name, value);
    rec_.SetHeader(name, value);
  }
  void AddHeader(std::string_view name, std::string_view value) override {
    if (through_) return out_.AddHeader(name, value);
    rec_.AddHeader(name, value);
  }
  void DeleteHeader(std::string_view name) override {
    if (through_) return out_.DeleteHeader(name);
    rec_.DeleteHeader(name);
  }
  std::string_view GetHeader(std::string_view name) const override {
    return through_ ? out_.GetHeader(name) : rec_.GetHeader(name);
  }
  void WriteHeader(int status) override {
    if (through_) return out_.WriteHeader(status);
    rec_.WriteHeader(status);
  }
  void Write(std::string_view data) override {
    if (through_) return out_.Write(data);
    rec_.Write(data);
  }
  bool Flush() override {
    // What was kept has to go out first, or the flush would send nothing of it.
    PassThrough();
    return out_.Flush();
  }
  bool Stream(std::shared_ptr<Wakeup> wake, StreamMore more, std::function<void()> end) override {
    // The callbacks go to the wrapped writer and nothing of the stream is held here, since this
    // object ends with the handler call.
    PassThrough();
    return out_.Stream(std::move(wake), std::move(more), std::move(end));
  }

  // Sends a whole answer: gzipped when `gzip` allows it for this one.
  void Finish(bool gzip, std::size_t min_size) {
    // After a flush or a stream the answer is already on its way.
    if (through_) return;
    through_ = true;
    const bool kind = Compressible(rec_.GetHeader("Content-Type"));
    const int status = rec_.status();
    // Packing again would code the body twice, and a partial answer's range refers to the bytes as
    // they stand.
    const bool coded = !rec_.GetHeader("Content-Encoding").empty() || !rec_.GetHeader("Content-Range").empty();
    CopyHeaders();
    // Added even when this answer goes out plain, because a cache must know that another client
    // could get a different form. Adding, not setting, keeps a Vary from the handler.
    if (kind && !coded) out_.AddHeader("Vary", "Accept-Encoding");
    // Statuses 204 and 304 carry no body, so they get no coding.
    if (gzip && kind && !coded && status != 204 && status != 304 && rec_.body().size() >= min_size) {
      std::string packed = Gzip(rec_.body(), 5);
      // The gzip header and trailer can make short or dense data longer; then the plain body below
      // is sent.
      if (packed.size() < rec_.body().size()) {
        out_.SetHeader("Content-Encoding", "gzip");
        out_.WriteHeader(status);
        out_.Write(packed);
        return;
      }
    }
    out_.WriteHeader(status);
    out_.Write(rec_.body());
  }

 private:
  void CopyHeaders() {
    // Adding keeps repeated names, such as several Set-Cookie headers, as separate entries.
    for (const auto& [k, v] : rec_.headers()) out_.AddHeader(k, v);
  }
  void PassThrough() {
    if (through_) return;
    // Never reset, so the recorded headers and body are sent once at most and later calls go
    // directly to out_.
    through_ = true;
    CopyHeaders();
    out_.WriteHeader(rec_.status());
    if (!rec_.body().empty()) out_.Write(rec_.body());
  }

  ResponseWriter& out_;
  Recorder rec_;
  bool through_ = false;
};

}  // namespace

bool AcceptsGzip(const Request& r) {
  // -1 means not mentioned, which differs from an explicit q of 0.
  double gzip = -1, any = -1;
  for (const auto& [k, v] : r.headers) {
    if (!EqualFold(k, "Accept-Encoding")) continue;
    EachItem(v, [&](std::string_view item) {
      const auto semi = item.find(';');
      const std::string_view name = Trim(item.substr(0, semi));
      const double q = semi == std::string_view::npos ? 1 : QValue(item.substr(semi + 1));
      if (EqualFold(name, "gzip") || EqualFold(name, "x-gzip")) gzip = q;
      if (name == "*") any = q;
    });
  }
  // A named gzip outranks the wildcard in either order: "gzip;q=0, *" leaves gzip at 0 and any at
  // 1, and the answer is no.
  return gzip >= 0 ? gzip > 0 : any > 0;
}

std::string Gzip(std::string_view data, int level) {
  z_stream zs{};
  // 15 selects the largest window, and adding 16 makes zlib write a gzip header and trailer in
  // place of its own.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case, so a single deflate call with Z_FINISH can complete the member.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer from the bound down to the bytes written.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string EntityTag(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  // Uses 8 of the 32 digest bytes, two digits each with the high half first: 0xa7 becomes "a7".
  // With the quotes a tag has 18 characters.
  for (int i = 0; i < 8; ++i) {
    tag += kHex[sum[i] >> 4];
    tag += kHex[sum[i] & 15];
  }
  tag += '"';
  return tag;
}

bool TagMatches(std::string_view if_none_match, std::string_view tag) {
  bool hit = false;
  EachItem(if_none_match, [&](std::string_view item) {
    // Both sides lose a weak mark, so a weak form in the request matches a strong tag.
    if (item == "*" || Opaque(item) == Opaque(tag)) hit = true;
  });
  return hit;
}

bool Compressible(std::string_view content_type) {
  // Parameters are cut off first, so "application/json; charset=utf-8" is compared as
  // "application/json". Without a semicolon the whole value is taken.
  const std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  if (type.size() >= 5 && EqualFold(type.substr(0, 5), "text/")) return true;
  return EqualFold(type, "application/json") || EqualFold(type, "application/javascript") ||
         EqualFold(type, "image/svg+xml") || EqualFold(type, "application/problem+json");
}

Handler Compressing(Handler inner, std::size_t min_size) {
  return [inner = std::move(inner), min_size](const Request& r, ResponseWriter& w, const core::Context& ctx) {
    // One per request, so the returned handler keeps no state between calls.
    Buffered b(w);
    inner(r, b, ctx);
    b.Finish(AcceptsGzip(r), min_size);
  };
}

}  // namespace ostrel::httpserve
