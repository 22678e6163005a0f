// ReadRequests on any bytes: reading never throws or passes its limits,
// and each request's path and query are what its target says; its
// Accept-Encoding and If-None-Match headers read without a fault.

#include <string>

#include "internal/fuzz/fuzz.h"
#include "internal/httpserve/compress.h"
#include "internal/httpserve/server.h"

using namespace ostrel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::Text(data, size);
  constexpr std::size_t kHeaderLimit = 4096, kBodyLimit = 1024;
  int requests = 0;
  const int end = httpserve::ReadRequests(bytes, kHeaderLimit, kBodyLimit, [&](const httpserve::Request& r) {
    ++requests;
    fuzz::Check(!r.method.empty(), "a request has a method", r.target);
    fuzz::Check(r.body.size() <= kBodyLimit, "a body stays within its limit", r.target);
    const std::string tail = r.query.empty() ? r.path : r.path + "?" + r.query;
    fuzz::Check(r.target.ends_with(tail) || (r.path == "/" && r.target.find("://") != std::string::npos),
                "path and query are the end of the target", r.target + "\n" + tail);
    fuzz::Check(r.target.starts_with('/') ? r.path.starts_with('/') : true, "an origin-form path keeps its slash",
                r.target);
    std::size_t header_bytes = 0;
    for (const auto& [k, v] : r.headers) header_bytes += k.size() + v.size();
    fuzz::Check(header_bytes <= kHeaderLimit, "headers stay within the header limit", r.target);
    // The content-coding and validator headers read without throwing.
    (void)httpserve::AcceptsGzip(r);
    (void)httpserve::TagMatches(r.Header("If-None-Match"), "\"0123\"");
  });
  fuzz::Check(end == 0 || end == 400 || end == 413 || end == 431, "reading ends in a known way", std::to_string(end));
  fuzz::Check(requests <= static_cast<int>(size), "no request without bytes");
  return 0;
}
