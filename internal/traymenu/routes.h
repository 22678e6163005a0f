#ifndef OSTREL_INTERNAL_TRAYMENU_ROUTES_H_
#define OSTREL_INTERNAL_TRAYMENU_ROUTES_H_

// Private to traymenu: the "Apps & Sites" submenu.

#include <optional>

#include "internal/traymenu/texts.h"
#include "internal/traymenu/traymenu.h"

namespace ostrel::traymenu::internal {

// None when no application, category, site or rule list has a route.
std::optional<Item> RoutesItem(const Input& in, const Texts& tx);

}  // namespace ostrel::traymenu::internal

#endif  // OSTREL_INTERNAL_TRAYMENU_ROUTES_H_
