/*
 * Turns a notification code and its arguments into a title and a body in one of three languages.
 * Text scans a constant table for the code, picks the pair of strings for the language and runs
 * both through Fill, which puts the argument values in place of the {name} marks. A code without a
 * row falls back to the text the notification brings along. Nothing here changes between calls.
 */
#include <array>

#include "internal/notify/notify.h"

namespace ostrel::notify {

namespace {

struct Texts {
  std::string_view code;
  std::array<std::string_view, 6> t;  // title and body in en, zh, zh-TW
};

// The first row with a matching code wins, so a code should stand here once. Six strings are
// needed per row: with fewer it still compiles and the missing ones are empty. A mark must be
// spelled like the argument's name in each language, or it stays in the shown text.
constexpr Texts kTexts[] = {
    {"sub.expired",
     {"Subscription expired", "{name}: the plan expired on {date}.", "订阅已到期", "{name}：套餐已于 {date} 到期。",
      "訂閱已到期", "{name}：方案已於 {date} 到期。"}},
    {"sub.exhausted",
     {"Subscription out of data", "{name}: the plan has no data left.", "订阅流量用完", "{name}：套餐流量已经用完。",
      "訂閱流量用完", "{name}：方案流量已經用完。"}},
    {"sub.expiring",
     {"Subscription expires soon", "{name}: the plan expires on {date}.", "订阅快到期",
      "{name}：套餐将于 {date} 到期。", "訂閱快到期", "{name}：方案將於 {date} 到期。"}},
    {"sub.low",
     {"Subscription data running low", "{name}: 90% of the plan's data is used.", "订阅流量快用完",
      "{name}：套餐流量已用 90%。", "訂閱流量快用完", "{name}：方案流量已用 90%。"}},
    {"group.failover",
     {"Switched lines", "{group}: {from} stopped answering; now using {to}.", "已自动切换线路",
      "{group}：{from} 连不上，已改用 {to}。", "已自動切換線路", "{group}：{from} 連不上，已改用 {to}。"}},
    {"group.smart",
     {"Switched to a better line", "{group}: now using {to}, which works better than {from}.", "已换到更好的线路",
      "{group}：{to} 比 {from} 更好，已改用 {to}。", "已換到更好的線路", "{group}：{to} 比 {from} 更好，已改用 {to}。"}},
    {"update.available",
     {"Ostrel {version} is out", "Open Ostrel to update.", "Ostrel {version} 已发布", "打开 Ostrel 即可更新。",
      "Ostrel {version} 已發布", "開啟 Ostrel 即可更新。"}},
    {"tun.failed",
     {"Enhanced mode could not start", "Ostrel went back to normal mode.", "增强模式无法启动",
      "Ostrel 已回到普通模式。", "增強模式無法啟動", "Ostrel 已回到普通模式。"}},
    {"helper.lost",
     {"Ostrel Helper stopped", "Enhanced mode is not working until the Helper answers again.", "Ostrel Helper 已停止",
      "在 Helper 恢复之前，增强模式不起作用。", "Ostrel Helper 已停止", "在 Helper 恢復之前，增強模式不起作用。"}},
    {"netpolicy.applied",
     {"Network policy applied", "{name} is in effect on this network.", "网络策略已生效",
      "当前网络已启用「{name}」。", "網路策略已生效", "目前網路已啟用「{name}」。"}},
    {"temp.expired",
     {"Temporary rule ended", "{subject} goes the usual way again.", "临时规则已到期",
      "{subject} 恢复按原来的规则走。", "臨時規則已到期", "{subject} 恢復按原來的規則走。"}},
    {"module.update",
     {"Module update", "{name} has a newer version. Look at the changes before applying it.", "模块有更新",
      "「{name}」有新版本，看过改动后再应用。", "模組有更新", "「{name}」有新版本，看過變更後再套用。"}},
    {"backup.failed",
     {"Scheduled backups are failing", "Scheduled backups keep failing. Open Backups to see why.", "自动备份失败",
      "自动备份接连失败，打开「备份」查看原因。", "自動備份失敗", "自動備份接連失敗，開啟「備份」查看原因。"}},
    {"backup.upload_failed",
     {"Backups are not reaching WebDAV", "Uploads to WebDAV keep failing. Open Backups to see why.",
      "备份未能上传到 WebDAV", "上传到 WebDAV 接连失败，打开「备份」查看原因。", "備份未能上傳到 WebDAV",
      "上傳到 WebDAV 接連失敗，開啟「備份」查看原因。"}},
};

// A mark without an argument stays as it is, and an argument without a mark changes nothing.
std::string Fill(std::string_view text, const api::Args& args) {
  std::string out(text);
  for (const auto& [name, value] : args) {
    const std::string key = "{" + name + "}";
    // Goes on after the inserted value, so a value that holds its own mark, such as name =
    // "{name}", does not loop forever. The repeat is needed: {to} stands twice in the Chinese
    // "group.smart" bodies.
    for (std::size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + value.size())) {
      out.replace(at, key.size(), value);
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> Text(std::string_view lang, const api::Notification& n) {
  for (const auto& e : kTexts) {
    if (e.code != n.code) continue;
    // Index of the title, with the body right after it: "zh" reads 2 and 3, "zh-TW" 4 and 5. The
    // comparison is exact; other values, the empty one included, get English.
    std::size_t i = lang == "zh" ? 2 : lang == "zh-TW" ? 4 : 0;
    return {Fill(e.t[i], n.args), Fill(e.t[i + 1], n.args)};
  }
  // This text is passed on without filling in arguments.
  return {"Ostrel", n.text};
}

}  // namespace ostrel::notify
