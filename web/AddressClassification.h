// Which addresses belong to the local kit service: its workbench page (the origin's root, any
// fragment) and its sign-in start ("/auth/login"). Pure functions, callable from any thread.
#pragma once

#include <optional>

#include "web/Address.h"

namespace orvelle {

bool isWorkbenchPage(const std::optional<Address>& address, const std::optional<Address>& origin);
bool isSignInStart(const std::optional<Address>& address, const std::optional<Address>& origin);

// A document is a workbench page only when the address it was loaded from is one and so is its
// current address: a page can rewrite its address (history.replaceState), not where it came from.
bool isWorkbenchDocument(const std::optional<Address>& loadedFrom,
                         const std::optional<Address>& current,
                         const std::optional<Address>& origin);

}  // namespace orvelle
