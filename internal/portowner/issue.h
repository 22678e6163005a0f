#ifndef OSTREL_INTERNAL_PORTOWNER_ISSUE_H_
#define OSTREL_INTERNAL_PORTOWNER_ISSUE_H_

// A core start that failed on a busy listen address: which setting holds it,
// a free port close by, and who holds it.

#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/profile/profile.h"
#include "internal/portowner/owner.h"

namespace ostrel::portowner {

// The issue for a start error text, or nullopt when the text is not about a
// busy address.
std::optional<api::StartIssue> PortIssue(std::string_view error_text, const profile::Profile& p);

// A listenable address on the host of `busy`, at most 50 ports above it,
// skipping the profile's own ports; empty when none.
std::string FreeNear(std::string_view busy, const profile::Profile& p);

// Whether one of the profile's listen settings has exactly this port text.
bool OstrelPort(const profile::Profile& p, std::string_view port);

// Both paths (links followed) name the same file.
bool SameFile(const std::string& a, const std::string& b);

// Fills the holder fields of `issue` from the process listening on its port.
// `app_exe` is this program's executable; empty: the running process's own.
void NamePortHolder(api::StartIssue& issue, const std::string& app_exe,
                    const Options& opts = {});

}  // namespace ostrel::portowner

#endif  // OSTREL_INTERNAL_PORTOWNER_ISSUE_H_
