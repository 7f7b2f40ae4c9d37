"""Reads the application's geometry report for the session helpers.

    report.py REPORT EXPRESSION
    report.py --serve REPORT

prints the value of a Python expression over the report, given as r, with two helpers:
window(KEY), a window by its key, and control(WINDOW, PATH), a control of that window whose path is
PATH or ends in "/PATH" (the first one shown, else the first one listed). Lists, dictionaries and
booleans are printed as JSON, anything else as text; a missing window or control, or an unreadable
report, prints nothing and exits 1.

With --serve it answers one expression a line from its standard input, reading the report afresh
for each, until the input ends: "0" and the value, or "1" alone, each answer ended by a NUL byte.
On a busy machine starting Python takes seconds; the session starts it once.
"""

import json
import sys


def value_of(path, expression):
    """The text the expression's value prints as, or None."""
    try:
        with open(path, encoding="utf-8") as file:
            report = json.load(file)

        def window(key):
            return report["windows"][key]

        def control(window_key, path):
            controls = window(window_key)["controls"]
            matches = [value for key, value in controls.items() if key == path or key.endswith("/" + path)]
            shown = [value for value in matches if value["visible"]]
            return (shown or matches)[0]

        value = eval(expression, {}, {"r": report, "window": window, "control": control})
    except (OSError, ValueError, LookupError, TypeError):
        return None
    if value is None:
        return None
    return json.dumps(value) if isinstance(value, (dict, list, bool)) else str(value)


def main():
    if sys.argv[1] == "--serve":
        for line in sys.stdin:
            value = value_of(sys.argv[2], line.rstrip("\n"))
            sys.stdout.write("1\0" if value is None else "0" + value.replace("\0", "") + "\0")
            sys.stdout.flush()
        return
    value = value_of(sys.argv[1], sys.argv[2])
    if value is None:
        sys.exit(1)
    print(value)


main()
