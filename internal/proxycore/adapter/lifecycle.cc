#include "internal/proxycore/adapter/lifecycle.h"

namespace ostrel::proxycore::adapter {

void StartScope::AddCloser(std::function<void()> closer) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      closers_.push_back(std::move(closer));
      return;
    }
  }
  if (closer) closer();
}

void StartScope::Close() {
  std::vector<std::function<void()>> run;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    run.swap(closers_);
  }
  for (auto it = run.rbegin(); it != run.rend(); ++it) {
    if (*it) (*it)();
  }
}

bool StartScope::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

}  // namespace ostrel::proxycore::adapter
