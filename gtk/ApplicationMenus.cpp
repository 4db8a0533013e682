#include "gtk/ApplicationMenus.h"

#include <string>
#include <utility>

#include "glib/CallbackData.h"

namespace orvelle::gtk {
namespace {

// Titles carry their mnemonic after an underscore, as GTK reads them: Alt and the letter open a
// menu of the bar, the letter alone chooses an item of an open menu.
struct EditAction {
  const char* name;
  const char* title;
  const char* accelerator;
  const char* command;  // WebKit's name of the editing command
};

constexpr EditAction kEditActions[] = {
    {"cut", "Cu_t", "<Control>x", "Cut"},
    {"copy", "_Copy", "<Control>c", "Copy"},
    {"paste", "_Paste", "<Control>v", "Paste"},
    {"select-all", "Select _All", "<Control>a", "SelectAll"},
};

struct ZoomAction {
  const char* name;
  ZoomChange change;
  // The key as typed on the main keyboard (plus takes Shift on most layouts, so Ctrl+= counts as
  // Ctrl+plus) and on the keypad.
  const char* accelerators[4];
};

constexpr ZoomAction kZoomActions[] = {
    {"zoom-in", ZoomChange::in, {"<Control>plus", "<Control>equal", "<Control>KP_Add", nullptr}},
    {"zoom-out", ZoomChange::out, {"<Control>minus", "<Control>KP_Subtract", nullptr, nullptr}},
    {"zoom-reset", ZoomChange::reset, {"<Control>0", "<Control>KP_0", nullptr, nullptr}},
};

using Activate = CallbackData<std::function<void()>>;

// The accelerator list has to end with a null pointer. Setting it replaces the shortcuts the
// action had before.
void setAccelerator(GtkApplication* application, const char* action, const char* accelerator) {
  const char* accels[] = {accelerator, nullptr};
  gtk_application_set_accels_for_action(application, action, accels);
}

}  // namespace

ApplicationMenus::ApplicationMenus(GtkApplication* application, MenuCommands commands)
    : commands_(std::move(commands)) {
  GActionMap* actions = G_ACTION_MAP(application);
  // The application's action map holds each action; the handler owns its `activate`.
  auto add = [&](const char* name, std::function<void()> activate) {
    g_autoptr(GSimpleAction) action = g_simple_action_new(name, nullptr);
    handlers_.emplace_back(
        action,
        g_signal_connect_data(
            action, "activate",
            G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) { Activate::of(data)(); }),
            Activate::make(std::move(activate)), Activate::destroyClosure, G_CONNECT_DEFAULT));
    g_action_map_add_action(actions, G_ACTION(action));
  };
  add("pair-kit", [this] { commands_.pairKit(); });
  add("quit", [this] { commands_.quit(); });
  for (const EditAction& edit : kEditActions)
    add(edit.name, [this, command = edit.command] { commands_.edit(command); });
  add("toggle-fullscreen", [this] { commands_.toggleFullScreen(); });
  for (const ZoomAction& zoom : kZoomActions)
    add(zoom.name, [this, change = zoom.change] { commands_.zoom(change); });

  g_autoptr(GMenu) menubar = g_menu_new();

  g_autoptr(GMenu) orvelle = g_menu_new();
  g_autoptr(GMenu) importSection = g_menu_new();
  g_menu_append(importSection, "_Import Kit Pairing…", "app.pair-kit");
  g_autoptr(GMenu) quitSection = g_menu_new();
  g_menu_append(quitSection, "_Quit Orvelle", "app.quit");
  // Sections are drawn with a separator between them.
  g_menu_append_section(orvelle, nullptr, G_MENU_MODEL(importSection));
  g_menu_append_section(orvelle, nullptr, G_MENU_MODEL(quitSection));
  g_menu_append_submenu(menubar, "_Orvelle", G_MENU_MODEL(orvelle));

  g_autoptr(GMenu) edit = g_menu_new();
  for (const EditAction& action : kEditActions) {
    const std::string detailed = std::string("app.") + action.name;
    g_menu_append(edit, action.title, detailed.c_str());
    setAccelerator(application, detailed.c_str(), action.accelerator);
  }
  g_menu_append_submenu(menubar, "_Edit", G_MENU_MODEL(edit));

  setAccelerator(application, "app.pair-kit", "<Control>i");
  setAccelerator(application, "app.quit", "<Control>q");
  setAccelerator(application, "app.toggle-fullscreen", "F11");
  for (const ZoomAction& zoom : kZoomActions) {
    const std::string detailed = std::string("app.") + zoom.name;
    gtk_application_set_accels_for_action(application, detailed.c_str(), zoom.accelerators);
  }
  gtk_application_set_menubar(application, G_MENU_MODEL(menubar));
}

}  // namespace orvelle::gtk
