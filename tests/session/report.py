"""Reads the application's geometry report for the session helpers.

    report.py REPORT EXPRESSION

prints the value of a Python expression over the report, given as r, with two helpers:
window(KEY), a window by its key, and control(WINDOW, PATH), a control of that window whose path is
PATH or ends in "/PATH" (the first one shown, else the first one listed). Lists, dictionaries and
booleans are printed as JSON, anything else as text; a missing window or control, or an unreadable
report, prints nothing and exits 1.
"""

import json
import sys


def main():
    try:
        with open(sys.argv[1], encoding="utf-8") as file:
            report = json.load(file)

        def window(key):
            return report["windows"][key]

        def control(window_key, path):
            controls = window(window_key)["controls"]
            matches = [value for key, value in controls.items() if key == path or key.endswith("/" + path)]
            shown = [value for value in matches if value["visible"]]
            return (shown or matches)[0]

        value = eval(sys.argv[2], {}, {"r": report, "window": window, "control": control})
    except (OSError, ValueError, LookupError, TypeError):
        sys.exit(1)
    if value is None:
        sys.exit(1)
    print(json.dumps(value) if isinstance(value, (dict, list, bool)) else value)


main()
