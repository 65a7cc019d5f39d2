# The window as a screen reader (Orca) meets it over AT-SPI: every control's
# role, name and heading, which labels show, and the events a reader that
# announces changes hears while a keyboard plays, idle and during a check.
#
#   reader_test.py PROGRAM   (with DISPLAY set, on a session bus of its own)
#
# PROGRAM is reader_window: the window on the scripted driver, played through
# its standard input.
import os
import subprocess
import sys
import time

import pyatspi
from gi.repository import GLib

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL: " + what, flush=True)


def pump(seconds, until=lambda: False):
    context = GLib.MainContext.default()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        while context.iteration(False):
            pass
        if until():
            return True
        time.sleep(0.01)
    return until()


# The panel's children, in the form's order, as a reader should find them:
# role, name, showing while idle, the name of the heading it is labelled by.
IDLE_TREE = [
    ("label", "Input", True, None),
    ("label", "Press a key", False, None),
    ("label", "Press a key", False, "Press a key"),
    ("label", "Count down:", True, None),
    ("label", "Count down: 30", True, "Count down:"),
    ("label", "Number of keys pressed: 0", True, "Number of keys pressed: "),
    ("label", "BOX A", True, None),
    ("label", "BOX B", True, None),
    ("label", "Number of keys pressed: ", True, None),
    ("combo box", "Input", True, "Input"),
    ("push button", "Reset", True, None),
    ("push button", "Start", True, None),
    ("text", "BOX B", True, "BOX B"),
    ("text", "BOX A", True, "BOX A"),
    ("text", "Explanation", True, None),
]
KEY_LABEL, NOTE_LABEL, COUNT_DOWN, KEY_COUNTER, RESET, START, BOX_B, BOX_A = 1, 2, 4, 5, 10, 11, 12, 13

heard = []


def listen(event):
    # Qt gives a name change's new name only through the control itself: it
    # is read here, as a reader reads it on hearing the change.
    if event.type.endswith("accessible-name"):
        said = event.source.name
    elif event.type.startswith("object:state-changed"):
        said = "on" if event.detail1 else "off"
    else:
        said = event.any_data
    heard.append((event.type, event.source.getIndexInParent(), str(said)))


# Listening before the program starts: Qt's bridge sends only the kinds of
# event some reader listens to, and reads that list as it starts.
for kind in ("object:text-changed:insert", "object:property-change:accessible-name", "object:state-changed:showing"):
    pyatspi.Registry.registerEventListener(listen, kind)

environment = dict(os.environ, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_QPA_PLATFORM="xcb")
program = subprocess.Popen([sys.argv[1]], env=environment, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
try:
    if program.stdout.readline().strip() != "ready":
        sys.exit("the window did not start")

    application = None

    def found():
        global application
        for candidate in pyatspi.Registry.getDesktop(0):
            if candidate is not None and candidate.get_process_id() == program.pid and candidate.childCount > 0:
                application = candidate
        return application is not None

    if not pump(20, found):
        sys.exit("the window did not reach the accessibility registry")
    window = application[0]
    panel = window[0]

    def state(index):
        control = panel[index]
        labels = [relation.getTarget(0).name for relation in control.getRelationSet()
                  if relation.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        return (control.getRoleName(), control.name, control.getState().contains(pyatspi.STATE_SHOWING),
                labels[0] if labels else None)

    print("the tree while idle:")
    for index, expected in enumerate(IDLE_TREE):
        seen = state(index)
        print("  %r" % (seen,))
        check(seen == expected, "control %d is %r, not %r" % (index, seen, expected))
    check(panel.childCount == len(IDLE_TREE), "the panel has %d controls" % panel.childCount)

    def play(status, first, second):
        program.stdin.write("%d %d %d\n" % (status, first, second))
        program.stdin.flush()
        if program.stdout.readline().strip() != "sent":
            sys.exit("the window did not take the message")

    def hear(kind, index, text, seconds=5):
        def match():
            return any(event[0] == kind and event[1] == index and text in event[2] for event in heard)
        check(pump(seconds, match), "no %s on control %d with %r; heard %r" % (kind, index, text, heard))

    def press(index):
        action = panel[index].queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        action.doAction(names.index("Press"))

    # Idle: each message is a line in BOX A, whether or not BOX A has the focus.
    play(144, 62, 90)
    hear("object:text-changed:insert", BOX_A, "62 - 90 - 144")
    check(not any(event[0].startswith("object:text-changed") and event[1] == BOX_B for event in heard),
          "BOX B changed while idle")

    # A check: the labels show, the press is a line in BOX B, and the key
    # counter and the last note say their new values.
    del heard[:]
    press(START)
    hear("object:state-changed:showing", KEY_LABEL, "on")
    hear("object:state-changed:showing", NOTE_LABEL, "on")
    check(state(KEY_LABEL)[2] and state(NOTE_LABEL)[2], "the labels of a check do not show during it")
    play(144, 60, 100)
    hear("object:text-changed:insert", BOX_B, "60 - 100 - 144 <-- Press")
    hear("object:property-change:accessible-name", KEY_COUNTER, "Number of keys pressed: 1")
    hear("object:property-change:accessible-name", NOTE_LABEL, "Press a key: You pressed a C")
    hear("object:property-change:accessible-name", COUNT_DOWN, "Count down: 29", seconds=3)
    play(128, 60, 64)
    hear("object:text-changed:insert", BOX_B, "60 - 64 - 128 <-- Release")
    hear("object:property-change:accessible-name", KEY_COUNTER, "Number of keys pressed: 0")

    # Reset: the labels of a check are hidden from the reader again.
    del heard[:]
    press(RESET)
    hear("object:state-changed:showing", KEY_LABEL, "off")
    hear("object:state-changed:showing", NOTE_LABEL, "off")
    check(pump(5, lambda: not state(KEY_LABEL)[2] and not state(NOTE_LABEL)[2]),
          "the labels of a check still show after Reset")
finally:
    program.stdin.close()
    program.wait(10)

if failures:
    sys.exit("%d failures" % len(failures))
print("the reader heard everything")
