#ifndef OSTREL_BENCH_INSTANCE_BENCH_H_
#define OSTREL_BENCH_INSTANCE_BENCH_H_

// Benchmarks' engine instances over a core document, with our own group
// types registered.

#include <cstdio>
#include <memory>
#include <string>

#include "internal/core/inproc/boxcontext.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/tree/tree.h"

namespace ostrel::bench {

// `n` server outbounds "node-0000"...: every third trojan over TLS, the
// others shadowsocks; their tags are appended to `tags`.
inline tree::Tree ServerNodes(int n, tree::Tree& tags) {
  tree::Tree out = tree::Tree::array();
  for (int i = 0; i < n; ++i) {
    char tag[16];
    std::snprintf(tag, sizeof tag, "node-%04d", i);
    tree::Tree o = {{"tag", tag},
                    {"server", "s" + std::to_string(i) + ".example.test"},
                    {"server_port", 443},
                    {"password", "secret"}};
    if (i % 3 == 0) {
      o["type"] = "trojan";
      o["tls"] = tree::Tree{{"enabled", true}, {"server_name", "sni.example.test"}};
    } else {
      o["type"] = "shadowsocks";
      o["method"] = "aes-128-gcm";
    }
    out.push_back(std::move(o));
    tags.push_back(tag);
  }
  return out;
}

// An instance of `doc` with `workers` threads, started unless told not to;
// nullptr (the reason on stderr) when the document or the start fails.
inline std::unique_ptr<proxycore::instance::Instance> MakeInstance(const tree::Tree& doc, int workers,
                                                                   bool start = true) {
  namespace instance = proxycore::instance;
  auto regs = core::inproc::BoxContext(nullptr);
  auto opts = instance::Decode(regs, doc);
  if (!opts) {
    std::fprintf(stderr, "bench: %s\n", opts.error().message.c_str());
    return nullptr;
  }
  instance::InstanceOptions io;
  io.console_log = false;
  io.workers = workers;
  auto inst = instance::Instance::Create(regs, std::move(*opts), io);
  if (!inst) {
    std::fprintf(stderr, "bench: %s\n", inst.error().message.c_str());
    return nullptr;
  }
  if (start && !(*inst)->Start()) return nullptr;
  return std::move(*inst);
}

}  // namespace ostrel::bench

#endif  // OSTREL_BENCH_INSTANCE_BENCH_H_
