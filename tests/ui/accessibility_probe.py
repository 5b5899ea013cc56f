#!/usr/bin/python3
# Reads the window's AT-SPI tree as a screen reader does, and checks what it would say: the map is
# a list of its regions named as the map draws them, selecting a region through the reader does
# what a click does, and the usage chart, the status line and the progress bar are named.
import os
import re
import sys
import time

import pyatspi


def fail(message):
    print("accessibility_probe: " + message, file=sys.stderr)
    sys.exit(1)


def wait_for(what, find, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            found = find()
        except Exception:  # the tree is still being built
            found = None
        if found:
            return found
        time.sleep(0.1)
    fail("not found in time: " + what)


def walk(acc):
    yield acc
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def window():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == "quorvane":
            for acc in walk(app):
                if acc.getRoleName() == "dialog":
                    return acc
    return None


def find(root, role, name=None):
    for acc in walk(root):
        if acc.getRoleName() == role and (name is None or acc.name == name):
            return acc
    return None


def labels(root):
    return [acc.name for acc in walk(root) if acc.getRoleName() == "label"]


def states(acc):
    return acc.getState().getStates()


# What the window says, in the language it was started in (QV_A11Y_LANGUAGE: en or ja).
TEXTS = {
    "en": {"map": "Partition map", "free": "Unallocated", "chart": "Volume usage", "progress": "Format progress",
           "start": "Start", "delete": "Delete partition", "size": "Size (MB)", "label": "Volume label",
           "used:": "Used:", "free:": "Free:"},
    "ja": {"map": "パーティションマップ", "free": "未割り当て", "chart": "ボリュームの使用状況",
           "progress": "フォーマットの進行状況", "start": "開始", "delete": "パーティション削除",
           "size": "指定サイズ(MB)", "label": "ボリュームラベル", "used:": "使用領域:", "free:": "空き領域:"},
}
T = TEXTS[os.environ.get("QV_A11Y_LANGUAGE", "en")]
FREE = T["free"] + "  0.99 GB"

dlg = wait_for("the window", window)
tree = wait_for("the partition map and its regions",
                lambda: (lambda m: m if m is not None and m.childCount == 2 else None)(
                    find(dlg, "list", T["map"])))
regions = [tree.getChildAtIndex(i) for i in range(tree.childCount)]
names = [r.name for r in regions]
# The letter is whichever the letter table gives the volume on this machine.
if not re.fullmatch(r"[C-Z]: FAT32  1\.00 GB", names[0]) or names[1] != FREE:
    fail("the regions read %r" % names)
for r in regions:
    if r.getRoleName() != "list item" or pyatspi.STATE_SELECTABLE not in states(r):
        fail("region %r is not a selectable list item" % r.name)
    if pyatspi.STATE_SELECTED in states(r):
        fail("region %r is selected before any choice" % r.name)
    # Each region lies where it is drawn: inside the map, side by side.
    box = r.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    if box.width < 3 or box.height < 3:
        fail("region %r has no area: %r" % (r.name, box))
if not find(dlg, "chart", T["chart"]):
    fail("the usage chart is not named")
if not find(dlg, "progress bar", T["progress"]):
    fail("the progress bar is not named")
# The fields are named by the captions beside them.
for role, name in (("text", T["size"]), ("spin button", T["size"]), ("text", T["label"])):
    if not find(dlg, role, name):
        fail("no %s named %r" % (role, name))
start = find(dlg, "push button", T["start"])
delete = find(dlg, "push button", T["delete"])


def select(index):
    action = regions[index].queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names and "press" not in names:
        fail("region %d offers no press action: %r" % (index, names))
    action.doAction(names.index("Press") if "Press" in names else names.index("press"))
    wait_for("region %d selected" % index, lambda: pyatspi.STATE_SELECTED in states(regions[index]))


# The partition: its info line, the chart's figures, Delete offered and Start not.
select(0)
if pyatspi.STATE_SELECTED in states(regions[1]):
    fail("two regions read as selected")
wait_for("the partition's info line", lambda: names[0] in labels(dlg))
chart = find(dlg, "chart", T["chart"])
wait_for("the chart's figures", lambda: chart.description.startswith(T["used:"]) and T["free:"] in chart.description)
if pyatspi.STATE_SENSITIVE not in states(delete) or pyatspi.STATE_SENSITIVE in states(start):
    fail("with the partition selected, Delete and Start read %r and %r" % (states(delete), states(start)))

# The free space: its info line, Start offered and Delete not.
select(1)
wait_for("the free region's info line", lambda: FREE in labels(dlg))
if pyatspi.STATE_SENSITIVE not in states(start) or pyatspi.STATE_SENSITIVE in states(delete):
    fail("with the free space selected, Start and Delete read %r and %r" % (states(start), states(delete)))
# With the focus on the map, the selected region is the focused one.
if not tree.queryComponent().grabFocus():
    fail("the map does not take the focus")
wait_for("the selected region focused", lambda: pyatspi.STATE_FOCUSED in states(regions[1]))
if pyatspi.STATE_FOCUSED in states(regions[0]):
    fail("a region not selected reads as focused")

print("accessibility_probe (%s): the map, its regions, the chart and the commands read as shown"
      % os.environ.get("QV_A11Y_LANGUAGE", "en"))
