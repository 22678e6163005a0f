#ifndef OSTREL_INTERNAL_PROXYCORE_SSH_SSH_H_
#define OSTREL_INTERNAL_PROXYCORE_SSH_SSH_H_

// The "ssh" outbound: every connection is a direct-tcpip channel of one SSH
// session (libssh) to the server, made on the first connection and reused
// by the later ones until it breaks; the next connection then makes a new
// one.
//
// Outbound keys, besides "server", "server_port" and the dial keys
// ("detour", "connect_timeout", "domain_strategy", "domain_resolver"):
//   "user"                    login name
//   "password"                password authentication
//   "private_key"             public-key authentication: the key's text
//   "private_key_path"        ... or the key's file
//   "private_key_passphrase"  passphrase of an encrypted key
//   "host_key"                accepted server keys, each "type base64
//                             [comment]" as in authorized_keys or
//                             known_hosts; when given, a server whose key
//                             is not among them is refused
//   "host_key_algorithms"     host key algorithms offered, in order
// A private key is tried first, then the password.
//
// libssh blocks, so a session runs on a thread of its own (started with
// the first connection); the streams it hands out belong to the executors
// of the connections that asked for them and never wait on that thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/failure/error.h"
#include "internal/proxycore/adapter/dialer.h"
#include "internal/proxycore/adapter/registry.h"
#include "internal/tree/tree.h"

namespace ostrel::proxycore::ssh {

struct Options {
  std::string server;
  std::uint16_t server_port = 0;
  adapter::DialOptions dial;
  std::string user;
  std::string password;
  std::string private_key;
  std::string private_key_path;
  std::string private_key_passphrase;
  std::vector<std::string> host_key;
  std::vector<std::string> host_key_algorithms;
};

// Reads an "ssh" outbound object; failures name the key path
// ("outbounds[3].host_key[0]: not an SSH public key").
failure::Result<Options> DecodeOptions(const tree::Tree& object, std::string_view path);

// Adds "ssh" to the outbound registry.
void RegisterOutbound(adapter::Registries& registries);

}  // namespace ostrel::proxycore::ssh

#endif  // OSTREL_INTERNAL_PROXYCORE_SSH_SSH_H_
