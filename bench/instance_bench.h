#ifndef OSTREL_BENCH_INSTANCE_BENCH_H_
#define OSTREL_BENCH_INSTANCE_BENCH_H_

// Benchmarks' engine instances over a core document, with our own group
// types registered.

#include <cstdio>
#include <memory>

#include "internal/core/inproc/boxcontext.h"
#include "internal/proxycore/instance/config.h"
#include "internal/proxycore/instance/instance.h"
#include "internal/tree/tree.h"

namespace ostrel::bench {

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
