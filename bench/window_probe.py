#!/usr/bin/python3
"""Starts one windowed program inside the current X display and measures it,
for bench/window_bench.sh. Prints one JSON line:

  first_content_s  first screenshot of the window area with more than a few colours
  settled_s        last change of the window area before it stays still for 3 s
                   (for the desktop program: its first lists drawn)
  pss_idle_mb      PSS of the program and every process below it, 10 s after settling
  pss_rounds_mb    the same after clicking through the sidebar's pages ROUNDS times
                   (only with --pages)
  diff_shown_s     with --diff, instead of the PSS figures: once settled, the first
                   recent task on the overview is opened and "文件变更" clicked;
                   the time from that click until the file list (its first,
                   selected entry) and the diff's added lines are drawn

  window_probe.py [--pages Y1,Y2,... --rounds N | --diff] -- <program> [args...]

The program is ended by its PID (and its children with it) when done.
"""
import json
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

# The window's area less its right-most strip: the web view's overlay
# scrollbar fades out a few seconds after the page is drawn, which would
# otherwise count as the page still changing.
WIDTH, HEIGHT = 1360 - 16, 860

# With --diff, at the program's window size: the first row of the overview's
# recent tasks (the only task), the task page's "文件变更" tab, and the regions
# where the selected first file and the diff's first lines show, with their
# colours (--accent-soft and --diff-add-bg in ui/src/styles/tokens.css).
RECENT_TASK = (350, 650)
DIFF_TAB = (428, 289)
FIRST_FILE = ((240, 540, 370, 420), (0xed, 0xf1, 0xff))
ADDED_LINES = ((560, 1330, 420, 840), (0xe6, 0xf6, 0xea))


def grab(root):
    pixbuf = Gdk.pixbuf_get_from_window(root, 0, 0, WIDTH, HEIGHT)
    return bytes(pixbuf.get_pixels()) if pixbuf is not None else b""


def colours(pixels):
    seen = set()
    stride = WIDTH * 3
    for y in range(0, HEIGHT, 8):
        row = pixels[y * stride:(y + 1) * stride]
        for x in range(0, len(row), 24):
            seen.add(row[x:x + 3])
    return len(seen)


def share(pixels, region, colour):
    """The share of the region's sampled pixels (every 8th) that have the colour."""
    x0, x1, y0, y1 = region
    stride, want, hits, total = WIDTH * 3, bytes(colour), 0, 0
    for y in range(y0, y1, 8):
        for x in range(x0, x1, 8):
            total += 1
            hits += pixels[y * stride + x * 3:y * stride + x * 3 + 3] == want
    return hits / total


def diff_shown(root):
    """Seconds from the click on the diff tab until the list and the diff are drawn."""
    click(*RECENT_TASK)
    time.sleep(2)
    subprocess.run(["xdotool", "mousemove", str(DIFF_TAB[0]), str(DIFF_TAB[1])], check=True)
    time.sleep(0.3)
    start = time.monotonic()
    subprocess.run(["xdotool", "click", "1"], check=True)
    while time.monotonic() - start < 30:
        shot = grab(root)
        # The selected entry fills most of the first row; added lines most of the pane.
        if share(shot, *FIRST_FILE) > 0.3 and share(shot, *ADDED_LINES) > 0.5:
            return round(time.monotonic() - start, 3)
        time.sleep(0.005)
    return None


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    found, queue = [], [pid]
    while queue:
        current = queue.pop()
        found.append(current)
        queue.extend(children.get(current, []))
    return found


def pss_mb(pid):
    total_kb = 0
    for member in descendants(pid):
        try:
            with open("/proc/%d/smaps_rollup" % member) as rollup:
                for line in rollup:
                    if line.startswith("Pss:"):
                        total_kb += int(line.split()[1])
        except OSError:
            continue
    return round(total_kb / 1024, 1)


def click(x, y):
    subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=True)


def main():
    args = sys.argv[1:]
    pages, rounds, diff = [], 0, False
    while args and args[0] != "--":
        if args[0] == "--diff":
            diff = True
            args = args[1:]
        elif args[0] == "--pages":
            pages = [int(v) for v in args[1].split(",")]
            args = args[2:]
        elif args[0] == "--rounds":
            rounds = int(args[1])
            args = args[2:]
        else:
            sys.exit(__doc__)
    command = args[1:]
    root = Gdk.get_default_root_window()
    blank = grab(root)

    start = time.monotonic()
    program = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    result = {}
    try:
        last, last_change, first_content = blank, None, None
        while time.monotonic() - start < 60:
            shot = grab(root)
            now = time.monotonic() - start
            if shot != last:
                last, last_change = shot, now
                if first_content is None and colours(shot) > 16:
                    first_content = now
            if last_change is not None and first_content is not None and now - last_change > 3:
                break
            time.sleep(0.02)
        result["first_content_s"] = round(first_content, 2) if first_content else None
        result["settled_s"] = round(last_change, 2) if last_change else None
        if diff:
            result["diff_shown_s"] = diff_shown(root)
        else:
            time.sleep(10)
            result["pss_idle_mb"] = pss_mb(program.pid)
            if pages and rounds:
                for _ in range(rounds):
                    for y in pages:
                        click(60, y)
                        time.sleep(0.4)
                click(60, pages[0])
                time.sleep(5)
                result["pss_rounds_mb"] = pss_mb(program.pid)
    finally:
        os.killpg(program.pid, signal.SIGKILL)
        program.wait()
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
