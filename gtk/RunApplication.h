// The application's entry point, for either toolkit: one KitWindow on a GtkApplication, run until
// the application quits.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <optional>

#include "glib/InstallLayout.h"
#include "gtk/ApplicationShell.h"

namespace orvelle::gtk {

using MakeShell =
    std::function<std::unique_ptr<ApplicationShell>(GtkApplication*, std::optional<InstallLayout>)>;

// Runs the application with the shell `makeShell` makes; returns the process's exit status.
int runApplication(const MakeShell& makeShell);

}  // namespace orvelle::gtk
