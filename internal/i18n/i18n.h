#ifndef OSTREL_INTERNAL_I18N_I18N_H_
#define OSTREL_INTERNAL_I18N_I18N_H_

// The desktop program's own UI language ("en", "zh" or "zh-TW"): the saved
// choice in the data folder's app-lang file, else the session's locale.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"

namespace ostrel::i18n {

// One of kEn, kZh, kZhTW.
using Lang = std::string;

inline constexpr std::string_view kEn = "en";
inline constexpr std::string_view kZh = "zh";
inline constexpr std::string_view kZhTW = "zh-TW";

inline constexpr std::string_view kLangFile = "app-lang";

// The language of the first locale string that names English or Chinese;
// "en" when none does.
Lang Detect(const std::vector<std::string>& locales);

// $LANGUAGE split at ':', then $LC_ALL, $LC_MESSAGES and $LANG (each when
// not empty).
std::vector<std::string> EnvLangs();

// Detect over the environment as it is now.
Lang SystemLang();

// The saved choice when there is one, else SystemLang.
Lang AppLang();

// Reads app-lang of the folder into the saved choice; anything unreadable
// or unknown leaves it empty.
void LoadLangPref(const std::filesystem::path& home);

// Saves a choice ("en", "zh", "zh-TW"; "system" or empty to follow the
// session): writes or removes app-lang. Answers whether the choice changed.
// An unknown choice fails with "unknown language %q".
failure::Result<bool> SetLangPref(const std::filesystem::path& home, std::string_view choice);

}  // namespace ostrel::i18n

#endif  // OSTREL_INTERNAL_I18N_I18N_H_
