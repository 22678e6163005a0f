#ifndef OSTREL_INTERNAL_DAEMON_SERVER_LOGS_H_
#define OSTREL_INTERNAL_DAEMON_SERVER_LOGS_H_

// "GET /v1/logs": one list of log lines, or with follow=true a stream of
// newline-delimited JSON that pushes each new line as it is logged.

#include "internal/api/api.h"
#include "internal/daemon/server_http.h"

namespace ostrel::daemon {

class Operations;

// Reads and checks since, limit, level, source and q of the request's
// query; the first refusal (in that order) is a "bad_request".
api::Result<api::LogQuery> LogQueryOf(const Request& r);

// The handler of "GET /v1/logs".
httpserve::Handler LogsRoute(Operations& ops);

}  // namespace ostrel::daemon

#endif  // OSTREL_INTERNAL_DAEMON_SERVER_LOGS_H_
