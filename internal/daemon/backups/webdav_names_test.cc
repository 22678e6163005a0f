/*
 * Runs the address, device-name and file-name rules as plain function calls, without a service or
 * a WebDAV server. Addresses and device names go through tables of inputs and expected results,
 * and the input is printed on failure so that the broken row can be found. Refusal texts are
 * compared word for word, so rewording one in CheckWebDAVURL means changing its row here. The
 * file-name test feeds what WebDAVName writes to ParseBackupName and OwnFile, which ties the
 * writer and the readers to one format.
 */
#include "internal/daemon/backups/webdav_names.h"

#include <gtest/gtest.h>

namespace ostrel::daemon::backups {
namespace {

TEST(WebDAVAddress, AcceptsHttpsAndLocalPlainHttpOnly) {
  struct Case {
    std::string raw;
    std::string message;  // "" when accepted
    bool plain = false;
  };
  const std::vector<Case> cases = {
      {" https://cloud.example.com/dav/ ", ""},
      {"http://127.0.0.1:8080/dav", "", true},
      {"http://192.168.1.20/dav", "", true},
      {"http://[fe80::1]/dav", "", true},
      {"http://nas.local./dav", "", true},
      {"http://NAS.home.arpa/dav", "", true},
      {"http://cloud.example.com/dav", "plain http to cloud.example.com would send the password in the clear"},
      {"http://8.8.8.8:80/dav", "plain http to 8.8.8.8 would send the password in the clear"},
      {"http://172.32.0.1/dav", "plain http to 172.32.0.1 would send the password in the clear"},
      {"ftp://cloud.example.com/", "the WebDAV address must be an https URL"},
      {"https:///nohost", "the WebDAV address must be an https URL"},
      {"not a url", "the WebDAV address must be an https URL"},
      {"https://me:pw@cloud.example.com/", "the WebDAV address must not hold a user or password"},
      {"https://cloud.example.com/dav?x=1", "the WebDAV address must not have a query or fragment"},
      {"https://cloud.example.com/dav#top", "the WebDAV address must not have a query or fragment"},
  };
  for (const auto& c : cases) {
    auto got = CheckWebDAVURL(c.raw);
    if (c.message.empty()) {
      ASSERT_TRUE(got.has_value()) << c.raw << ": " << got.error().message;
      EXPECT_EQ(got->plain_http, c.plain) << c.raw;
    } else {
      ASSERT_FALSE(got.has_value()) << c.raw;
      EXPECT_EQ(got.error().message, c.message) << c.raw;
      EXPECT_TRUE(got.error().Is(api::kBadRequest)) << c.raw;
      EXPECT_FALSE(got.error().retryable);
    }
  }
}

TEST(WebDAVAddress, SameServer) {
  EXPECT_TRUE(SameServer("https://Cloud.Example.com/a", "HTTPS://cloud.example.com/b"));
  EXPECT_FALSE(SameServer("https://cloud.example.com/a", "http://cloud.example.com/a"));
  // A different port counts as a different server, and so does an empty address.
  EXPECT_FALSE(SameServer("https://cloud.example.com/a", "https://cloud.example.com:8443/a"));
  EXPECT_FALSE(SameServer("https://cloud.example.com/a", ""));
}

TEST(WebDAVDevice, CleansNames) {
  // "Ünïcode" loses its leading "Ü", and "ï", two bytes in UTF-8, becomes a single "-". In the row
  // of 31 "a" plus "-b", the cut to 32 leaves a "-" at the end, so trimming has to come after
  // cutting.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"My Laptop", "my-laptop"},
      {"--a__b..c--", "a-b-c"},
      {"Ünïcode", "n-code"},
      {"!!!", ""},
      {std::string(31, 'a') + "-b", std::string(31, 'a')},
      {std::string(40, 'x'), std::string(32, 'x')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanDevice(in), want) << in;
  const std::string fresh = NewDevice();
  EXPECT_LE(fresh.size(), 32u);
  EXPECT_EQ(CleanDevice(fresh), fresh);
  EXPECT_FALSE(DefaultDevice().empty());
}

TEST(WebDAVFileNames, WriteAndRead) {
  using namespace std::chrono;
  const sys_seconds at = sys_days(year(2026) / 12 / 28) + hours(7) + minutes(5) + seconds(9);
  const std::string name = WebDAVName("lap-top", at, true);
  EXPECT_EQ(name, "ostrel-lap-top-20261228-070509.ostrel-backup.enc");
  auto back = ParseBackupName(name);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->device, "lap-top");
  EXPECT_EQ(back->created, at);
  EXPECT_TRUE(back->encrypted);
  EXPECT_TRUE(OwnFile("lap-top", name));
  // "top" and "lap" are the tail and the head of "lap-top". A looser match would let the pruning
  // after an upload delete another device's backups.
  EXPECT_FALSE(OwnFile("top", name));
  EXPECT_FALSE(OwnFile("lap", name));

  // In order: month 13, no device, upper case, unknown ending, wrong prefix, extra ending, a probe
  // file, and a slash in the device.
  for (const std::string other : {"ostrel-pc-20261328-070509.ostrel-backup.json", "ostrel--20261228-070509.ostrel-backup.json",
                                  "ostrel-PC-20261228-070509.ostrel-backup.json", "ostrel-pc-20261228-070509.ostrel-backup.zip",
                                  "other-pc-20261228-070509.ostrel-backup.json", "ostrel-pc-20261228-070509.ostrel-backup.json.bak",
                                  ".ostrel-probe-0123456789ab", "ostrel-a/b-20261228-070509.ostrel-backup.enc"}) {
    EXPECT_FALSE(ParseBackupName(other).has_value()) << other;
  }
}

}  // namespace
}  // namespace ostrel::daemon::backups
