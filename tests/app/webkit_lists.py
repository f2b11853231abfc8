#!/usr/bin/python3
"""The long lists in the window's own engine: a WebKitGTK view of the test
bridge's page, driven by real key and pointer events (xdotool) and read with
the page's own script. Run inside an X display (see list_keys_test.sh).

  webkit_lists.py <korvale-testbridge>

Prints one "ok"/"FAIL" line per check; exits 1 when any failed.
"""
import contextlib
import json
import os
import signal
import subprocess
import sys
import time

import gi

gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import GLib, Gtk, WebKit2  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WIDTH, HEIGHT = 1360, 900

# Helpers defined in the page before each script: waits that count frames,
# never time, and the window's scroll state.
PRELUDE = """
const frame = () => new Promise((r) => requestAnimationFrame(r));
const until = async (check, what) => {
  for (let i = 0; i < 1200; i++) { const v = check(); if (v) return v; await frame(); }
  throw new Error('never happened: ' + what);
};
const settled = async (read) => {
  let last = null, still = 0;
  for (let i = 0; i < 3000 && still < 30; i++) {
    const now = JSON.stringify(read());
    still = now === last ? still + 1 : 0;
    last = now;
    await frame();
  }
};
const win = () => ({ y: Math.round(scrollY), max: document.documentElement.scrollHeight - innerHeight, h: innerHeight });
const byText = (selector, text) => [...document.querySelectorAll(selector)].find((e) => e.textContent.includes(text));
"""


class Page:
    """One window with a web view; scripts run in the page and answer JSON."""

    def __init__(self, url):
        self.window = Gtk.Window()
        self.window.set_default_size(WIDTH, HEIGHT)
        self.view = WebKit2.WebView()
        self.window.add(self.view)
        self.window.show_all()
        self.window.move(0, 0)
        loaded = []
        self.view.connect("load-changed", lambda _v, event: loaded.append(event == WebKit2.LoadEvent.FINISHED))
        self.view.load_uri(url)
        context = GLib.MainContext.default()
        while not any(loaded):
            context.iteration(True)
        # Key events the page has seen, counted so a check waits for each.
        self.keys = 0

    def run(self, body):
        """Runs an async function body in the page; answers its JSON-decoded value."""
        answer = {}

        def finished(view, result):
            try:
                answer["value"] = view.call_async_javascript_function_finish(result).to_json(0)
            except GLib.Error as error:
                answer["error"] = error.message

        script = PRELUDE + "return JSON.stringify(await (async () => {" + body + "})() ?? null);"
        self.view.call_async_javascript_function(script, -1, None, None, None, None, finished)
        context = GLib.MainContext.default()
        while not answer:
            context.iteration(True)
        if "error" in answer:
            raise RuntimeError(answer["error"])
        return json.loads(json.loads(answer["value"]))

    def pump(self, seconds):
        end = time.monotonic() + seconds
        context = GLib.MainContext.default()
        while time.monotonic() < end:
            context.iteration(False)
            time.sleep(0.005)

    def origin(self):
        _, x, y = self.view.get_window().get_origin()
        return x, y

    def click(self, x, y):
        """A real click at the page's point (x, y)."""
        ox, oy = self.origin()
        subprocess.run(["xdotool", "mousemove", str(ox + int(x)), str(oy + int(y)), "click", "1"], check=True)
        self.pump(0.2)

    def key(self, *keys):
        """Real key presses; waits until the page has seen each, then until the page is still."""
        if self.keys == 0:
            self.run("addEventListener('keydown', () => { window.__keys = (window.__keys ?? 0) + 1; }, true);")
        subprocess.run(["xdotool", "key", "--delay", "40", *keys], check=True)
        self.keys += len(keys)
        self.run(
            "await until(() => (window.__keys ?? 0) >= %d, 'the keys');"
            "await settled(() => [scrollY, document.activeElement?.outerHTML.slice(0, 80),"
            " [...document.querySelectorAll('.file-list, [role=region]')].map((e) => e.scrollTop)]);" % self.keys
        )


FAILURES = 0


def check(name, ok, seen):
    global FAILURES
    if ok:
        print("ok   - %s" % name)
    else:
        print("FAIL - %s: %s" % (name, json.dumps(seen, ensure_ascii=False)))
        FAILURES += 1


def open_task(page, title):
    page.run(
        "await until(() => document.querySelector('nav'), 'the page');"
        "byText('nav button', '任务').click();"
        "const row = await until(() => byText('[role=row]', %s), 'the task row');"
        "row.click();"
        "await until(() => byText('h1', %s), 'the task page');" % (json.dumps(title), json.dumps(title))
    )


