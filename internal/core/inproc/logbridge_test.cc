// The core's log lines on their way to the sink.

#include "internal/core/inproc/logbridge.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

namespace ostrel::core::inproc {
namespace {

using proxycore::adapter::Level;

// The first row needs all the steps at once: time and level prefix, colour escapes around a word,
// and a trailing CR LF. The bracketed tag in the second row must stay, as it does not follow the
// level word directly.
TEST(CleanLogTextTest, Table) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"+0000 2026-01-02 03:04:05 INFO[0012] \x1b[36mrouter\x1b[0m: started\r\n", "router: started"},
      {"ERROR outbound/direct[DIRECT]: dial failed", "outbound/direct[DIRECT]: dial failed"},
      {"WARN[3] a", "a"},
      {"\x1b[1;31mred\x1b[0m text", "red text"},
      // Only a leading upper-case level word is a prefix.
      {"info: lower case stays", "info: lower case stays"},
      {"the word INFO inside stays", "the word INFO inside stays"},
      {"line\n\n", "line"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLogText(c.in), c.want) << c.in;
}

// Tests both ends of the range and the first number outside each.
TEST(CoreLevelNameTest, Numbers) {
  const char* want[] = {"panic", "fatal", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(CoreLevelName(i), want[i]);
  EXPECT_EQ(CoreLevelName(7), "unknown");
  EXPECT_EQ(CoreLevelName(-1), "unknown");
}

class LogBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink stores lines under mu_, and Lines() returns a copy taken under the same lock, so
    // checks do not race with a writer.
    target_->sink.store(std::make_shared<const LogSink>([this](const LogLine& l) {
      std::lock_guard lock(mu_);
      lines_.push_back(l);
    }));
  }
  std::vector<LogLine> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

  std::shared_ptr<LogTarget> target_ = std::make_shared<LogTarget>();
  LogBridge bridge_{target_};
  std::mutex mu_;
  std::vector<LogLine> lines_;
};

TEST_F(LogBridgeTest, FiltersByRank) {
  // A fresh target passes everything.
  bridge_.Write(Level::kTrace, "t");
  // Ranks grow with severity: "warn" drops the info line and lets the error through.
  target_->rank = LevelRank("warn");
  bridge_.Write(Level::kInfo, "dropped");
  bridge_.Write(Level::kError, "e");
  target_->rank = LevelRank("error");
  bridge_.Write(Level::kPanic, "p");
  // An unknown name ranks as info.
  target_->rank = LevelRank("loud");
  bridge_.Write(Level::kDebug, "dropped");
  bridge_.Write(Level::kInfo, "i");
  auto lines = Lines();
  // Six writes, two of them below the rank of the moment.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, "trace");
  EXPECT_EQ(lines[1].level, "error");
  EXPECT_EQ(lines[2].level, "panic");
  EXPECT_EQ(lines[3].text, "i");
  EXPECT_FALSE(lines[3].time.IsZero());
}

TEST_F(LogBridgeTest, CutsLongTextAtACharacter) {
  // Byte 65,536 falls inside a three-byte character.
  std::string text(65535, 'a');
  // The character's bytes are at offsets 65,535 to 65,537. A plain cut at 65,536 would keep only
  // its first byte, so the text must end before it, at 65,535.
  text += "\xe2\x82\xac";
  text += std::string(70000 - text.size(), 'b');
  bridge_.Write(Level::kInfo, text);
  // Exactly at the limit: the length test is strict, so this line stays whole and is not marked as
  // cut.
  bridge_.Write(Level::kInfo, std::string(65536, 'c'));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.size(), 65535u);
  EXPECT_TRUE(lines[0].cut);
  EXPECT_EQ(lines[1].text.size(), 65536u);
  EXPECT_FALSE(lines[1].cut);
}

TEST(LogBridgeNoSinkTest, NothingHappens) {
  auto target = std::make_shared<LogTarget>();
  LogBridge bridge(target);
  bridge.Write(Level::kError, "nobody listens");
  // The pointer is set but the function in it is empty, and calling that would throw. This is why
  // Write tests both.
  target->sink.store(std::make_shared<const LogSink>());  // an empty function is none
  bridge.Write(Level::kError, "still nobody");
}

TEST(WildcardDNSDomainsTest, FourRegistrableDomains) {
  const auto& d = WildcardDNSDomains();
  // The size check makes a change to the set show up here, even for names not looked up below.
  EXPECT_EQ(d.size(), 4u);
  EXPECT_TRUE(d.contains("nip.io"));
  EXPECT_TRUE(d.contains("sslip.io"));
}

}  // namespace
}  // namespace ostrel::core::inproc
