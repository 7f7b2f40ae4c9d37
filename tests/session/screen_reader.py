"""The application as a screen reader reaches it: through AT-SPI (pyatspi), on the accessibility bus
of the session bus in DBUS_SESSION_BUS_ADDRESS. Run with the system's /usr/bin/python3.

    screen_reader.py tree                    prints the application's tree: role, name and states
    screen_reader.py app                     the application "Velunor" is on the bus
    screen_reader.py tray                    it has a push button "Velunor" (the tray icon) whose
                                             description does not read its name again
    screen_reader.py open-panel              presses that button
    screen_reader.py panel                   it has a shown frame "Velunor" (the panel) with the camera tile
    screen_reader.py focus NAME              moves the focus to the panel's push button NAME
    screen_reader.py focused-is NAME         the panel's focused control is a push button named NAME
    screen_reader.py press-and-hear NAME NEW presses the push button NAME and waits up to 30 s for the
                                             name change to NEW of a focused push button (what a screen
                                             reader speaks)
    screen_reader.py press-once NAME NEW     presses the control NAME in any window and listens to every
                                             name change until NEW is heard and 2 s pass without another:
                                             NEW comes once, and no object is announced under the name it
                                             already had
    screen_reader.py press NAME              presses the control NAME (a button or page tab) in any window
    screen_reader.py toggle NAME             runs the Toggle action of the check box NAME in any window
    screen_reader.py panel-order NAME...     the panel reads these names in this order (others between)
    screen_reader.py children-of NAME NAME...  the shown group NAME in any window holds exactly these
                                             named children, in this order
    screen_reader.py no-frames               no object below the application's windows is a frame (the
                                             role of a window)
    screen_reader.py focused NAME            the focused control in any shown window is named NAME
    screen_reader.py listen focus NAME [--open]
    screen_reader.py listen alert TEXT [--press NAME]
                                             listens up to 15 s for what a screen reader speaks: the focus
                                             arriving on a control named NAME, or an alert saying TEXT
                                             appearing; with --open it presses the tray icon first, with
                                             --press the control NAME; without, it says "listening" once it
                                             listens, for the caller to act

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


def press(accessible, names=("press", "Press")):
    action = accessible.queryAction()
    for index in range(action.nActions):
        if action.getName(index) in names:
            return action.doAction(index)
    return False


def shown_windows():
    app = application()
    if app is None:
        return []
    return [app.getChildAtIndex(i) for i in range(app.childCount)
            if app.getChildAtIndex(i) is not None and states(app.getChildAtIndex(i)).contains(pyatspi.STATE_SHOWING)
            and app.getChildAtIndex(i).getRole() != pyatspi.ROLE_PUSH_BUTTON]


def named_anywhere(name, roles=None):
    for window in shown_windows():
        for _, accessible in walk(window):
            if accessible.name == name and (roles is None or accessible.getRole() in roles):
                return accessible
    return None


def listen_to_names(until, quiet_seconds=None, limit_seconds=30):
    """Runs the event loop, handing each name change to until(source, name); stops when it returns
    True and, given quiet_seconds, once that long has passed without another name change."""
    timer = []

    def stop_later():
        if timer:
            GLib.source_remove(timer.pop())
        timer.append(GLib.timeout_add_seconds(quiet_seconds, lambda: pyatspi.Registry.stop() or False))

    done = []

    def on_name(event):
        if until(event.source, event.any_data if isinstance(event.any_data, str) else event.source.name):
            done.append(True)
        if done:
            if quiet_seconds is None:
                pyatspi.Registry.stop()
            else:
                stop_later()

    pyatspi.Registry.registerEventListener(on_name, "object:property-change:accessible-name")
    GLib.timeout_add_seconds(limit_seconds, lambda: pyatspi.Registry.stop() or False)
    return on_name


def tray_icon(app):
    return next((app.getChildAtIndex(i) for i in range(app.childCount)
                 if app.getChildAtIndex(i).getRole() == pyatspi.ROLE_PUSH_BUTTON
                 and app.getChildAtIndex(i).name == APP), None)


def listen(what, name, trigger):
    """Waits for the focus to arrive on a control named name, or an alert saying name to appear,
    while trigger (or the caller, told "listening") makes it happen."""
    heard = []
    wanted = []

    def on_event(event):
        source = event.source
        if what == "focus":
            arrived = event.type.startswith("focus") or (event.type.endswith("focused") and event.detail1 == 1)
            if arrived:
                heard.append(describe(source))
                if source.name == name and states(source).contains(pyatspi.STATE_FOCUSED):
                    wanted.append(source)
        elif event.detail1 == 1:
            heard.append(describe(source))
            if source.getRole() == pyatspi.ROLE_ALERT and source.name == name:
                wanted.append(source)
        if wanted:
            pyatspi.Registry.stop()

    events = ["focus:", "object:state-changed:focused"] if what == "focus" else ["object:state-changed:showing"]
    pyatspi.Registry.registerEventListener(on_event, *events)
    # A call the application answers after it learnt that events of this kind are listened to: the
    # registry told it before it answered the registration.
    app = application()
    if app is None:
        fail("no application %s on the bus" % APP)
    for window in shown_windows():
        window.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)

    run_events(trigger, heard, 15)
    if not wanted:
        fail("heard: %s" % heard)


def run_events(trigger, heard, limit_seconds):
    """Runs the event loop until a listener stops it or limit_seconds pass, starting with trigger (an
    action, false when there was none to take) or, without one, saying "listening" for the caller."""

    def start():
        if trigger is None:
            print("listening", flush=True)
        elif not trigger():
            heard.append("no action to trigger")
            pyatspi.Registry.stop()
        return False

    GLib.idle_add(start)
    GLib.timeout_add_seconds(limit_seconds, lambda: pyatspi.Registry.stop() or False)
    pyatspi.Registry.start()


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
        tray = app and tray_icon(app)
        if tray is None:
            fail("no tray icon among the application's children: %s" %
                 [describe(app.getChildAtIndex(i)) for i in range(app.childCount)] if app else "no application")
        if command == "open-panel" and not press(tray):
            fail("the tray icon has no press action")
        if command == "tray" and tray.description.strip() in (tray.name, APP):
            fail("the tray icon's description reads its name again: %r" % tray.description)
        return
    if command == "panel":
        if panel() is None:
            app = application()
            fail("no shown frame %s holding the camera tile among the application's children: %s" %
                 (APP, [describe(app.getChildAtIndex(i)) for i in range(app.childCount)] if app else "none"))
        return
    if command == "press":
        target = named_anywhere(arguments[0], (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_PAGE_TAB))
        if target is None or not press(target):
            fail("no control %r to press" % arguments[0])
        return
    if command == "toggle":
        target = named_anywhere(arguments[0], (pyatspi.ROLE_CHECK_BOX,))
        if target is None or not press(target, ("toggle", "Toggle")):
            fail("no check box %r to toggle" % arguments[0])
        return
    if command == "children-of":
        group = named_anywhere(arguments[0], (pyatspi.ROLE_PANEL, pyatspi.ROLE_GROUPING))
        if group is None:
            fail("no group %r" % arguments[0])
        named = [group.getChildAtIndex(i).name for i in range(group.childCount)
                 if group.getChildAtIndex(i) is not None and group.getChildAtIndex(i).name]
        if named != list(arguments[1:]):
            fail("read as %s" % named)
        return
    if command == "focused":
        focused = [accessible for window in shown_windows() for _, accessible in walk(window)
                   if accessible.getRole() != pyatspi.ROLE_FRAME and states(accessible).contains(pyatspi.STATE_FOCUSED)]
        if [accessible.name for accessible in focused] != [arguments[0]]:
            fail("focused: %s" % ([describe(accessible) for accessible in focused] or "nothing"))
        return
    if command == "listen":
        what, name = arguments[:2]
        trigger = None
        if arguments[2:] == ("--open",):
            def trigger():
                tray = tray_icon(application())
                return tray is not None and press(tray)
        elif arguments[2:3] == ("--press",):
            target = named_anywhere(arguments[3], (pyatspi.ROLE_PUSH_BUTTON,))
            if target is None:
                fail("no control %r to press" % arguments[3])
            trigger = lambda: press(target)
        listen(what, name, trigger)
        return
    if command == "no-frames":
        frames = ["%s in %r" % (describe(accessible), window.name) for window in shown_windows()
                  for depth, accessible in walk(window) if depth > 0 and accessible.getRole() == pyatspi.ROLE_FRAME]
        if frames:
            fail("frames below a window: %s" % frames)
        return
    if command == "press-once":
        name, new_name = arguments
        target = named_anywhere(name, (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_PAGE_TAB))
        if target is None:
            fail("no control %r to press" % name)
        # Every object's name now, to tell a change from a repeat.
        known = {}
        for window in shown_windows():
            for _, accessible in walk(window):
                known[accessible] = accessible.name
        heard = []
        repeats = []

        def until(source, spoken):
            if known.get(source) == spoken:
                repeats.append(describe(source))
            known[source] = spoken
            heard.append(spoken)
            return spoken == new_name

        listen_to_names(until, quiet_seconds=2)
        GLib.idle_add(lambda: (press(target) or heard.append("no press action")) and False)
        pyatspi.Registry.start()
        if heard.count(new_name) != 1 or repeats:
            fail("heard %s; announced unchanged: %s" % (heard, repeats))
        return
    shown = panel()
    if shown is None:
        fail("the panel is not in the application's tree")
    if command == "panel-order":
        read = [accessible.name for _, accessible in walk(shown) if accessible.name]
        at = 0
        for name in read:
            if at < len(arguments) and name == arguments[at]:
                at += 1
        if at < len(arguments):
            fail("%r not read in order %s: %s" % (arguments[at], list(arguments), read))
        return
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
        run_events(lambda: press(target), heard, 30)
        if not spoken:
            fail("heard: %s" % heard)
        return
    fail("unknown command %s" % command)


main(*sys.argv[1:])
