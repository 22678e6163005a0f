#ifndef OSTREL_INTERNAL_PROFILE_CVR_H_
#define OSTREL_INTERNAL_PROFILE_CVR_H_

// Override files of another Clash GUI ("CVR" files): a Merge file (keys
// such as "prepend-rules") or a sequence file ("prepend", "append" and
// "delete" of one kind of item) turned into one override, with the rule
// sets its rules need and what could not be carried over. Scripts are
// refused: they are never run.

#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "internal/failure/error.h"
#include "internal/profile/clash.h"
#include "internal/profile/profile.h"
#include "internal/tree/record.h"

namespace ostrel::profile {

struct CVRImport {
  Override override_;
  std::vector<RuleSet> rule_sets;  // those the override's rules need and the profile lacks, by first use
  std::vector<ImportWarning> skipped;

  static constexpr auto kFields = std::tuple{
      tree::Always("override", &CVRImport::override_),
      tree::Omitempty("rule_sets", &CVRImport::rule_sets),
      tree::Omitempty("skipped", &CVRImport::skipped),
  };
  friend bool operator==(const CVRImport&, const CVRImport&) = default;
};

// Whether the profile has a node or group of that name.
using NameExists = std::function<bool(std::string_view)>;

// `kind`: empty (told from the file), "merge", "rules", "proxies", "groups"
// or "proxy-groups". `main_group`: the profile's first select group, or
// empty. `exists` may be empty (every name counts as present). Failures:
// "this is a CVR Script; Ostrel does not run scripts", "not a CVR override
// file: %v", "the file is empty", "kind %q: want %s", and the kind
// mismatches of a sequence or Merge file.
failure::Result<CVRImport> CVRToOverride(std::string_view data, std::string_view kind, std::string_view name,
                                         std::string_view scope, std::string_view main_group, const NameExists& exists,
                                         const std::vector<std::string>& rule_sets);

// Whether the first line that is neither blank nor a comment starts like a
// script.
bool LooksLikeScript(std::string_view data);

// "rules", "proxies", "groups", or empty when a sequence file does not tell.
std::string GuessSequence(const tree::Tree& file);

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_CVR_H_
