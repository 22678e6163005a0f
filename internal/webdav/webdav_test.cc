/*
 * Checks the WebDAV client at three depths. The listing and date parsers run on literal text, and
 * the client's rules on statuses, redirects and credentials run against a loopback server that
 * gives one fixed answer and records the request heads. Whole exchanges then run over https
 * against rclone, where files are also placed on disk behind the client's back to set up a case.
 * The loopback tests read the recorded heads after the client call has returned. The rclone tests
 * are skipped where that program is missing.
 */
#include "internal/webdav/webdav.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>

#include "internal/proxycore/prototest/prototest.h"

namespace ostrel::webdav {
namespace {

namespace asio = boost::asio;
namespace pt = proxycore::prototest;
using std::chrono::sys_seconds;

// The responses go in as raw XML, so a caller can also pass broken or unusual fragments; nothing
// is escaped here.
std::string Listing(const std::string& responses) {
  return R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)" + responses + "</D:multistatus>";
}

// The status belongs to the propstat, so it judges the properties and not the file: with a 404
// there the entry still exists but its properties do not count. The href must already be
// percent-encoded, as a server would send it.
std::string Entry(const std::string& href, const std::string& prop, const std::string& status = "HTTP/1.1 200 OK") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + prop + "</D:prop><D:status>" + status +
         "</D:status></D:propstat></D:response>";
}

// Builds the expected instant by calendar arithmetic in UTC, without the parser under test, so a
// mistake in the parser cannot hide in both sides of a comparison.
sys_seconds At(int y, unsigned m, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(mi) + seconds(s);
}

