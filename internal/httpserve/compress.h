#ifndef OSTREL_INTERNAL_HTTPSERVE_COMPRESS_H_
#define OSTREL_INTERNAL_HTTPSERVE_COMPRESS_H_

// Content coding and validators for answers: gzip when the client takes
// it, entity tags for conditional requests.
//
//   auto h = httpserve::Compressing(handler);  // gzips whole text answers
//   if (httpserve::TagMatches(r.Header("If-None-Match"), tag)) ... 304 ...

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/httpserve/server.h"

namespace ostrel::httpserve {

// Whether the request's Accept-Encoding takes gzip: named (or "*") with a
// q-value above 0.
bool AcceptsGzip(const Request& r);

// The gzip member of `data` at zlib level `level` (1..9).
std::string Gzip(std::string_view data, int level = 6);

// A strong entity tag of the bytes, quoted: "\"<16 hex digits>\"".
std::string EntityTag(std::string_view data);

// Whether an If-None-Match value names `tag` ("*", a list, weak forms
// compared weakly).
bool TagMatches(std::string_view if_none_match, std::string_view tag);

// Whether answers of this Content-Type shrink under gzip (text, JSON,
// JavaScript, SVG).
bool Compressible(std::string_view content_type);

// Wraps a handler: a whole answer (one that never flushes or streams) of a
// compressible type and at least `min_size` bytes goes out gzipped when the
// client takes it, with "Vary: Accept-Encoding". Answers that already carry
// a Content-Encoding or a Content-Range, and streamed ones, pass unchanged.
Handler Compressing(Handler inner, std::size_t min_size = 1024);

}  // namespace ostrel::httpserve

#endif  // OSTREL_INTERNAL_HTTPSERVE_COMPRESS_H_
