#!/usr/bin/python3
"""Wheels a task's diff in a small WebKitGTK view of the test bridge's page, as
a user does, and measures the page's frames. Run inside an X display (Xvfb).

  wheel_probe.py <page address> <task title> <file path> [options]
    --line N      the diff's line to scroll to before wheeling (default 5000)
    --pause S     seconds the pointer rests on the diff before each round
                  (default 1.5); 0 wheels on without a rest
    --clicks N    wheel clicks down, then as many up, each round (default 10)
    --delay MS    milliseconds between two wheel clicks (default 40)
    --rounds N    rounds of wheeling (default 1)

Prints one JSON line: choose_ms, the time from the click on <file path> until
the second frame after its diff shows (null when it was chosen already), and
for each round the gaps between the page's animation frames, from just before
the first wheel click until the diff has stood still for half a second
(gaps_ms), how far the diff scrolled down and back (down_px, up_px), and the
CPU time the view and its WebKit processes used meanwhile (cpu_ms, by name).

The wheel clicks are X button 4 and 5 events through xdotool over the diff,
so they take the way a real wheel's do: GTK, WebKit's scrolling, the page.
"""
import json
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

WIDTH, HEIGHT = 1200, 860

# In the page: find things, click them, and watch frames and scrolling.
PAGE_HELPERS = (Path(__file__).parent / "wheel_page.js").read_text()


class Probe:
    """The view on the GTK main thread; `drive` calls into it from another thread."""

    def __init__(self, url):
        self.window = Gtk.Window()
        self.window.set_default_size(WIDTH, HEIGHT)
        self.window.move(0, 0)
        self.view = WebKit2.WebView()
        self.window.add(self.view)
        self.loaded = threading.Event()
        self.view.connect("load-changed", self._on_load)
        self.window.show_all()
        self.view.load_uri(url)

    def _on_load(self, _view, event):
        if event == WebKit2.LoadEvent.FINISHED:
            self.loaded.set()

    def call(self, body, **args):
        """Runs an async function body in the page with `args`; answers its JSON result."""
        done = threading.Event()
        out = {}

        def finish(view, result):
            try:
                value = view.call_async_javascript_function_finish(result)
                out["value"] = json.loads(value.to_json(0) or "null")
            except GLib.Error as error:
                out["error"] = error.message
            done.set()

        def start():
            variant = GLib.Variant("a{sv}", {k: GLib.Variant("s", json.dumps(v)) for k, v in args.items()})
            decode = "".join("%s = JSON.parse(%s);" % (k, k) for k in args)
            self.view.call_async_javascript_function(decode + body, -1, variant, None, None, None, finish)
            return False

        GLib.idle_add(start)
        if not done.wait(120):
            raise RuntimeError("the page did not answer")
        if "error" in out:
            raise RuntimeError(out["error"])
        return out.get("value")

    def origin(self):
        """The view's top-left corner on the screen."""
        result, ready = {}, threading.Event()

        def read():
            _, x, y = self.view.get_window().get_origin()
            alloc = self.view.get_allocation()
            result["at"] = (x + alloc.x, y + alloc.y)
            ready.set()
            return False

        GLib.idle_add(read)
        ready.wait(10)
        return result["at"]


def cpu_ms():
    """CPU time used so far by this process and each process below it, by name."""
    used = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                text = stat.read()
        except OSError:
            continue
        name, fields = text[text.index("(") + 1:text.rindex(")")], text.rsplit(")", 1)[1].split()
        if int(entry) == os.getpid():
            name = "view"
        elif int(fields[1]) != os.getpid():
            continue
        ticks = int(fields[11]) + int(fields[12])
        used[name] = used.get(name, 0) + ticks * 1000 // os.sysconf("SC_CLK_TCK")
    return used


def xdotool(*args):
    subprocess.run(["xdotool", *[str(a) for a in args]], check=True)


def drive(probe, options):
    if not probe.loaded.wait(60):
        raise RuntimeError("the page did not load")
    probe.call(PAGE_HELPERS)
    p = "const p = window.__probe;"
    probe.call(p + "return p.until('.task-row', title, true);", title=options["title"])
    probe.call(p + "return p.until('[role=tab]', '文件变更', true);")
    probe.call(p + "return p.until('.diff-view .diff-line');")
    chosen = probe.call(p + "return p.choose(path);", path=options["path"])
    box = probe.call(p + "return p.place(line);", line=options["line"])
    x0, y0 = probe.origin()
    # The pointer rests over the diff's middle, well left of its scrollbar.
    xdotool("mousemove", int(x0 + box[0] + box[2] / 3), int(y0 + box[1] + box[3] / 2))
    rounds = []
    for _ in range(options["rounds"]):
        time.sleep(options["pause"])
        before = cpu_ms()
        probe.call("window.__probe.watch(500);")
        for button in (5, 4):
            xdotool("click", "--repeat", options["clicks"], "--delay", options["delay"], button)
        result = probe.call("return window.__probe.result();")
        after = cpu_ms()
        result["cpu_ms"] = {name: after[name] - before.get(name, 0) for name in after}
        rounds.append(result)
    return {"choose_ms": None if chosen is None else round(chosen, 1), "rounds": rounds}


def main():
    args = sys.argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    options = {"title": args[1], "path": args[2], "line": 5000, "pause": 1.5, "clicks": 10,
               "delay": 40, "rounds": 1}
    rest = args[3:]
    while rest:
        name, value = rest[0].lstrip("-"), rest[1]
        if name not in ("line", "pause", "clicks", "delay", "rounds"):
            sys.exit(__doc__)
        options[name] = float(value) if name == "pause" else int(value)
        rest = rest[2:]
    probe = Probe(args[0])
    outcome = {}

    def run():
        try:
            outcome["value"] = drive(probe, options)
        except Exception as error:  # reported, then the view closes
            outcome["error"] = str(error)
        GLib.idle_add(Gtk.main_quit)

    threading.Thread(target=run, daemon=True).start()
    Gtk.main()
    if "error" in outcome:
        sys.exit("wheel_probe: %s" % outcome["error"])
    print(json.dumps(outcome["value"]), flush=True)


if __name__ == "__main__":
    main()
