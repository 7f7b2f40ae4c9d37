// How the application reads to assistive technology (AT-SPI on this desktop), beyond what Qt gives a
// widget by its class:
// - the application's children are its shown windows, the panel popup and the tray icon included
//   (Qt leaves popups out, so a screen reader would never find the panel);
// - windows are frames named by their title, an editor sheet a dialog; a card named by its title is a
//   panel (whenever it was first asked for), other containers are fillers;
// - the kit's own buttons are push buttons, check boxes ("toggleSwitch"), radio buttons ("segment")
//   or page tabs (a settings sidebar row, selected when its page is shown), whose press runs their
//   action only while it is on (see keyboard_focus.h), and Return, Enter and Space press them;
// - hidden parts (a notice that does not apply) are left out of the tree;
// - text a widget marks with the property "accessibleHeading" is a heading.
//
// Widgets choose their role with the dynamic property "accessibleRole" (a QAccessible::Role) and a
// page tab's selection with "accessibleSelected".
#pragma once

#include <QAccessible>
#include <QString>
#include <functional>

class QWidget;

namespace velunor {

// Installs the application's interfaces; later calls do nothing. Before the first window is shown.
void installAccessibility();

// What the tray icon does when a screen reader presses it (the icon's own click). The tray icon's
// window is Qt's; the extra that owns the icon tells it here. An empty action unsets it.
void setTrayIconAccessibleAction(std::function<void()> press, QString name);

// Shortcut texts as they are read: "⇧⌘M" becomes "Shift Command M". Other text is unchanged.
QString spokenShortcut(const QString& shortcut);

}  // namespace velunor
