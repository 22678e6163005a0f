#include "internal/daemon/records/logring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "internal/proclog/proclog.h"

namespace ostrel::daemon::records {
namespace {

core::Instant T0() {
  core::Instant t;
  t.at = std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(1767000000));
  return t;
}

std::shared_ptr<const SecretReplacer> Replacer(std::vector<std::string> secrets) {
  return std::make_shared<const SecretReplacer>(secrets);
}

void Add(LogRing& ring, std::string_view level, std::string_view text, std::string_view source = "core") {
  api::LogEntry e;
  e.level = std::string(level);
  e.source = std::string(source);
  e.text = std::string(text);
  ring.Add(std::move(e));
}

std::vector<std::int64_t> Ids(const std::vector<api::LogEntry>& lines) {
  std::vector<std::int64_t> ids;
  for (const auto& l : lines) ids.push_back(l.id);
  return ids;
}

TEST(LogRing, QueryFilters) {
  LogRing ring;
  Add(ring, "trace", "t");
  Add(ring, "debug", "d");
  Add(ring, "info", "i Alpha");
  Add(ring, "weird", "w alpha", "ostrel");
  Add(ring, "warn", "wa");
  Add(ring, "error", "e");
  Add(ring, "fatal", "f");
  Add(ring, "panic", "p");
  struct Case {
    const char* name;
    std::int64_t since;
    const char* level;
    const char* source;
    const char* q;
    std::size_t limit;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"no level hides trace and debug", 0, "", "", "", 200, {3, 4, 5, 6, 7, 8}},
      {"trace shows everything", 0, "trace", "", "", 200, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"fatal and panic show with error", 0, "error", "", "", 200, {6, 7, 8}},
      {"unknown level word counts as info", 0, "warn", "", "", 200, {5, 6, 7, 8}},
      {"source", 0, "", "ostrel", "", 200, {4}},
      {"search ignores case", 0, "", "", "ALPHA", 200, {3, 4}},
      {"since", 5, "", "", "", 200, {6, 7, 8}},
      {"limit keeps the newest", 0, "", "", "", 2, {7, 8}},
      {"a cursor from an earlier run reads the whole ring", 9, "trace", "", "", 3, {6, 7, 8}},
      {"a cursor far beyond", 1000, "", "", "", 200, {3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    auto r = ring.Query(c.since, c.level, c.source, c.q, c.limit);
    EXPECT_EQ(Ids(r.lines), c.want) << c.name;
    EXPECT_EQ(r.next, 8) << c.name;
  }
  LogRing empty;
  EXPECT_EQ(empty.Query(0, "", "", "", 200).next, 0);
  auto list = Logs(empty, api::LogQuery{}, "info");
  EXPECT_EQ(api::JSON(list), R"({"logs":[],"next":0,"level":"info","boot":")" + empty.Boot() + R"("})");
  EXPECT_EQ(empty.Boot().size(), 16u);
  EXPECT_NE(empty.Boot(), ring.Boot());
}

TEST(LogRing, Limits) {
  LogRing ring;
  for (int i = 0; i < 2001; ++i) Add(ring, "info", "line");
  auto all = ring.Query(0, "", "", "", 5000);
  ASSERT_EQ(all.lines.size(), 2000u);
  EXPECT_EQ(all.lines.front().id, 2);
  EXPECT_EQ(all.lines.back().id, 2001);
  EXPECT_EQ(Logs(ring, api::LogQuery{}, "info").logs.size(), 200u);
  EXPECT_EQ(Logs(ring, api::LogQuery{.limit = 5000}, "info").logs.size(), 2000u);

  LogRing big;
  LogState state;
  const std::string text(9000, 'x');
  for (int i = 0; i < 130; ++i) AddLogCut(big, state, "core", "info", text, false, T0());
  EXPECT_EQ(big.Size(), 127u);
  EXPECT_EQ(big.Query(0, "", "", "", 2000).lines.front().text.size(), 8201u);
  EXPECT_LE(big.TextBytes(), LogRing::kMaxBytes);
}

TEST(Redaction, RedactLog) {
  const std::vector<std::string> extra = {"hunter2", "abc", "hunter2-long"};
  LogSecretSources from;
  from.extra = extra;
  auto secrets = Replacer(KnownSecrets(from));  // "abc" is too short to be a secret
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"dial https://user:pass@sub.example.com/api/x?token=1 failed", "dial https://sub.example.com/… failed"},
      {"dial HTTPS://user:pass@sub.example.com/x ok", "dial https://sub.example.com/… ok"},
      {"Http://Example.com/ stays", "Http://Example.com/ stays"},
      {"see https://example.com and https://example.com/", "see https://example.com and https://example.com/"},
      {"url https://example.com/#frag", "url https://example.com/…"},
      {"quoted \"https://h.example/a\" end", "quoted \"https://h.example/…\" end"},
      {"socks5://u:p@1.2.3.4:1080 up", "socks5://***@1.2.3.4:1080 up"},
      {"SOCKS5://u:p@1.2.3.4:1080 up", "SOCKS5://***@1.2.3.4:1080 up"},
      {"vless://uuid@h.example:443?x=1#n", "vless://***@h.example:443?x=1#n"},
      {"broken https://[::1 here", "broken … here"},
      {"pw hunter2 and hunter2-long, abc", "pw *** and ***, abc"},
      {"no urls here", "no urls here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLog(c.in, secrets.get()), c.want) << c.in;
  EXPECT_EQ(RedactLog("pw hunter2", nullptr), "pw hunter2");
  EXPECT_EQ(MaskLogURL("https://h.example"), "https://h.example");
  EXPECT_EQ(MaskLogURL("https://h.example/p"), "https://h.example/…");
  EXPECT_EQ(MaskLogURL("https://h.example/?"), "https://h.example/…");
}

TEST(Redaction, ReplacerPicksTheLongestAtEachPosition) {
  // Each secret holds a digit: one of letters alone must also stand whole.
  auto r = Replacer({"abc4ef", "bc4efgh", "c4", "xyz4", "z412"});
  const std::pair<const char*, const char*> cases[] = {
      {"abc4efgh", "***gh"},       // starts earliest wins, then scanning goes on after it
      {"xbc4efghx", "x***x"},
      {"c4c4", "******"},
      {"xyz412", "***12"},
      {"z412", "***"},
      {"", ""},
      {"nothing", "nothing"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(r->Replace(in), want) << in;
  EXPECT_EQ(r->Longest(), 7u);
}

TEST(Redaction, CutRedact) {
  const std::string secret = "S3cr3tValue-0123";
  auto r = Replacer({secret});
  // A line cut by the engine loses its last 64 bytes even when short.
  std::string short_cut = CutRedact(std::string(100, 'a'), true, r.get(), r->Longest());
  EXPECT_EQ(short_cut, std::string(36, 'a') + std::string(kCutMark));
  EXPECT_EQ(CutRedact("tiny", true, nullptr, 0), std::string(kCutMark));

  // A secret across the 8,192-byte cut is replaced before the cut.
  std::string across = std::string(8185, 'a') + secret + std::string(100, 'b');
  std::string got = CutRedact(across, false, r.get(), r->Longest());
  EXPECT_EQ(got.size(), 8192u + kCutMark.size());
  EXPECT_EQ(got.find("S3cr"), std::string::npos);
  EXPECT_TRUE(got.ends_with(std::string(kCutMark)));

  // A secret split by the 65,536-byte read limit: its remains are dropped.
  std::string at_limit = std::string(65530, 'a') + secret;
  got = CutRedact(at_limit, false, r.get(), r->Longest());
  EXPECT_EQ(got.size(), 8192u + kCutMark.size());
  EXPECT_EQ(CutRedact(std::string(65530, 'a') + secret, false, r.get(), 64).find("S3cr"), std::string::npos);
  std::string short_tail = std::string(100, 'a') + "S3cr";  // a cut engine line ending in a partial secret
  EXPECT_EQ(CutRedact(short_tail, true, r.get(), r->Longest()).find("S3"), std::string::npos);

  // UTF-8 is never split.
  std::string wide;
  for (int i = 0; i < 3000; ++i) wide += "\xE2\x82\xAC";  // €
  got = CutRedact(wide, false, nullptr, 0);
  EXPECT_EQ(got.size(), 8190u + kCutMark.size());
}

TEST(Redaction, AddLogCutFiltersAndStamps) {
  LogRing ring;
  LogState state;
  state.SetSecrets(Replacer({"topsecret"}));
  AddLogCut(ring, state, "core", "debug", "early debug", false, T0());  // rank 0 until applied
  state.SetRank(LevelRank("info"));
  AddLogCut(ring, state, "core", "debug", "dropped", false, T0());
  AddLogCut(ring, state, "core", "info", "   \t ", false, T0());
  AddLogCut(ring, state, "core", "WARN", "key topsecret", false, T0());
  core::LogLine line{T0(), "error", "engine topsecret", true};
  CoreLogSink(ring, state, line);
  AddOstrelLine(ring, state, "2026/01/02 03:04:05.123 ostreld: start failed", T0());
  AddOstrelLine(ring, state, "ostreld: panic: boom", T0());
  auto lines = ring.Query(0, "trace", "", "", 100).lines;
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].text, "early debug");
  EXPECT_EQ(lines[1].level, "WARN");
  EXPECT_EQ(lines[1].text, "key ***");
  EXPECT_EQ(lines[2].source, "core");
  EXPECT_EQ(lines[2].text, std::string(kCutMark));
  EXPECT_EQ(lines[3].source, "ostrel");
  EXPECT_EQ(lines[3].level, "warn");
  EXPECT_EQ(lines[3].text, "ostreld: start failed");
  EXPECT_EQ(lines[4].level, "error");
  EXPECT_EQ(lines[4].time, T0());
}

TEST(Redaction, OstrelLevel) {
  const std::pair<const char*, const char*> cases[] = {
      {"ostreld: FATAL thing", "error"}, {"x panicked", "error"},  {"start failed", "warn"},
      {"connection Refused", "warn"},    {"cannot bind", "warn"},  {"an error", "warn"},
      {"all good", "info"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(OstrelLevel(in), want) << in;
  EXPECT_EQ(LevelRank(""), 2);
  EXPECT_EQ(LevelRank("nonsense"), 2);
  EXPECT_EQ(LevelRank("panic"), 5);
}

TEST(LineWriter, SplitsLinesAndDropsTheRestOfAnOverlongOne) {
  std::vector<std::string> lines;
  LineWriter w([&](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(w.Write("one\r\ntw"), 7u);
  w.Write("o\nthree");
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
  w.Write("\n");
  const std::string huge(70000, 'z');
  EXPECT_EQ(w.Write(huge), huge.size());
  w.Write("tail of the same line\nnext\n");
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[2], "three");
  EXPECT_EQ(lines[3].size(), 65537u);
  EXPECT_EQ(lines[4], "next");

  // The over-long process line is stored once, cut and marked.
  LogRing ring;
  LogState state;
  auto writer = OstrelLogWriter(ring, state, [] { return T0(); });
  writer->Write(huge);
  writer->Write(huge);
  writer->Write("rest\n");
  auto kept = ring.Query(0, "", "", "", 10).lines;
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].text.ends_with(std::string(kCutMark)));
  EXPECT_EQ(kept[0].text.size(), 8192u + kCutMark.size());
}

TEST(LineWriter, CaptureLogTeesTheProcessLogger) {
  std::vector<std::string> before;
  proclog::SetOutput([&](std::string_view l) { before.emplace_back(l); });
  LogRing ring;
  LogState state;
  CaptureLog(ring, state, [] { return T0(); });
  proclog::Print("ostreld: listening on http://127.0.0.1:9097");
  proclog::Print("ostreld: could not fetch https://u:p@sub.example/x");
  proclog::SetOutput({});
  ASSERT_EQ(before.size(), 2u);
  auto kept = ring.Query(0, "", "", "", 10).lines;
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text, "ostreld: listening on http://127.0.0.1:9097");
  EXPECT_EQ(kept[1].text, "ostreld: could not fetch https://sub.example/…");
  EXPECT_EQ(kept[1].level, "info");
}

TEST(KnownSecrets, GatheredLongestFirst) {
  auto p = profile::Parse(R"(
proxies:
  - uri: "trojan://trojanpass123@t.example:443#T"
  - name: inline
    type: shadowsocks
    server: s.example
    port: 8388
    method: aes-128-gcm
    password: sspassword
subscriptions:
  - name: sub
    url: "https://sub.example/api?token=subtoken99"
rule_sets:
  - name: plain
    url: "https://rules.example/list.txt"
  - name: tok
    url: "https://rules.example/list.txt?key=rulekey77"
dns:
  remote: ["https://acct1234.dns.nextdns.io/dns-query"]
listeners:
  - name: lan
    type: mixed
    listen: 0.0.0.0:7920
    users: [{username: u, password: listenerpw42}]
)");
  ASSERT_TRUE(p.has_value()) << p.error().message;
  const std::vector<std::string> modules = {"https://mods.example/m.yaml?auth=modauth55"};
  const std::vector<std::string> extra = {"bearer-token-0123", "abc", "sspassword"};
  LogSecretSources from;
  from.profile = &*p;
  from.module_urls = modules;
  from.controller_secret = "ctl-secret";
  from.extra = extra;
  const auto secrets = KnownSecrets(from);
  auto has = [&](std::string_view s) { return std::find(secrets.begin(), secrets.end(), s) != secrets.end(); };
  for (const char* want : {"trojanpass123", "trojan://trojanpass123@t.example:443#T", "sspassword", "subtoken99",
                           "rulekey77", "acct1234", "modauth55", "ctl-secret", "bearer-token-0123",
                           "listenerpw42"}) {
    EXPECT_TRUE(has(want)) << want;
  }
  EXPECT_FALSE(has("abc"));
  EXPECT_FALSE(has("https://rules.example/list.txt"));
  EXPECT_EQ(std::count(secrets.begin(), secrets.end(), "sspassword"), 1);
  EXPECT_TRUE(std::is_sorted(secrets.begin(), secrets.end(),
                             [](const auto& a, const auto& b) { return a.size() > b.size(); }));

  LogState state;
  UpdateLogSecrets(state, from);
  LogRing ring;
  AddLogCut(ring, state, "ostrel", "info", "auth bearer-token-0123 to ctl-secret", false, T0());
  EXPECT_EQ(ring.Query(0, "", "", "", 1).lines[0].text, "auth *** to ***");
  UpdateLogSecrets(state, LogSecretSources{});
  EXPECT_EQ(state.Secrets().first, nullptr);
  EXPECT_EQ(state.Secrets().second, 0u);
}

// --- following ---

TEST(FollowLogs, TwoFollowersGetEveryLineOnceInOrder) {
  LogRing ring;
  constexpr int kThreads = 8, kTotal = 1500;
  auto follow = [&](std::vector<std::int64_t>& got, failure::Status& status) {
    core::Context ctx = core::Context().WithCancel();
    status = FollowLogs(ctx, ring, api::LogQuery{}, [&](const std::vector<api::LogEntry>& batch) {
      for (const auto& e : batch) got.push_back(e.id);
      if (got.size() >= static_cast<std::size_t>(kTotal)) ctx.Cancel();
      return failure::Ok();
    });
  };
  Add(ring, "info", "hello");
  std::vector<std::int64_t> a, b;
  failure::Status sa, sb;
  std::thread fa([&] {
    follow(a, sa);
  });
  std::thread fb([&] {
    follow(b, sb);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 1 + t; i < kTotal; i += kThreads) Add(ring, "info", "w" + std::to_string(t));
    });
  }
  for (auto& w : writers) w.join();
  fa.join();
  fb.join();
  EXPECT_TRUE(sa.has_value());
  EXPECT_TRUE(sb.has_value());
  for (const auto* got : {&a, &b}) {
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kTotal));
    for (int i = 0; i < kTotal; ++i) ASSERT_EQ((*got)[i], i + 1);
  }
}

