// One client of the mixed port: the first byte picks how the server's reads
// are cut and whether a login is required, the rest is what the client
// sends.

#include "internal/fuzz/fuzz.h"
#include "internal/proxycore/inbound/memory.h"

using namespace ostrel;
using namespace ostrel::proxycore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  inbound::MemoryClient client;
  client.chunk = data[0] & 0x0f;
  if (data[0] & 0x10) client.users = {{"u", "p"}};
  client.input.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto r = inbound::ServeMixedFromMemory(client, std::chrono::seconds(20));
  fuzz::Check(r.finished, "the server is done with a client that has ended");
  fuzz::Check(r.closed, "the server closes the client");
  return 0;
}
