#include "internal/proxycore/transport/http1.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "internal/netaddr/addr.h"
#include "internal/proxycore/adapter/errors.h"
#include "internal/proxycore/wire/wire.h"

namespace ostrel::proxycore::transport {

namespace {
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}
}  // namespace

Awaitable<failure::Result<ResponseHead>> ReadResponseHead(adapter::Stream& s, const std::string& what) {
  constexpr std::size_t kMax = 16 * 1024;
  std::vector<std::uint8_t> buf(kMax);
  std::size_t have = 0;
  std::size_t end = std::string_view::npos;
  while (end == std::string_view::npos) {
    if (have == kMax) co_return std::unexpected(adapter::CodedError(adapter::kErrProtocol, what + ": response head too long"));
    auto r = co_await s.ReadSome(asio::buffer(buf.data() + have, kMax - have));
    if (r.ec) {
      if (r.ec == asio::error::eof) {
        co_return std::unexpected(adapter::CodedError(adapter::kErrClosed, what + ": the server closed the connection"));
      }
      co_return std::unexpected(wire::ToFailure(what, r.ec));
    }
    std::size_t from = have >= 3 ? have - 3 : 0;
    have += r.n;
    std::string_view text(reinterpret_cast<const char*>(buf.data()), have);
    end = text.find("\r\n\r\n", from);
  }
  std::string_view text(reinterpret_cast<const char*>(buf.data()), end);
  ResponseHead head;
  std::size_t line_end = text.find("\r\n");
  std::string_view status_line = text.substr(0, line_end);
  // "HTTP/1.1 101 Switching Protocols"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12) {
    co_return std::unexpected(adapter::CodedError(adapter::kErrProtocol, what + ": not an HTTP response"));
  }
  head.status = std::atoi(std::string(status_line.substr(9, 3)).c_str());
  head.reason = std::string(Trim(status_line.size() > 13 ? status_line.substr(13) : std::string_view()));
  std::string_view rest = line_end == std::string_view::npos ? std::string_view() : text.substr(line_end + 2);
  while (!rest.empty()) {
    std::size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    head.headers[Lower(Trim(line.substr(0, colon)))] = std::string(Trim(line.substr(colon + 1)));
  }
  head.rest.assign(buf.begin() + static_cast<std::ptrdiff_t>(end + 4), buf.begin() + static_cast<std::ptrdiff_t>(have));
  co_return head;
}

std::string HostHeader(const std::string& host, std::uint16_t port, bool tls) {
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  if ((tls && port == 443) || (!tls && port == 80)) return h;
  return h + ":" + std::to_string(port);
}

const std::string* FindHeader(const std::map<std::string, std::string>& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return &v;
    }
  }
  return nullptr;
}

}  // namespace ostrel::proxycore::transport
