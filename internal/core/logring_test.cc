#include "internal/core/logring.h"

#include <gtest/gtest.h>

#include <thread>

namespace ostrel::core {
namespace {

LogLine Line(std::string level, std::string text) { return LogLine{Instant::Now(), std::move(level), std::move(text)}; }

std::vector<std::string> Texts(const LogPage& p) {
  std::vector<std::string> out;
  for (const auto& l : p.lines) out.push_back(std::to_string(l.id) + ":" + l.text);
  return out;
}

using V = std::vector<std::string>;

TEST(LogRingTest, Thresholds) {
  LogRing r(100, 1 << 20);
  r.Add(Line("info", "a"));
  r.Add(Line("debug", "dropped"));  // below "info": no id used
  r.Add(Line("notice", "b"));       // unknown names count as info
  r.Add(Line("fatal", "c"));
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"1:a", "2:b", "3:c"}));
  EXPECT_EQ(Texts(r.Since(0, "info")), (V{"1:a", "2:b", "3:c"}));
  EXPECT_EQ(Texts(r.Since(0, "warn")), (V{"3:c"}));

  r.SetLevel("error");
  EXPECT_FALSE(r.Wants("warn"));
  EXPECT_TRUE(r.Wants("panic"));
  r.Add(Line("warn", "dropped"));
  r.Add(Line("panic", "d"));
  r.SetLevel("fatal");
  r.Add(Line("error", "dropped"));
  r.SetLevel("no-such-level");  // back to info
  EXPECT_TRUE(r.Wants("info"));
  EXPECT_FALSE(r.Wants("debug"));
  r.SetLevel("trace");
  r.Add(Line("trace", "e"));
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"1:a", "2:b", "3:c", "4:d", "5:e"}));
  EXPECT_EQ(Texts(r.Since(0, "warn")), (V{"3:c", "4:d"}));
}

TEST(LogRingTest, Cursors) {
  LogRing r(100, 1 << 20);
  for (const char* t : {"a", "b", "c"}) r.Add(Line("info", t));
  auto all = r.Since(0, "");
  EXPECT_EQ(all.last, 3);
  EXPECT_EQ(Texts(r.Since(2, "")), (V{"3:c"}));
  auto none = r.Since(3, "");
  EXPECT_TRUE(none.lines.empty());
  EXPECT_EQ(none.last, 3);
  // A cursor this ring never gave out (another ring's) means "from the start".
  EXPECT_EQ(Texts(r.Since(4, "")), (V{"1:a", "2:b", "3:c"}));
  EXPECT_EQ(Texts(r.Since(-1, "")), (V{"1:a", "2:b", "3:c"}));
  LogRing empty(10, 10);
  EXPECT_EQ(empty.Since(0, "").last, 0);
}

TEST(LogRingTest, Limits) {
  LogRing r(2, 10);
  r.Add(Line("info", "aaaa"));
  r.Add(Line("info", "bbbb"));
  r.Add(Line("info", "cccc"));
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"2:bbbb", "3:cccc"}));
  r.Add(Line("info", std::string(20, 'd')));  // over the byte limit alone: kept
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"4:" + std::string(20, 'd')}));
  r.Add(Line("info", "e"));
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"5:e"}));
  r.Add(Line("info", "ffff"));
  EXPECT_EQ(Texts(r.Since(0, "")), (V{"5:e", "6:ffff"}));
}

TEST(LogRingTest, LongLinesAreCut) {
  LogRing r(10, 1 << 20);
  r.Add(Line("info", std::string(70000, 'x')));
  // "é" is two bytes; place one across byte 65,536.
  std::string multi(kLogLineMax - 1, 'y');
  multi += "\xc3\xa9tail";
  r.Add(Line("info", multi));
  LogLine flagged = Line("info", "short");
  flagged.cut = true;
  r.Add(flagged);
  auto p = r.Since(0, "");
  ASSERT_EQ(p.lines.size(), 3u);
  EXPECT_EQ(p.lines[0].text.size(), kLogLineMax);
  EXPECT_TRUE(p.lines[0].cut);
  EXPECT_EQ(p.lines[1].text, std::string(kLogLineMax - 1, 'y'));
  EXPECT_TRUE(p.lines[1].cut);
  EXPECT_EQ(p.lines[2].text, "short");
  EXPECT_TRUE(p.lines[2].cut);
  EXPECT_EQ(CutUTF8("ab\xe2\x82\xac", 4), "ab");
  EXPECT_EQ(CutUTF8("abc", 4), "abc");
}

TEST(LogRingTest, BootIDs) {
  LogRing a(1, 1), b(1, 1);
  EXPECT_NE(a.Boot(), b.Boot());
  for (const auto& id : {a.Boot(), b.Boot(), NewLogBoot()}) {
    EXPECT_EQ(id.size(), 16u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

TEST(LogRingTest, ConcurrentWritersAndReaders) {
  auto r = NewLogRing(50, 1 << 20);
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) r->Add(Line(i % 2 ? "debug" : "info", "line"));
    });
  }
  std::int64_t cursor = 0;
  for (int i = 0; i < 200; ++i) {
    auto p = r->Since(cursor, "");
    for (const auto& l : p.lines) EXPECT_GT(l.id, cursor);
    cursor = p.last;
  }
  for (auto& t : threads) t.join();
  auto p = r->Since(0, "");
  EXPECT_EQ(p.last, 1000);  // only the info lines took ids
  EXPECT_EQ(p.lines.size(), 50u);
  EXPECT_EQ(p.lines.back().id, 1000);
}

}  // namespace
}  // namespace ostrel::core
