#ifndef OSTREL_INTERNAL_TRAYMENU_TEXTS_H_
#define OSTREL_INTERNAL_TRAYMENU_TEXTS_H_

// Private to traymenu: the menu's words in one UI language.

#include <string>
#include <string_view>

namespace ostrel::traymenu::internal {

struct Texts {
  std::string core_on;  // followed by the listen address
  std::string core_off;
  std::string start;
  std::string stop;
  std::string_view system_proxy;
  std::string_view enhanced;
  std::string_view no_helper;
  std::string_view helper_missing;
  std::string_view helper_outdated;
  std::string_view rule;
  std::string_view global;
  std::string_view direct;
  std::string_view network_policy;  // one {} for the policy name
  std::string_view more_groups;     // one {} for the count
  std::string_view all_members;     // one {} for the count
  std::string_view test;
  std::string_view timeout;
  std::string_view copy_command;
  std::string open;
  std::string quit;
  std::string_view update_helper;
  std::string_view source_prefix;
  std::string_view all_sources;
  std::string_view hand_added;
  std::string_view apps_and_sites;
  std::string_view more_rows;  // one {} for the count
  std::string_view home_choice;
  std::string_view fastest;
  std::string_view route_direct;
  std::string_view by_default;
  std::string_view allow;
  std::string_view block;
  std::string_view custom;
  std::string_view always_from;
  std::string_view always_line;
};

// "zh-TW" and "zh" exactly pick the Chinese sets; anything else English.
Texts TextsFor(std::string_view language, std::string_view name);

// The display name of a site category; empty when there is none.
std::string_view CategoryName(std::string_view language, std::string_view id);

}  // namespace ostrel::traymenu::internal

#endif  // OSTREL_INTERNAL_TRAYMENU_TEXTS_H_
