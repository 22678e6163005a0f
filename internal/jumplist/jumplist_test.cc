/*
 * Checks from tables and single values which arguments count as a jump, and that each kind of jump
 * keeps its kind and mode as a tray action.
 */
#include "internal/jumplist/jumplist.h"

#include <gtest/gtest.h>

namespace ostrel::jumplist {
namespace {

TEST(JumpListTest, Parse) {
  // The refused rows cover wrong letter case, trailing text, an empty value, missing dashes and a
  // second argument, which spoils even a valid jump.
  struct Case {
    std::vector<std::string> args;
    std::optional<Action> want;
  } cases[] = {
      {{"--jump=open"}, Action{.kind = "open"}},
      {{"--jump=quit"}, Action{.kind = "quit"}},
      {{"--jump=mode:global"}, Action{.kind = "mode", .mode = "global"}},
      {{"--jump=mode:Global"}, std::nullopt},
      {{"--jump=mode:fast"}, std::nullopt},
      {{"--jump=mode:"}, std::nullopt},
      {{"--jump=openx"}, std::nullopt},
      {{"--jump=OPEN"}, std::nullopt},
      {{"--jump="}, std::nullopt},
      {{"jump=open"}, std::nullopt},
      {{"--jump=open", "--hidden"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.args), c.want) << (c.args.empty() ? "(none)" : c.args[0]);
  }
}

TEST(JumpListTest, ToTray) {
  EXPECT_EQ(ToTray({.kind = "mode", .mode = "direct"}), (traymenu::Action{.kind = "mode", .mode = "direct"}));
  EXPECT_EQ(ToTray({.kind = "open"}), traymenu::Action{.kind = "open"});
  EXPECT_EQ(ToTray({.kind = "quit"}), traymenu::Action{.kind = "quit"});
}

}  // namespace
}  // namespace ostrel::jumplist