TEST(Multistatus, ReadsListings) {
  const sys_seconds when = At(1994, 11, 6, 8, 49, 37);
  struct Case {
    std::string name;
    std::string body;
    std::vector<File> want;
  };
  // Expected files with {} as their time mean the epoch, which stands for "no readable date". The
  // entry "/dav/sub2/" carries no resourcetype at all: its trailing slash alone must be enough to
  // leave it out as a folder.
  const std::vector<Case> cases = {
      {"folder itself and sub-folders left out",
       Listing(Entry("/dav/", "<D:resourcetype><D:collection/></D:resourcetype>") +
               Entry("/dav/sub", "<D:resourcetype><D:collection/></D:resourcetype>") + Entry("/dav/sub2/", "") +
               Entry("/dav/b.json", "<D:getcontentlength>5</D:getcontentlength>")),
       {{"b.json", 5, {}}}},
      {"absolute and path hrefs name the same files, sorted",
       Listing(Entry("https://h.example/dav/z", "") + Entry("/dav/a", "")),
       {{"a", 0, {}}, {"z", 0, {}}}},
      {"percent-encoded space", Listing(Entry("/dav/my%20file.enc", "")), {{"my file.enc", 0, {}}}},
      {"only a 404 propstat: listed with size 0 and no time",
       Listing(Entry("/dav/x", "<D:getcontentlength>9</D:getcontentlength>", "HTTP/1.1 404 Not Found")),
       {{"x", 0, {}}}},
      {"IMF date read, bad date ignored, empty length is 0",
       Listing(Entry("/dav/a", "<D:getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</D:getlastmodified>") +
               Entry("/dav/b", "<D:getlastmodified>yesterday</D:getlastmodified><D:getcontentlength/>")),
       {{"a", 0, when}, {"b", 0, {}}}},
      {"any prefix or namespace, any root",
       R"(<r xmlns:x="urn:other"><x:response><x:href>/f</x:href><x:propstat><x:prop><x:getcontentlength>3</x:getcontentlength></x:prop><x:status>HTTP/1.1 200 OK</x:status></x:propstat></x:response></r>)",
       {{"f", 3, {}}}},
      {"empty folder", Listing(""), {}},
  };
  for (const auto& c : cases) {
    auto got = ParseMultistatus(c.body);
    // Has to be an ASSERT: the next line dereferences the result, which is undefined when it holds
    // an error.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Multistatus, RefusesUnreadableAnswers) {
  // A length with a trailing letter must fail the whole listing rather than be read as 12, and
  // elements left open must not yield a partial list. The plain literals are wrapped in
  // std::string because a braced list in a range-for needs one element type.
  for (const std::string body : {Listing(Entry("/dav/a", "<D:getcontentlength>12k</D:getcontentlength>")),
                                 std::string("<D:multistatus xmlns:D=\"DAV:\"><D:response>"), std::string("")}) {
    auto got = ParseMultistatus(body);
    ASSERT_FALSE(got.has_value()) << body;
    EXPECT_EQ(got.error().message, "unreadable answer");
  }
}

// The RFC 850 form has a two-digit year, so "94" must come out as 1994. A bare date with neither
// weekday nor time is refused instead of being taken as midnight.
TEST(HTTPDate, ReadsTheThreeForms) {
  const sys_seconds when = At(1994, 11, 6, 8, 49, 37);
  EXPECT_EQ(ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"), when);
  EXPECT_EQ(ParseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT"), when);
  EXPECT_EQ(ParseHTTPDate("Sun Nov  6 08:49:37 1994"), when);
  EXPECT_EQ(ParseHTTPDate("06 Nov 1994"), std::nullopt);
}

// The usual spelling is read without strptime; what it passes over goes
// to the general reader, so both agree on every case.
TEST(HTTPDate, TheUsualSpellingAndItsNeighbours) {
  // The table fixes how lenient the reader is. A day past the month's end rolls over (31 April
  // becomes 1 May) and second 60 becomes the next minute, but hour 24 is refused. Letter case, a
  // one-digit day and surrounding white space do not matter, while a zone other than GMT, or
  // anything after it, does.
  const sys_seconds when = At(1994, 11, 6, 8, 49, 37);
  const struct {
    std::string_view text;
    std::optional<sys_seconds> want;
  } cases[] = {
      {"Tue, 29 Feb 2000 23:59:59 GMT", At(2000, 2, 29, 23, 59, 59)},
      {"Thu, 01 Jan 1970 00:00:00 GMT", At(1970, 1, 1, 0, 0, 0)},
      {"  Mon, 07 Dec 2026 22:39:00 GMT\r\n", At(2026, 12, 7, 22, 39, 0)},
      {"Fri, 31 Apr 2026 00:00:00 GMT", At(2026, 5, 1, 0, 0, 0)},
      {"sun, 06 nov 1994 08:49:37 GMT", when},
      {"Sun, 6 Nov 1994 08:49:37 GMT", when},
      {"Sun, 06 Nov 1994 08:49:60 GMT", At(1994, 11, 6, 8, 50, 0)},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT+1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseHTTPDate(c.text), c.want) << c.text;
}

TEST(Client, FileAddresses) {
  // The two bases differ in user information and in the trailing slash, yet must give identical
  // addresses: the credentials are dropped and exactly one slash stands between folder and file.
  for (const std::string base : {"https://u:p@dav.example/remote.php/dav/files/me", "https://dav.example/remote.php/dav/files/me/"}) {
    Client c{.base = *netaddr::ParseURL(base)};
    EXPECT_EQ(c.FileURL("a b.json").String(), "https://dav.example/remote.php/dav/files/me/a%20b.json") << base;
    EXPECT_EQ(c.FileURL("").String(), "https://dav.example/remote.php/dav/files/me/") << base;
  }
}

// A non-zero status is printed with its standard reason phrase; with status 0 the text comes from
// the cause's message.
TEST(Client, ErrorTexts) {
  EXPECT_EQ((Error{"MKCOL", 409, {}}).Text(), "WebDAV MKCOL: 409 Conflict");
  EXPECT_EQ((Error{"GET", 0, failure::Error{"", "file too large", {}}}).Text(), "WebDAV GET: file too large");
}

// A loopback HTTP server answering every request with one status; it
// keeps the request heads it saw.
class StatusServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already listening before the thread
  // starts, so a client may connect as soon as the constructor returns. The thread is started in
  // the body, not the initializer list, because it uses mu_ and heads_, which are declared after
  // thread_.
  explicit StatusServer(int status, std::string extra = "")
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this, status, extra] {
      for (;;) {
        asio::ip::tcp::socket s(io_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        // The flag is looked at after accept returns, since the destructor wakes this blocking
        // call with a connection of its own.
        if (ec || stop_) return;
        std::string head;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        {
          // The head is stored before the answer is written, so a test that has received its
          // answer is sure to find the request in Heads(). The cut at the blank line drops body
          // bytes that arrived in the same read.
          std::lock_guard lock(mu_);
          heads_.push_back(head.substr(0, head.find("\r\n\r\n")));
        }
        // Text in `extra` lands between the status line and the other headers, so each line in it
        // must end with its own "\r\n".
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\n" + extra +
                                   "Content-Length: 0\r\nConnection: close\r\n\r\n";
        asio::write(s, asio::buffer(answer), ec);
        s.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      }
    });
  }
  // stop_ must be set before the connection is made. Otherwise the thread could take `poke` for a
  // client and wait for a request on it, while join() waits for the thread and `poke` stays open
  // until after the join.
  ~StatusServer() {
    stop_ = true;
    boost::system::error_code ec;
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/dav"; }
  // Returns a copy made under the lock, as the server thread may still be adding heads.
  std::vector<std::string> Heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Declared first because the acceptor is built from it, and so also destroyed after it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> heads_;
};

TEST(Client, JudgesEachMethodsStatuses) {
  struct Case {
    int status;
    std::string op;
    bool ok;
  };
  // The cases sit where the methods differ: 405 passes only as an existing folder for MKCOL, 404
  // as an already deleted file for DELETE. GET refuses 206 and PROPFIND refuses 200 although both
  // are 2xx.
  const std::vector<Case> cases = {
      {405, "MKCOL", true}, {409, "MKCOL", false}, {404, "DELETE", true}, {204, "PUT", true},
      {206, "GET", false},  {200, "PROPFIND", false}, {507, "PUT", false}, {401, "MKCOL", false},
  };
  for (const auto& c : cases) {
    StatusServer server(c.status);
    Client client{.base = *netaddr::ParseURL(server.URL()), .username = "me", .password = "pw"};
    const core::Context ctx;
    // The operations return different result types, so the error is lifted out into one optional;
    // empty means the call succeeded.
    std::optional<Error> err;
    if (c.op == "MKCOL") {
      if (auto r = client.Mkdir(ctx); !r) err = r.error();
    } else if (c.op == "DELETE") {
      if (auto r = client.Delete(ctx, "f"); !r) err = r.error();
    } else if (c.op == "PUT") {
      if (auto r = client.Put(ctx, "f", "data"); !r) err = r.error();
    } else if (c.op == "GET") {
      if (auto r = client.Get(ctx, "f"); !r) err = r.error();
    } else {
      if (auto r = client.List(ctx); !r) err = r.error();
    }
    EXPECT_EQ(!err.has_value(), c.ok) << c.op << " " << c.status << (err ? " " + err->Text() : "");
    if (err) {
      EXPECT_EQ(err->op, c.op);
      EXPECT_EQ(err->status, c.status);
    }
    auto heads = server.Heads();
    // One request in all, even for the 401 case: the client neither probes without credentials
    // first nor tries again.
    ASSERT_EQ(heads.size(), 1u) << c.op;
    EXPECT_TRUE(heads[0].starts_with(c.op + " /dav/")) << heads[0];
    // Basic authentication is sent at once, with the user's name and password.
    EXPECT_NE(heads[0].find("Authorization: Basic bWU6cHc="), std::string::npos) << heads[0];
  }
}

TEST(Client, NeverFollowsARedirect) {
  // The Location is relative and so points back at this same server; a followed redirect would
  // show up as a second recorded head.
  StatusServer server(301, "Location: /elsewhere\r\n");
  Client client{.base = *netaddr::ParseURL(server.URL())};
  auto r = client.Put(core::Context(), "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 301);
  EXPECT_EQ(server.Heads().size(), 1u);
}

TEST(Client, UserInformationInTheAddressIsNotSent) {
  StatusServer server(201);
  std::string url = server.URL();
  url.insert(std::string("http://").size(), "spy:secret@");
  Client client{.base = *netaddr::ParseURL(url)};
  ASSERT_TRUE(client.Mkdir(core::Context()).has_value());
  const std::string head = server.Heads().at(0);
  EXPECT_EQ(head.find("spy"), std::string::npos) << head;
  EXPECT_EQ(head.find("Authorization"), std::string::npos) << head;
}

TEST(Client, ARefusedConnectionCarriesTheTransportsCause) {
  const std::uint16_t port = pt::FreeTcpPort();
  Client client{.base = *netaddr::ParseURL("http://127.0.0.1:" + std::to_string(port) + "/dav")};
  auto r = client.List(core::Context());
  ASSERT_FALSE(r.has_value());
  // Status 0 tells a caller that no answer was refused and that the reason is in `err`. Only its
  // presence is checked, not its wording.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_EQ(r.error().op, "PROPFIND");
  EXPECT_FALSE(r.error().err.message.empty());
}

// rclone's WebDAV server over https with a test certificate.
class RcloneServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on server_
    // being set.
    if (!pt::HasProgram("rclone")) GTEST_SKIP() << "rclone is not installed";
    cert_ = pt::MakeCert(dir_);
    // The served folder is a subfolder of its own, so the configuration and log written beside it
    // never turn up in a listing.
    root_ = dir_.path() / "root";
    std::filesystem::create_directories(root_);
    port_ = pt::FreeTcpPort();
    server_ = std::make_unique<pt::Child>(
        std::vector<std::string>{"rclone", "--config", (dir_.path() / "rclone.conf").string(), "serve", "webdav",
                                 "--addr", "127.0.0.1:" + std::to_string(port_), "--user", "me", "--pass", "right",
                                 "--cert", cert_.cert_path, "--key", cert_.key_path, root_.string()},
        (dir_.path() / "rclone.log").string());
    ASSERT_TRUE(server_->WaitTcp(port_, 30000)) << server_->Log();
  }

  // The test certificate is given to the client explicitly, since an empty tls would fall back to
  // the system's CAs. The base folder "/backups" does not exist at first: a test creates it
  // through Mkdir or directly on disk.
  Client Make(std::string password) const {
    proxycore::tls::ClientOptions tls;
    tls.enabled = true;
    tls.certificate_path = cert_.cert_path;
    Client c{.base = *netaddr::ParseURL("https://127.0.0.1:" + std::to_string(port_) + "/backups"),
             .username = "me",
             .password = std::move(password)};
    c.http.tls = core::TLSFor(tls);
    return c;
  }

  pt::TempDir dir_;
  pt::Cert cert_;
  std::filesystem::path root_;
  std::uint16_t port_ = 0;
  // Declared last so that it is destroyed first, while the directory holding its log and served
  // files is still there.
  std::unique_ptr<pt::Child> server_;
};

