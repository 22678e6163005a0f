/*
 * Starts the shared HTTP server with the helper's options and a fixed write timeout of 30 seconds,
 * adapting the callback that returns whole responses to a handler. A failure to listen goes back
 * to the caller before any object is made, and destruction runs the same Stop.
 */
#include "internal/core/remote/server.h"

#include <utility>

#include "internal/failure/try.h"

namespace ostrel::remote {

failure::Result<std::unique_ptr<Server>> Server::Listen(Options options, Serve serve) {
  httpserve::Server::Options o;
  o.socket = std::move(options.socket);
  o.owner_uid = options.owner_uid;
  o.admit = std::move(options.admit);
  o.workers = options.workers;
  o.body_limit = options.body_limit;
  o.header_timeout = options.header_timeout;
  o.body_timeout = options.body_timeout;
  o.idle_timeout = options.idle_timeout;
  o.write_timeout = std::chrono::seconds(30);
  OSTREL_TRY_ASSIGN(auto s, httpserve::Server::Listen(std::move(o), httpserve::WholeAnswers(std::move(serve))));
  return std::make_unique<Server>(std::move(s));
}

Server::~Server() { Stop(); }

const std::string& Server::socket() const { return server_->Addr(); }

void Server::Stop() { server_->Stop(); }

}  // namespace ostrel::remote
