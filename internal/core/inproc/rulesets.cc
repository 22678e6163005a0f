#include "internal/core/inproc/rulesets.h"

#include <cstdint>
#include <span>

#include "internal/failure/try.h"
#include "internal/proxycore/ruleset/binary.h"
#include "internal/proxycore/ruleset/rule.h"

namespace ostrel::core::inproc {

namespace core = proxycore::ruleset;

failure::Result<std::string> CompileRuleSet(ruleset::Set set) {
  core::RuleSet out;
  out.version = 2;
  out.rules.reserve(set.size());
  for (ruleset::SetRule& r : set) {
    core::DefaultRule d;
    d.domain = std::move(r.domain);
    d.domain_suffix = std::move(r.domain_suffix);
    d.domain_keyword = std::move(r.domain_keyword);
    d.domain_regex = std::move(r.domain_regex);
    d.ip_cidr = std::move(r.ip_cidr);
    d.process_name = std::move(r.process_name);
    d.process_path = std::move(r.process_path);
    d.port = std::move(r.port);
    d.port_range = std::move(r.port_range);
    out.rules.emplace_back(std::move(d));
  }
  OSTREL_TRY_ASSIGN(auto bytes, core::WriteBinary(out, 2));
  return std::string(bytes.begin(), bytes.end());
}

failure::Status CheckRuleSet(std::string_view data) {
  return core::CheckBinary(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

void InstallRuleSetHooks() {
  ruleset::CompileBinary() = CompileRuleSet;
  ruleset::CheckBinary() = CheckRuleSet;
}

}  // namespace ostrel::core::inproc