TEST_F(RcloneServer, MakesPutsListsGetsAndDeletes) {
  const Client c = Make("right");
  const core::Context ctx;
  ASSERT_TRUE(c.Mkdir(ctx).has_value());
  ASSERT_TRUE(c.Mkdir(ctx).has_value()) << "a second MKCOL finds the folder there";
  // 3 MiB is well under kFileLimit but over kDrainLimit, so a body cut at the smaller limit would
  // be noticed when it is read back.
  std::string big(3 << 20, 'x');
  ASSERT_TRUE(c.Put(ctx, "b file.enc", big).has_value());
  ASSERT_TRUE(c.Put(ctx, "a.json", "{}").has_value());
  // Made on disk, not through the client, to give the listing a folder that it has to leave out.
  std::filesystem::create_directories(root_ / "backups" / "sub");

  auto files = c.List(ctx);
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].name, "a.json");
  EXPECT_EQ((*files)[0].size, 2);
  EXPECT_EQ((*files)[1].name, "b file.enc");
  EXPECT_EQ((*files)[1].size, static_cast<std::int64_t>(big.size()));
  EXPECT_GT((*files)[1].modified.time_since_epoch().count(), 0);

  auto got = c.Get(ctx, "b file.enc");
  ASSERT_TRUE(got.has_value()) << got.error().Text();
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(c.Delete(ctx, "b file.enc").has_value());
  ASSERT_TRUE(c.Delete(ctx, "b file.enc").has_value()) << "already gone is success";
  // The same 404 that counts as success for DELETE is a failure for GET, which has no content to
  // return.
  auto missing = c.Get(ctx, "b file.enc");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().status, 404);
}

