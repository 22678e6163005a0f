/*
 * Tests the header parsing with tables and the wrapping handler end to end, with a Recorder in
 * place of a connection. Packed output is unpacked with zlib's own inflate and compared with the
 * input, so the checks rest on content and not on exact compressed bytes. The handler tests cover
 * whole, flushed and streamed answers, with size limits low enough that size is the deciding
 * factor only where a row says so.
 */
#include "internal/httpserve/compress.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

namespace ostrel::httpserve {
namespace {

std::string Gunzip(std::string_view packed) {
  z_stream zs{};
  // 15 + 16 accepts the gzip format only, so data in a plain zlib wrapper would fail here.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  // The output is limited to 1 MiB; a longer text would not reach the end of the stream and would
  // fail the check below.
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  zs.avail_in = static_cast<uInt>(packed.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

Request With(std::string accept) {
  Request r;
  r.method = "GET";
  r.path = "/";
  // The lower-case name makes each use check that header names match without regard to case. An
  // empty value adds no header at all.
  if (!accept.empty()) r.headers.emplace_back("accept-encoding", std::move(accept));
  return r;
}

TEST(AcceptsGzip, Table) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"br, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip ; q=0.000", false},
      {"*", true},
      {"*;q=0, gzip", true},
      {"gzip;q=0, *", false},
      {"identity", false},
      {"x-gzip", true},
      {"gzip;q=bad", false},
      {"deflate,,  ,gzip", true},
  };
  // The two rows that mix "*" with gzip show that the named coding wins whether it comes first or
  // last, and "gzip;q=bad" shows that an unreadable weight refuses.
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(With(c.header)), c.want) << c.header;
}

TEST(TagMatches, Table) {
  const std::string tag = "\"abc\"";
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},         {"\"abc\"", true},          {"W/\"abc\"", true}, {"\"x\", \"abc\"", true},
      {"*", true},         {"\"abcd\"", false},        {"abc", false},      {" \"x\" ,W/\"abc\" ", true},
  };
  // The unquoted abc and the longer "abcd" must both miss: the quotes are part of the tag and a
  // common prefix is not enough.
  for (const auto& c : cases) EXPECT_EQ(TagMatches(c.header, tag), c.want) << c.header;
}

TEST(EntityTag, FollowsTheBytes) {
  EXPECT_EQ(EntityTag("a"), EntityTag("a"));
  EXPECT_NE(EntityTag("a"), EntityTag("b"));
  // 16 hex digits and two quotes, for empty input as well.
  EXPECT_EQ(EntityTag("").size(), 18u);
  EXPECT_EQ(EntityTag("").front(), '"');
}

TEST(Gzip, RoundTrips) {
  const std::string text(50000, 'x');
  const std::string packed = Gzip(text);
  EXPECT_LT(packed.size(), 1000u);
  EXPECT_EQ(Gunzip(packed), text);
  // Empty input still gives a complete gzip member, not an empty string.
  EXPECT_EQ(Gunzip(Gzip("")), "");
}

// Runs `h` on a request taking gzip (or not) into a recorder.
Recorder Serve(const Handler& h, bool gzip) {
  Recorder w;
  // An empty string leaves Accept-Encoding out of the request, which stands for a client that
  // takes no gzip.
  h(With(gzip ? "gzip, br" : ""), w, core::Context());
  return w;
}

TEST(Compressing, WholeAnswers) {
  // 4012 bytes, well over the limit of 100 set below, and repetitive enough to shrink.
  const std::string big = "{\"items\":[" + std::string(4000, '1') + "]}";
  struct Case {
    const char* name;
    // The encoding column is what the handler itself sets; want tells whether the wrapper is
    // expected to pack the body.
    std::string type, body, encoding;
    int status;
    bool gzip, want;
  } cases[] = {
      {"big JSON", "application/json", big, "", 200, true, true},
      {"the client takes no gzip", "application/json", big, "", 200, false, false},
      {"under the size", "application/json", "{}", "", 200, true, false},
      {"an error answer", "application/json; charset=utf-8", big, "", 404, true, true},
      {"not text", "image/png", big, "", 200, true, false},
      {"already coded", "text/javascript", big, "gzip", 200, true, false},
  };
  for (const auto& c : cases) {
    Handler h = Compressing([&](const Request&, ResponseWriter& w, const core::Context&) {
      w.SetHeader("Content-Type", c.type);
      if (!c.encoding.empty()) w.SetHeader("Content-Encoding", c.encoding);
      w.SetHeader("X-Kept", "yes");
      w.WriteHeader(c.status);
      // Writing in two pieces checks that they are joined before packing. For "{}" the cut is 2
      // and the second write is empty.
      const std::size_t cut = std::min<std::size_t>(10, c.body.size());
      w.Write(c.body.substr(0, cut));
      w.Write(c.body.substr(cut));
    }, 100);
    Recorder w = Serve(h, c.gzip);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.GetHeader("X-Kept"), "yes") << c.name;
    if (c.want) {
      EXPECT_EQ(w.GetHeader("Content-Encoding"), "gzip") << c.name;
      EXPECT_EQ(Gunzip(w.body()), c.body) << c.name;
    } else {
      // An encoding set by the handler must come through as it was, along with its body.
      EXPECT_EQ(w.GetHeader("Content-Encoding"), c.encoding) << c.name;
      EXPECT_EQ(w.body(), c.body) << c.name;
    }
    // Vary is missing only for the image and the already coded answer. The client without gzip and
    // the answer under the size still get it, since the choice depended on the request or could
    // have.
    EXPECT_EQ(w.GetHeader("Vary").empty(), c.type == "image/png" || !c.encoding.empty()) << c.name;
  }
}

TEST(Compressing, FlushedAnswersPassUnchanged) {
  Handler h = Compressing([](const Request&, ResponseWriter& w, const core::Context&) {
    w.SetHeader("Content-Type", "application/json");
    // Far over the limit of 10 and of a compressible type, so the flush is the only thing that
    // prevents packing.
    w.Write(std::string(5000, 'a'));
    EXPECT_TRUE(w.Flush());
    w.Write(std::string(5000, 'b'));
    w.SetHeader("X-Late", "1");
  }, 10);
  Recorder w = Serve(h, true);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.body(), std::string(5000, 'a') + std::string(5000, 'b'));
  // The handler's one flush is passed on once, and finishing adds none.
  EXPECT_EQ(w.flushes(), 1);
}

TEST(Compressing, StreamsPassUnchanged) {
  Handler h = Compressing([](const Request&, ResponseWriter& w, const core::Context&) {
    w.SetHeader("Content-Type", "text/plain");
    // Held back at first, so it must be sent before the stream's own output for the body to read
    // "head more".
    w.Write("head ");
    EXPECT_TRUE(w.Stream(std::make_shared<Wakeup>(), [](std::string& out) {
      out += "more";
      // False ends the stream after this one piece.
      return false;
    }, [] {}));
  }, 1);
  Recorder w = Serve(h, true);
  EXPECT_EQ(w.GetHeader("Content-Encoding"), "");
  EXPECT_EQ(w.body(), "head more");
}

}  // namespace
}  // namespace ostrel::httpserve
