#ifndef OSTREL_INTERNAL_PROFILE_STARTER_H_
#define OSTREL_INTERNAL_PROFILE_STARTER_H_

// The profile a new data folder starts with, and the base of the imports.

#include <string>

#include "internal/profile/profile.h"

namespace ostrel::profile {

// A new starter profile owned by the caller: rule mode, one select group
// "Proxy" holding DIRECT, private and loopback ranges and China direct,
// the rest through "Proxy". `browser_listen` empty leaves that listener out.
Profile StarterProfile(std::string listen = "127.0.0.1:7890", std::string browser_listen = {});

}  // namespace ostrel::profile

#endif  // OSTREL_INTERNAL_PROFILE_STARTER_H_