def timeline_keys(page, data):
    print("# Home, End, PageUp, PageDown, Ctrl+Home and Ctrl+End on a long timeline")
    events = data["timeline"]["events"]
    open_task(page, data["timeline"]["title"])
    page.run("await until(() => document.querySelector('[role=listitem][aria-posinset=\"%d\"]'), 'the last event');"
             "await settled(win);" % events)
    # A click on an entry's text in the middle of the window, as a reader does.
    spot = page.run("const e = [...document.querySelectorAll('.tl-message')].find((m) => {"
                    " const r = m.getBoundingClientRect(); return r.top > innerHeight / 3 && r.bottom < innerHeight * 2 / 3; });"
                    "const r = e.getBoundingClientRect(); return [r.left + 20, (r.top + r.bottom) / 2];")
    page.click(*spot)

    def at_top(state):
        return state["y"] <= 1

    def at_end(state):
        return state["max"] - state["y"] <= 2

    def posinset_in_view(n):
        return page.run("const e = document.querySelector('[role=listitem][aria-posinset=\"%d\"]');"
                        "if (!e) return false; const r = e.getBoundingClientRect();"
                        "return r.bottom > 0 && r.top < innerHeight;" % n)

    def go(where):
        """Puts the view at a share of the way down by script, and waits until it is still."""
        page.run("scrollTo(0, Math.round(win().max * %s)); await settled(win);" % where)

    # Each key from where the view is furthest from its goal, through rows not yet measured.
    for where, key, name, reached, row in [
        (1, "Home", "Home", at_top, 1),
        (0, "End", "End", at_end, events),
        (1, "ctrl+Home", "Ctrl+Home", at_top, 1),
        (0, "ctrl+End", "Ctrl+End", at_end, events),
    ]:
        go(where)
        page.key(key)
        state = page.run("return win();")
        check("one press of %s reaches the %s of the timeline" % (name, "top" if reached is at_top else "end"),
              reached(state) and posinset_in_view(row), state)

    for where, key, sign in [(0.6, "Page_Up", -1), (0.3, "Page_Down", 1)]:
        go(where)
        moves = []
        for _ in range(8):
            before = page.run("return win();")
            page.key(key)
            after = page.run("return win();")
            moves.append((after["y"] - before["y"]) * sign / before["h"])
        check("each %s moves about a page" % key.replace("_", ""),
              all(0.5 <= m <= 1.0 for m in moves), {"pages moved": [round(m, 3) for m in moves]})


def diff_keys(page, data):
    print("# the chosen file in view, and the diff as a focus stop")
    open_task(page, data["diff"]["title"])
    page.run("byText('[role=tab]', '文件变更').click();"
             "await until(() => document.querySelector('[role=option][aria-posinset=\"1\"]'), 'the file list');"
             "await settled(() => document.querySelectorAll('[role=option]').length);")
    first = page.run("const r = document.querySelector('[role=option][aria-posinset=\"1\"]').getBoundingClientRect();"
                     "return [r.left + 40, (r.top + r.bottom) / 2];")
    page.click(*first)

    def chosen():
        return page.run(
            "const list = document.querySelector('[role=listbox]').getBoundingClientRect();"
            "const e = document.activeElement; const r = e.getBoundingClientRect();"
            "return { focused: e.getAttribute('aria-posinset'), selected: e.getAttribute('aria-selected'),"
            " path: e.title, inView: r.top >= list.top - 1 && r.bottom <= list.bottom + 1,"
            " listScrollTop: document.querySelector('[role=listbox]').scrollTop };")

    for keys, name, posinset in [(["Down"] * 25, "Down 25 times", "26"), (["End"], "End", str(data["diff"]["files"])),
                                 (["Home"], "Home", "1")]:
        page.key(*keys)
        state = chosen()
        check("after %s the chosen file has the focus and is in view in the list" % name,
              state["focused"] == posinset and state["selected"] == "true" and state["inView"], state)

    # The first file, big/all_lines.txt, is chosen: its diff is taller than its box.
    page.key("Tab")
    focus = page.run("const e = document.activeElement;"
                     "return { role: e.getAttribute('role'), name: e.getAttribute('aria-label'), pre: e.tagName === 'PRE',"
                     " scrollable: e.scrollHeight > e.clientHeight };")
    check("Tab from the file list stops at the diff, a named scrollable region",
          focus["role"] == "region" and focus["name"] == "文件差异" and focus["scrollable"], focus)
    before = page.run("return document.activeElement.scrollTop;")
    page.key("Page_Down")
    after = page.run("return document.activeElement.scrollTop;")
    check("PageDown in the focused diff scrolls it", after > before, {"before": before, "after": after})


@contextlib.contextmanager
def long_data(bridge, who):
    """The test bridge with the long data in it while the block runs (see
    long_lists_data.mjs); yields the data's description. `who` names the
    script in an error."""
    seeder = subprocess.Popen(["node", os.path.join(HERE, "long_lists_data.mjs")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, env=dict(os.environ, KORVALE_TESTBRIDGE=bridge),
                              start_new_session=True)
    try:
        line = seeder.stdout.readline()
        if not line:
            sys.exit("%s: the long data was not made" % who)
        yield json.loads(line)
    finally:
        seeder.stdin.close()
        try:
            seeder.wait(20)
        except subprocess.TimeoutExpired:
            os.killpg(seeder.pid, signal.SIGKILL)
            seeder.wait()


def main():
    with long_data(sys.argv[1], "webkit_lists") as data:
        page = Page(data["pageUrl"])
        timeline_keys(page, data)
        diff_keys(page, data)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
