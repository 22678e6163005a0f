/*
 * Picks the UI language from a saved choice held in memory and backed by a small file, falling
 * back to the locale variables of the environment. LoadLangPref fills the in-memory copy,
 * SetLangPref changes file and copy together, and AppLang reads only the copy. An empty copy means
 * that no choice is saved, so AppLang looks at the environment afresh on each call.
 */
#include "internal/i18n/i18n.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "internal/safefile/safefile.h"
#include "internal/strfmt/format.h"

namespace ostrel::i18n {

namespace {

// The saved choice; read by many threads, replaced whole.
std::atomic<std::shared_ptr<const std::string>>& Pref() {
  // Starts with an empty string and is only ever given new strings, so the pointer is never null
  // and SavedPref can dereference it unchecked.
  static std::atomic<std::shared_ptr<const std::string>> pref{std::make_shared<const std::string>()};
  return pref;
}

std::string SavedPref() { return *Pref().load(); }

bool Known(std::string_view code) { return code == kEn || code == kZh || code == kZhTW; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

}  // namespace

Lang Detect(const std::vector<std::string>& locales) {
  for (const auto& raw : locales) {
    std::string s(Trim(raw));
    for (char& c : s) {
      c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Cuts the encoding and modifier, so "zh_TW.UTF-8", by now "zh-tw.utf-8", becomes "zh-tw".
    if (auto dot = s.find('.'); dot != std::string::npos) s.resize(dot);
    if (auto at = s.find('@'); at != std::string::npos) s.resize(at);
    if (s == "en" || s.starts_with("en-")) return Lang(kEn);
    if (s == "zh" || s.starts_with("zh-")) {
      std::string_view rest = std::string_view(s).substr(2);
      // Checks each subtag, not just the first: "zh-hant-hk" matches at "hant", while "zh-cn" runs
      // out of parts and gives plain kZh.
      while (!rest.empty()) {
        rest.remove_prefix(1);  // the '-'
        std::string_view part = rest.substr(0, rest.find('-'));
        if (part == "hant" || part == "hk" || part == "mo" || part == "tw") return Lang(kZhTW);
        rest.remove_prefix(part.size());
      }
      return Lang(kZh);
    }
  }
  return Lang(kEn);
}

std::vector<std::string> EnvLangs() {
  std::vector<std::string> out;
  if (std::string language = Env("LANGUAGE"); !language.empty()) {
    std::string_view rest = language;
    while (true) {
      auto colon = rest.find(':');
      // With no colon left, substr takes the whole remainder. "zh_TW::en" gives "zh_TW", "" and
      // "en"; Detect passes over the empty entry.
      out.emplace_back(rest.substr(0, colon));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    if (std::string v = Env(name); !v.empty()) out.push_back(std::move(v));
  }
  return out;
}

Lang SystemLang() { return Detect(EnvLangs()); }

Lang AppLang() {
  std::string saved = SavedPref();
  return Known(saved) ? saved : SystemLang();
}

void LoadLangPref(const std::filesystem::path& home) {
  auto text = safefile::ReadFile(home / kLangFile);
  // Trimming drops the newline that SetLangPref writes after the code, which would otherwise make
  // Known fail.
  std::string code = text ? std::string(Trim(*text)) : std::string();
  Pref().store(std::make_shared<const std::string>(Known(code) ? code : std::string()));
}

failure::Result<bool> SetLangPref(const std::filesystem::path& home, std::string_view choice) {
  if (choice == "system") choice = {};
  if (!choice.empty() && !Known(choice)) return failure::Fail(strfmt::Sprintf("unknown language %q", choice));
  // Compares with the copy in memory, not the file, so LoadLangPref has to run first for an
  // unchanged choice to be recognised correctly.
  if (choice == SavedPref()) return false;
  const auto path = home / kLangFile;
  if (choice.empty()) {
    std::error_code ec;
    // A file that is already absent sets no error here.
    std::filesystem::remove(path, ec);
    if (ec) return failure::Fail("remove " + path.string() + ": " + ec.message());
  } else {
    safefile::WriteOptions opts;
    opts.mode = 0600;
    opts.atomic = false;
    if (auto ok = safefile::WriteFile(path, std::string(choice) + "\n", opts); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // Reached only once the disk step has succeeded, so a failure leaves the previous choice in
  // force.
  Pref().store(std::make_shared<const std::string>(choice));
  return true;
}

}  // namespace ostrel::i18n
