// Failure classification and the bounded note store.

#include "internal/core/inproc/notes.h"

#include <gtest/gtest.h>

#include "internal/proxycore/adapter/errors.h"

namespace ostrel::core::inproc {
namespace {

namespace adapter = proxycore::adapter;
using proxycore::stat::UUID;

// The error's third field is empty in each row, so only code and text can decide. The row "tls
// handshake with a: the server closed the connection" holds hints of two classes and wants
// conn.tls, so a TLS hint has to win over a closed one.
TEST(ConnReasonTest, Table) {
  struct Case {
    std::string code;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      // The classification word wins over the text.
      {std::string(adapter::kErrDNS), "lookup a.test: no such host", "conn.dns"},
      {std::string(adapter::kErrRefused), "dial tcp 127.0.0.1:1: connect: connection refused", "conn.refused"},
      // A DNS timeout is a timeout, not a DNS failure.
      {std::string(adapter::kErrTimeout), "lookup a.test: i/o timeout", "conn.timeout"},
      {std::string(adapter::kErrTLS), "tls handshake with a: certificate verify failed: self-signed certificate",
       "conn.tls"},
      {std::string(adapter::kErrUnreachable), "dial tcp 10.0.0.1:80: connect: network is unreachable",
       "conn.unreachable"},
      {std::string(adapter::kErrClosed), "read: EOF", "conn.closed"},
      // A context's deadline carries the same word.
      {"timeout", "context deadline exceeded", "conn.timeout"},
      // Without a word, the text decides, group by group.
      {"", "i/o timeout", "conn.timeout"},
      {"", "socks5: server misbehaving", "conn.dns"},
      {"", "No connection could be made because the target machine actively refused it", "conn.refused"},
      {"", "x509: certificate signed by unknown authority", "conn.tls"},
      {"", "tls handshake with a: the server closed the connection", "conn.tls"},
      {"", "write: broken pipe", "conn.closed"},
      {"", "dial: no route to host", "conn.unreachable"},
      {"", "socks5: general failure", "conn.failed"},
      {"", "", "conn.failed"},
      // "protocol" is no failure class of its own.
      {std::string(adapter::kErrProtocol), "vmess: bad response", "conn.failed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConnReason(failure::Error{c.code, c.text, {}}), c.want) << c.code << " / " << c.text;
  }
}

// Spreads n over the first two bytes, low byte first: 904 is 0x0388 and gives 0x88, 0x03. That
// keeps ids apart up to 65535, well past the 5000 used here. Byte 15 is set so that Id(0) is not
// all zeros.
UUID Id(int n) {
  UUID u;
  u.bytes[0] = static_cast<std::uint8_t>(n);
  u.bytes[1] = static_cast<std::uint8_t>(n >> 8);
  u.bytes[15] = 7;
  return u;
}

// Ids go in ascending, so with a limit of 4096 the first 5000 - 4096 = 904 of them, 0 to 903, must
// be gone and 904 becomes the oldest kept.
TEST(ConnNotesTest, KeepsTheNewest4096) {
  ConnNotes notes;
  for (int i = 0; i < 5000; ++i) notes.Update(Id(i), [](ConnNote& n) { n.reason = "conn.refused"; });
  for (int i = 0; i < 904; ++i) EXPECT_FALSE(notes.Get(Id(i)).has_value()) << i;
  // ASSERT, not EXPECT: the lines below dereference Get(Id(4999)) without a check of their own.
  for (int i = 904; i < 5000; ++i) ASSERT_TRUE(notes.Get(Id(i)).has_value()) << i;
  // Updating a kept id does not count as new.
  notes.Update(Id(4999), [](ConnNote& n) { n.node = "a"; });
  // Id 904 is next in line to be dropped; had the update of 4999 counted as a new entry, it would
  // have pushed 904 out.
  EXPECT_TRUE(notes.Get(Id(904)).has_value());
  EXPECT_EQ(notes.Get(Id(4999))->node, "a");
  EXPECT_EQ(notes.Get(Id(4999))->reason, "conn.refused");
}

TEST(ConnNotesTest, Apply) {
  ConnNotes notes;
  notes.Update(Id(1), [](ConnNote& n) {
    n.reason = "conn.refused";
    n.node = "node-a";
  });
  // A code that has no text of its own must still give a generic message, and without a node the
  // message carries no tag prefix.
  notes.Update(Id(2), [](ConnNote& n) { n.reason = "conn.nonsense"; });
  notes.Update(Id(3), [](ConnNote& n) { n.dest_ip = "192.0.2.7"; });

  Connection a;
  notes.Apply(a, Id(1));
  EXPECT_EQ(a.error_code, "conn.refused");
  EXPECT_EQ(a.error, "node-a: connection refused");

  Connection b;
  notes.Apply(b, Id(2));
  EXPECT_EQ(b.error, "connection failed");

  Connection c;
  notes.Apply(c, Id(3));
  EXPECT_EQ(c.dest_ip, "192.0.2.7");
  // A note that holds only an address must not mark the connection as failed.
  EXPECT_TRUE(c.error.empty());
  // An address the tracker already had stays.
  Connection d;
  d.dest_ip = "198.51.100.1";
  notes.Apply(d, Id(3));
  EXPECT_EQ(d.dest_ip, "198.51.100.1");

  Connection none;
  notes.Apply(none, Id(9));
  EXPECT_EQ(none, Connection{});
}

}  // namespace
}  // namespace ostrel::core::inproc
