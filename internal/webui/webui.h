#ifndef OSTREL_INTERNAL_WEBUI_WEBUI_H_
#define OSTREL_INTERNAL_WEBUI_WEBUI_H_

// The embedded web UI files as an HTTP handler: "/" (and every folder with
// one) serves its index.html, ".../index.html" redirects to its folder, a
// folder without one lists its entries, unknown paths answer 404. Byte
// ranges are honoured. Each file has a strong ETag (If-None-Match answers
// 304) and a gzip form for clients that take it; fingerprinted files under
// assets/ are cached as immutable, the rest revalidated on each use.

#include <string_view>
#include <vector>

#include "internal/httpserve/server.h"
#include "internal/webui/files.h"

namespace ostrel::webui {

// The handler over the files embedded in the program.
httpserve::Handler Handler();

// The same handler over other files (tests).
httpserve::Handler HandlerFor(std::vector<EmbeddedFile> files);

}  // namespace ostrel::webui

#endif  // OSTREL_INTERNAL_WEBUI_WEBUI_H_
