/*
 * Builds the wording of the tray menu for one language. LangOf turns the language code into an
 * index, and each phrase is a three-entry array in the order English, zh, zh-TW, read at that
 * index. Phrases containing the application name are joined by Cat into owned strings; the others
 * stay views of string literals, which live for the whole program. CategoryName applies the same
 * index to a small table of site categories.
 */
#include "internal/traymenu/texts.h"

#include <array>
#include <string>

namespace ostrel::traymenu::internal {
namespace {

// The values are array positions: reordering them without reordering every Three would show the
// wrong language.
enum Lang { kEn = 0, kZh = 1, kTw = 2 };

Lang LangOf(std::string_view language) {
  if (language == "zh-TW") return kTw;
  if (language == "zh") return kZh;
  return kEn;
}

using Three = std::array<std::string_view, 3>;

std::string Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s(a);
  s += b;
  s += c;
  return s;
}

}  // namespace

Texts TextsFor(std::string_view language, std::string_view name) {
  const Lang l = LangOf(language);
  // Returns a view by value: the array passed in dies at the end of the statement, but the
  // literals its views point to do not.
  auto pick = [l](const Three& t) { return t[l]; };
  Texts t;
  t.core_on = Cat(name, pick({" is on · ", " 已连接 · ", " 已連線 · "}));
  t.core_off = Cat(name, pick({" is off", " 已关闭", " 已關閉"}));
  t.start = Cat(pick({"Turn On ", "开启 ", "開啟 "}), name);
  t.stop = Cat(pick({"Turn Off ", "彻底关闭 ", "完全關閉 "}), name,
               pick({" (apps using its port lose the network)", "（用它端口的程序会断网）",
                     "（使用它連接埠的程式會斷網）"}));
  t.system_proxy = pick({"Set as System Proxy", "设为系统代理", "設為系統代理"});
  t.enhanced = pick({"Enhanced Mode", "增强模式", "增強模式"});
  // This and the next two suffixes go straight after a label, so the English text brings its own
  // leading space.
  t.no_helper = pick({" (not available on this computer)", "（这台电脑不支持）", "（這台電腦不支援）"});
  t.helper_missing = pick({" (asks for the administrator password the first time)",
                           "（首次开启需要输入管理员密码）", "（第一次開啟需要輸入管理員密碼）"});
  t.helper_outdated = pick(
      {" (upgrades the Ostrel Helper first)", "（开启时会先升级 Ostrel Helper）", "（開啟時會先更新 Ostrel Helper）"});
  t.rule = pick({"Rule", "规则", "規則"});
  t.global = pick({"Global", "全局", "全域"});
  t.direct = pick({"Direct", "直连", "直連"});
  // Filled in later through fmt::runtime, so the compiler does not check the placeholder: a
  // translation without {} drops the value silently, and one with a second {} throws
  // fmt::format_error.
  t.network_policy = pick({" (network policy “{}”)", "（网络策略「{}」）", "（網路策略「{}」）"});
  t.more_groups = pick({"More Policy Groups ({})…", "更多策略组（{} 个）…", "更多策略群組（{} 個）…"});
  t.all_members = pick({"All {}…", "全部 {} 个…", "全部 {} 個…"});
  t.test = pick({"Test Latency", "测速", "測速"});
  t.timeout = pick({"timeout", "超时", "逾時"});
  t.copy_command = pick({"Copy Terminal Proxy Command", "复制终端代理命令", "複製終端機代理指令"});
  t.open = Cat(pick({"Open ", "打开 ", "開啟 "}), name);
  t.quit = Cat(pick({"Quit ", "退出 ", "結束 "}), name);
  t.update_helper = pick({"⚠ Update Ostrel Helper (outdated: this version's fixes are not active)…",
                          "⚠ 更新 Ostrel Helper（旧版本，这一版的修复还没生效）…",
                          "⚠ 更新 Ostrel Helper（舊版本，這一版的修正尚未生效）…"});
  t.source_prefix = pick({"Subscription: ", "订阅：", "訂閱："});
  t.all_sources = pick({"All", "全部", "全部"});
  t.hand_added = pick({"Added by hand", "手动添加", "手動新增"});
  t.apps_and_sites = pick({"Apps & Sites", "应用和网站", "應用程式和網站"});
  t.more_rows = pick({"More ({})…", "更多（{} 个）…", "更多（{} 個）…"});
  t.home_choice = pick({"Home choice", "跟首页", "跟首頁"});
  t.fastest = pick({"Fastest", "自动最快", "自動最快"});
  t.route_direct = pick({"Direct", "直连", "直連"});
  t.by_default = pick({"Default", "默认", "預設"});
  t.allow = pick({"Allow", "不拦截", "不攔截"});
  t.block = pick({"Block (don't open)", "拦截（不让打开）", "攔截（不讓開啟）"});
  t.custom = pick({"Custom", "自定义", "自訂"});
  t.always_from = pick({"Always leave from", "固定从这里出去", "固定從這裡出去"});
  t.always_line = pick({"Or always this line", "或者固定用这一条线路", "或者固定用這一條線路"});
  return t;
}

std::string_view CategoryName(std::string_view language, std::string_view id) {
  struct Row {
    std::string_view id;
    Three names;
  };
  // The size has to match the rows: too many rows fail to compile, while a larger size adds rows
  // with empty ids.
  static constexpr std::array<Row, 11> kRows{{
      {"ai", {"AI tools", "AI 工具", "AI 工具"}},
      {"google", {"Google", "Google", "Google"}},
      {"streaming", {"Video and music", "海外影音", "海外影音"}},
      {"social", {"Social", "海外社交", "海外社群"}},
      {"telegram", {"Telegram", "Telegram", "Telegram"}},
      {"github", {"GitHub", "GitHub", "GitHub"}},
      {"microsoft", {"Microsoft", "微软", "微軟"}},
      {"apple", {"Apple services", "苹果服务", "蘋果服務"}},
      {"games", {"Steam", "Steam", "Steam"}},
      {"ads", {"Ads and trackers", "广告和跟踪", "廣告和追蹤"}},
      {"cn", {"Mainland China sites", "国内网站", "國內網站"}},
  }};
  for (const auto& r : kRows) {
    if (r.id == id) return r.names[LangOf(language)];
  }
  return {};
}

}  // namespace ostrel::traymenu::internal