TEST(FollowLogs, AHeldUpFollowerSeesIdsJumpNeverRepeat) {
  LogRing ring;
  Add(ring, "info", "first");
  std::latch in_send(1), filled(1);
  std::vector<std::int64_t> got;
  core::Context ctx = core::Context().WithCancel();
  std::thread follower([&] {
    auto st = FollowLogs(ctx, ring, api::LogQuery{}, [&](const std::vector<api::LogEntry>& batch) {
      const bool first = got.empty();
      for (const auto& e : batch) got.push_back(e.id);
      if (first) {
        in_send.count_down();
        filled.wait();
      }
      if (got.back() == 3001) ctx.Cancel();
      return failure::Ok();
    });
    EXPECT_TRUE(st.has_value());
  });
  in_send.wait();
  for (int i = 0; i < 3000; ++i) Add(ring, "info", "more");
  filled.count_down();
  follower.join();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 1002) << "the ring kept only the newest 2000";
  for (std::size_t i = 1; i < got.size(); ++i) ASSERT_GT(got[i], got[i - 1]);
  EXPECT_EQ(got.back(), 3001);
}

TEST(FollowLogs, CancelEndsWithoutErrorAndASendFailureEndsWithIt) {
  LogRing ring;
  core::Context ctx = core::Context().WithCancel();
  std::atomic<int> sends = 0;
  std::thread follower([&] {
    auto st = FollowLogs(ctx, ring, api::LogQuery{.level = "error"}, [&](const auto&) {
      ++sends;
      return failure::Ok();
    });
    EXPECT_TRUE(st.has_value());
  });
  Add(ring, "info", "filtered out");
  ctx.Cancel();
  follower.join();
  EXPECT_EQ(sends.load(), 0);

  Add(ring, "error", "shown");
  auto st = FollowLogs(core::Context(), ring, api::LogQuery{.since = 1}, [](const auto& batch) -> failure::Status {
    EXPECT_EQ(batch.size(), 1u);
    return failure::Fail("write: broken pipe");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "write: broken pipe");

  // A deadline ends it too.
  auto timed = FollowLogs(core::Context().WithTimeout(std::chrono::milliseconds(1)), ring,
                          api::LogQuery{.since = 2}, [](const auto&) { return failure::Ok(); });
  EXPECT_TRUE(timed.has_value());
}

}  // namespace
}  // namespace ostrel::daemon::records

