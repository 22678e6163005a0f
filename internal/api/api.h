#ifndef OSTREL_INTERNAL_API_API_H_
#define OSTREL_INTERNAL_API_API_H_

// Every record of the service's HTTP API. A file that reads a few of them
// includes their slice's header instead (error.h, change.h, rules.h, ...).

#include "internal/api/change.h"
#include "internal/api/error.h"
#include "internal/api/groups.h"
#include "internal/api/imports.h"
#include "internal/api/list.h"
#include "internal/api/nodes.h"
#include "internal/api/records.h"
#include "internal/api/rules.h"
#include "internal/api/rulesets.h"
#include "internal/api/settings.h"
#include "internal/api/sites.h"
#include "internal/api/status.h"
#include "internal/api/subscriptions.h"
#include "internal/api/traffic.h"
#include "internal/api/update.h"
#include "internal/api/usage.h"

#endif  // OSTREL_INTERNAL_API_API_H_
