/*
 * Cuts an executable path down to the name shown: "/Applications/Foo.app/Contents/MacOS/foo" gives
 * "Foo" through the first ".app/", while "C:/bin/foo.exe" gives "foo" through its last element.
 */
#include "internal/daemon/base/appname.h"

namespace ostrel::daemon {
namespace {

std::string_view LastElement(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string DisplayName(std::string_view path) {
  if (const std::size_t app = path.find(".app/"); app != std::string_view::npos) {
    return std::string(LastElement(path.substr(0, app)));
  }
  std::string_view name = LastElement(path);
  if (name.size() > 3 && name.ends_with(".exe")) name.remove_suffix(4);
  return std::string(name);
}

}  // namespace ostrel::daemon