TEST_F(RcloneServer, AWrongPasswordIsRefused) {
  auto r = Make("wrong").Mkdir(core::Context());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().Text(), "WebDAV MKCOL: 401 Unauthorized");
}

TEST_F(RcloneServer, AFileOverTheLimitIsRefused) {
  std::filesystem::create_directories(root_ / "backups");
  {
    std::ofstream f(root_ / "backups" / "huge");
    f << std::string(kFileLimit + 1, 'y');
  }
  {
    std::ofstream f(root_ / "backups" / "exact");
    f << std::string(kFileLimit, 'y');
  }
  const Client c = Make("right");
  auto huge = c.Get(core::Context(), "huge");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().Text(), "WebDAV GET: file too large");
  auto exact = c.Get(core::Context(), "exact");
  ASSERT_TRUE(exact.has_value()) << exact.error().Text();
  EXPECT_EQ(exact->size(), kFileLimit);
}

TEST_F(RcloneServer, ListsTenThousandEntries) {
  const auto folder = root_ / "backups";
  std::filesystem::create_directories(folder);
  // The temporary stream creates an empty file and closes it at once. The whole answer has to fit
  // in kListLimit, which leaves about 838 bytes of XML per entry.
  for (int i = 0; i < 10000; ++i) std::ofstream(folder / ("f" + std::to_string(i)));
  auto files = Make("right").List(core::Context());
  ASSERT_TRUE(files.has_value()) << files.error().Text();
  ASSERT_EQ(files->size(), 10000u);
  // Names are compared as text, not as numbers: f0, f1, f10, f100 and so on, so f0 comes first
  // either way but f10 comes before f2.
  EXPECT_EQ(files->front().name, "f0");
  EXPECT_TRUE(std::is_sorted(files->begin(), files->end(),
                             [](const File& a, const File& b) { return a.name < b.name; }));
}

}  // namespace
}  // namespace ostrel::webdav
