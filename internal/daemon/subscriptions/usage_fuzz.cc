// The plan headers of any answer: a usage read from "Subscription-Userinfo"
// holds values in range and reads back the same from its own header form;
// a "Profile-Update-Interval" suggestion is a whole number of minutes of at
// most a year, in the duration form the interval setting stores.

#include <chrono>
#include <string>

#include "internal/daemon/subscriptions/usage.h"
#include "internal/duration/duration.h"
#include "internal/fuzz/fuzz.h"

using namespace ostrel;
using daemon::subscriptions::ParseUpdateInterval;
using daemon::subscriptions::ParseUserinfo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view header = fuzz::Text(data, size);

  if (auto u = ParseUserinfo(header)) {
    constexpr std::int64_t kMax = std::int64_t{1} << 62;
    fuzz::Check(u->upload >= 0 && u->upload <= kMax && u->download >= 0 && u->download <= kMax && u->total >= 0 &&
                    u->total <= kMax,
                "usage values lie in 0..2^62");
    std::string again = "upload=" + std::to_string(u->upload) + "; download=" + std::to_string(u->download) +
                        "; total=" + std::to_string(u->total);
    if (u->expire) {
      const auto secs = std::chrono::floor<std::chrono::seconds>(u->expire->at).time_since_epoch().count();
      fuzz::Check(secs > 0 && u->expire->at.time_since_epoch() % std::chrono::seconds(1) == std::chrono::nanoseconds(0),
                  "an expiry is a whole second after 1970");
      again += "; expire=" + std::to_string(secs);
    }
    fuzz::Check(ParseUserinfo(again) == u, "a usage reads back from its header form", again);
  }

  const std::string interval = ParseUpdateInterval(header);
  if (!interval.empty()) {
    auto d = duration::Parse(interval);
    fuzz::Check(d.has_value(), "a suggestion is a duration", interval);
    fuzz::Check(*d >= std::chrono::nanoseconds(0) && *d <= std::chrono::hours(8760) &&
                    *d % std::chrono::minutes(1) == std::chrono::nanoseconds(0),
                "a suggestion is whole minutes of at most a year", interval);
    fuzz::Check(duration::Format(*d) == interval, "a suggestion is in the stored form", interval);
  }
  return 0;
}