namespace ostrel::daemon::records {
namespace {

TEST(LogRing, WritersAndReadersAtOnce) {
  LogRing ring;
  LogState state;
  std::atomic<bool> done = false;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 3000; ++i) {
        const std::size_t size = (i + t) % 7 == 0 ? 9000 : 50 + (i % 200);
        AddLogCut(ring, state, "core", "info", std::string(size, static_cast<char>('a' + t)), false, T0());
      }
    });
  }
  std::thread reader([&] {
    while (!done.load()) {
      auto r = ring.Query(0, "", "", "", 2000);
      for (std::size_t i = 1; i < r.lines.size(); ++i) ASSERT_EQ(r.lines[i].id, r.lines[i - 1].id + 1);
      for (const auto& l : r.lines) ASSERT_FALSE(l.text.empty());
      ASSERT_LE(ring.TextBytes(), LogRing::kMaxBytes);
    }
  });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  auto r = ring.Query(0, "", "", "", 2000);
  EXPECT_EQ(r.next, 12000);
  EXPECT_EQ(r.lines.back().id, 12000);
  std::int64_t sum = 0;
  for (const auto& l : r.lines) sum += static_cast<std::int64_t>(l.text.size());
  EXPECT_EQ(sum, ring.TextBytes());
  EXPECT_LE(sum, LogRing::kMaxBytes);
}

// Short lines from many threads: the line bound, not the byte bound, drops
// them, and it must hold exactly once the writers are done.
TEST(LogRing, LineBoundHoldsExactlyAcrossThreads) {
  LogRing ring;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 2500; ++i) Add(ring, "info", std::string(1 + (i + t) % 9, 'x'));
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(ring.Size(), LogRing::kMaxLines);
  auto r = ring.Query(0, "", "", "", LogRing::kMaxLines + 10);
  ASSERT_EQ(r.lines.size(), LogRing::kMaxLines);
  EXPECT_EQ(r.next, 10000);
  EXPECT_EQ(r.lines.front().id, 10000 - static_cast<std::int64_t>(LogRing::kMaxLines) + 1);
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    if (i > 0) {
      ASSERT_EQ(r.lines[i].id, r.lines[i - 1].id + 1);
    }
    sum += static_cast<std::int64_t>(r.lines[i].text.size());
  }
  EXPECT_EQ(sum, ring.TextBytes());
}

}  // namespace
}  // namespace ostrel::daemon::records
