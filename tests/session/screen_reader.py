"""The application as a screen reader reaches it: through AT-SPI (pyatspi), on the accessibility bus
of the session bus in DBUS_SESSION_BUS_ADDRESS. Run with the system's /usr/bin/python3.

    screen_reader.py tree                    prints the application's tree: role, name and states
    screen_reader.py app                     the application "Velunor" is on the bus
    screen_reader.py tray                    it has a push button "Velunor" (the tray icon)
    screen_reader.py open-panel              presses that button
    screen_reader.py panel                   it has a shown frame "Velunor" (the panel) with the camera tile
    screen_reader.py focus NAME              moves the focus to the panel's push button NAME
    screen_reader.py focused-is NAME         the panel's focused control is a push button named NAME
    screen_reader.py press-and-hear NAME NEW presses the push button NAME and waits up to 30 s for the
                                             name change to NEW of a focused push button (what a screen
                                             reader speaks)

Exits 0 when what it checks holds, 1 otherwise (saying what it found instead).
"""

import sys

import pyatspi
from gi.repository import GLib

APP = "Velunor"


def application():
    desktop = pyatspi.Registry.getDesktop(0)
    for index in range(desktop.childCount):
        app = desktop.getChildAtIndex(index)
        if app is not None and app.name == APP:
            return app
    return None


def states(accessible):
    return accessible.getState()


def describe(accessible):
    shown = states(accessible)
    flags = [name for name, state in (("showing", pyatspi.STATE_SHOWING), ("focused", pyatspi.STATE_FOCUSED),
                                      ("enabled", pyatspi.STATE_ENABLED)) if shown.contains(state)]
    return "%s %r [%s]" % (accessible.getRoleName(), accessible.name, " ".join(flags))


def walk(accessible, depth=0, limit=40):
    yield depth, accessible
    if depth >= limit:
        return
    for index in range(accessible.childCount):
        child = accessible.getChildAtIndex(index)
        if child is not None:
            yield from walk(child, depth + 1, limit)


def panel():
    app = application()
    if app is None:
        return None
    for index in range(app.childCount):
        child = app.getChildAtIndex(index)
        if (child is not None and child.getRole() == pyatspi.ROLE_FRAME and child.name == APP
                and states(child).contains(pyatspi.STATE_SHOWING)
                and any(a.name.startswith("Turn Camera Privacy") for _, a in walk(child))):
            return child
    return None


def button_in(root, name):
    for _, accessible in walk(root):
        if accessible.getRole() == pyatspi.ROLE_PUSH_BUTTON and accessible.name == name:
            return accessible
    return None


def focused_in(root):
    for _, accessible in walk(root):
        if states(accessible).contains(pyatspi.STATE_FOCUSED) and accessible.getRole() != pyatspi.ROLE_FRAME:
            return accessible
    return None


def press(accessible):
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in ("press", "Press"):
            return action.doAction(index)
    return False


def fail(message):
    print(message)
    sys.exit(1)


def main(command, *arguments):
    if command == "tree":
        app = application()
        if app is None:
            fail("no application %s on the bus" % APP)
        for depth, accessible in walk(app):
            print("  " * depth + describe(accessible))
        return
    if command == "app":
        if application() is None:
            fail("no application %s on the bus" % APP)
        return
    if command in ("tray", "open-panel"):
        app = application()
        tray = app and next((app.getChildAtIndex(i) for i in range(app.childCount)
                             if app.getChildAtIndex(i).getRole() == pyatspi.ROLE_PUSH_BUTTON
                             and app.getChildAtIndex(i).name == APP), None)
        if tray is None:
            fail("no tray icon among the application's children: %s" %
                 [describe(app.getChildAtIndex(i)) for i in range(app.childCount)] if app else "no application")
        if command == "open-panel" and not press(tray):
            fail("the tray icon has no press action")
        return
    if command == "panel":
        if panel() is None:
            app = application()
            fail("no shown frame %s holding the camera tile among the application's children: %s" %
                 (APP, [describe(app.getChildAtIndex(i)) for i in range(app.childCount)] if app else "none"))
        return
    shown = panel()
    if shown is None:
        fail("the panel is not in the application's tree")
    if command == "focus":
        target = button_in(shown, arguments[0])
        if target is None or not target.queryComponent().grabFocus():
            fail("no push button %r to focus" % arguments[0])
        return
    if command == "focused-is":
        focused = focused_in(shown)
        if focused is None or focused.getRole() != pyatspi.ROLE_PUSH_BUTTON or focused.name != arguments[0]:
            fail("focused: %s" % (describe(focused) if focused else "nothing"))
        return
    if command == "press-and-hear":
        name, new_name = arguments
        target = button_in(shown, name)
        if target is None:
            fail("no push button %r in the panel" % name)
        heard = []
        spoken = []

        def on_name(event):
            source = event.source
            heard.append(describe(source))
            if (source.getRole() == pyatspi.ROLE_PUSH_BUTTON and source.name == new_name
                    and states(source).contains(pyatspi.STATE_FOCUSED)):
                spoken.append(source.name)
                pyatspi.Registry.stop()

        pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")

        def start():
            if not press(target):
                heard.append("no press action")
                pyatspi.Registry.stop()
            return False

        GLib.idle_add(start)
        GLib.timeout_add_seconds(30, lambda: pyatspi.Registry.stop() or False)
        pyatspi.Registry.start()
        if not spoken:
            fail("heard: %s" % heard)
        return
    fail("unknown command %s" % command)


main(*sys.argv[1:])
