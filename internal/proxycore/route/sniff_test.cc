#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/proxycore/route/sniff.h"

namespace ostrel::proxycore::route {
namespace {

// The first flight of a real TLS client: SSL_connect into a memory BIO.
std::string CaptureClientHello(const char* server_name, bool tls12_only = false) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (tls12_only) SSL_CTX_set_max_proto_version(ctx.get(), TLS1_2_VERSION);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), in, out);  // the SSL owns both now
  if (server_name != nullptr) SSL_set_tlsext_host_name(ssl.get(), server_name);
  SSL_set_connect_state(ssl.get());
  EXPECT_EQ(SSL_connect(ssl.get()), -1);
  EXPECT_EQ(SSL_get_error(ssl.get(), -1), SSL_ERROR_WANT_READ);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// The same handshake message cut into records of at most `size` bytes.
std::string Refragment(const std::string& records, std::size_t size) {
  std::string hello = records.substr(5);  // one record from OpenSSL
  std::string out;
  for (std::size_t i = 0; i < hello.size(); i += size) {
    std::string part = hello.substr(i, size);
    out += records.substr(0, 3);
    out.push_back(static_cast<char>(part.size() >> 8));
    out.push_back(static_cast<char>(part.size() & 0xff));
    out += part;
  }
  return out;
}

// Sniffs from a heap block of exactly the given size, so that a read past the
// end shows up under AddressSanitizer.
std::optional<std::string> SniffTLSExact(const std::string& bytes, std::size_t n) {
  std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
  std::copy(bytes.data(), bytes.data() + n, copy.get());
  return SniffTLSServerName(std::string_view(copy.get(), n));
}

TEST(SniffTLSTest, RealClientHellos) {
  struct Case {
    const char* name;
    bool tls12;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"www.example.com", false, "www.example.com"},
      {"Mixed.Case.TEST", false, "mixed.case.test"},
      {"legacy.example.org", true, "legacy.example.org"},
      {nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string hello = CaptureClientHello(c.name, c.tls12);
    ASSERT_GT(hello.size(), 50u);
    EXPECT_EQ(SniffTLSServerName(hello), c.want) << (c.name ? c.name : "(none)");
    // Extra bytes after the hello do not matter.
    EXPECT_EQ(SniffTLSServerName(hello + std::string("\x17\x03\x03\x00\x01x", 6)), c.want);
    // Nor does splitting the handshake over several records.
    EXPECT_EQ(SniffTLSServerName(Refragment(hello, 100)), c.want);
    EXPECT_EQ(SniffTLSServerName(Refragment(hello, 1)), c.want);
  }
}

TEST(SniffTLSTest, IncompleteDataIsNoAnswer) {
  std::string hello = CaptureClientHello("cut.example.net");
  for (std::size_t n = 0; n < hello.size(); ++n) {
    ASSERT_EQ(SniffTLSExact(hello, n), std::nullopt) << n;
  }
  EXPECT_EQ(SniffTLSExact(hello, hello.size()), "cut.example.net");
  std::string split = Refragment(hello, 64);
  for (std::size_t n = 0; n < split.size(); ++n) {
    ASSERT_EQ(SniffTLSExact(split, n), std::nullopt) << n;
  }
}

TEST(SniffTLSTest, DamagedBytesNeverReadPastTheEnd) {
  std::string hello = CaptureClientHello("damage.example.net");
  // Every byte set to values that break lengths; the answer may be anything
  // but nothing is read outside the block.
  for (std::size_t i = 0; i < hello.size(); ++i) {
    for (unsigned char v : {0x00, 0x01, 0x7f, 0xff}) {
      std::string bad = hello;
      bad[i] = static_cast<char>(v);
      (void)SniffTLSExact(bad, bad.size());
    }
  }
  EXPECT_EQ(SniffTLSServerName("GET / HTTP/1.1\r\n"), std::nullopt);
  EXPECT_EQ(SniffTLSServerName(std::string("\x16\x03\x01\x00\x00", 5)), std::nullopt);
  std::string not_hello = hello;
  not_hello[5] = 2;  // a ServerHello
  EXPECT_EQ(SniffTLSServerName(not_hello), std::nullopt);
}

TEST(SniffHTTPTest, Table) {
  struct Case {
    std::string bytes;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: www.example.com\r\nAccept: */*\r\n\r\n", "www.example.com"},
      {"POST /api HTTP/1.0\r\nUser-Agent: x\r\nhOsT:   Api.Example.COM:8080  \r\n\r\nbody", "api.example.com"},
      {"GET /x HTTP/1.1\nHost: lf.example.com\n\n", "lf.example.com"},
      {"OPTIONS * HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n", "2001:db8::1"},
      {"GET http://abs.example/ HTTP/1.1\r\nHost: abs.example\r\n\r\n", "abs.example"},
      // The Host line is complete although the header block is not.
      {"GET / HTTP/1.1\r\nHost: early.example\r\nCookie: a", "early.example"},
      {"GET / HTTP/1.1\r\nHost: partial.exa", std::nullopt},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n", std::nullopt},
      {"GET / HTTP/1.1", std::nullopt},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.example\r\n", std::nullopt},
      {"GET / HTTP/2.0\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"get / HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET HTTP/1.1\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nbroken header\r\nHost: a.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: \r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", std::nullopt},
      {std::string("\x16\x03\x01\x02\x00", 5), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SniffHTTPHost(c.bytes), c.want) << c.bytes;
    // Every cut of the request gives no answer or the same one.
    for (std::size_t n = 0; n < c.bytes.size(); ++n) {
      std::unique_ptr<char[]> copy(new char[n + 1]);
      std::copy(c.bytes.data(), c.bytes.data() + n, copy.get());
      auto got = SniffHTTPHost(std::string_view(copy.get(), n));
      if (got) {
        EXPECT_EQ(got, c.want) << c.bytes << " cut at " << n;
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::proxycore::route
