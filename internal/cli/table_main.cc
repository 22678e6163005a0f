#include <vector>

#include "internal/cli/cli.h"
#include "internal/cli/dispatch.h"
#include "internal/cli/hosting.h"
#include "internal/cli/rows.h"

// The program's one table and entry, apart from the build steps so that
// tests of those link without the rows.

namespace ostrel::cli {

const std::vector<Command>& Table() {
  // The schema handler reads the finished table through its address.
  static const std::vector<Command> table = BuildTable(
      [] {
        std::vector<Command> rows = Rows();
        for (auto& w : WebDAVCommands()) rows.push_back(std::move(w));
        return rows;
      }(),
      Registry(), &table);
  return table;
}

int Main(const std::vector<std::string>& args, int stdin_fd, int stdout_fd, int stderr_fd) {
  DispatchOptions options;
  options.default_home = [] { return DefaultHome(); };
  return Dispatch(Table(), options, args, stdin_fd, stdout_fd, stderr_fd);
}

}  // namespace ostrel::cli
