#!/usr/bin/python3
"""The long lists in the window's own engine: a WebKitGTK view of the test
bridge's page, driven by real key, pointer and wheel events (xdotool) and read with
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

    def wheel(self, x, y, button, clicks):
        """Real wheel clicks (X button 4 up, 5 down) over the page's point (x, y); waits until the page has
        seen each, then until the page is still."""
        if not hasattr(self, "wheels"):
            self.wheels = 0
            self.run("addEventListener('wheel', () => { window.__wheels = (window.__wheels ?? 0) + 1; }, true);")
        ox, oy = self.origin()
        subprocess.run(["xdotool", "mousemove", str(ox + int(x)), str(oy + int(y)),
                        "click", "--repeat", str(clicks), "--delay", "50", str(button)], check=True)
        self.wheels += clicks
        self.run("await until(() => (window.__wheels ?? 0) >= %d, 'the wheel'); await settled(win);" % self.wheels)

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

    # PageDown and PageUp move the choice by a page: about as many entries as the list shows.
    shown = page.run("const list = document.querySelector('[role=listbox]');"
                     "return list.clientHeight / (list.querySelector('[role=option]').getBoundingClientRect().height + 2);")
    page.key("Page_Down")
    state = chosen()
    step = int(state["focused"]) - 1
    check("PageDown moves the chosen file by about a page, with the focus and in view",
          shown / 2 <= step <= shown and state["selected"] == "true" and state["inView"], dict(state, shown=shown))
    for key, posinset in [("Page_Down", 1 + 2 * step), ("Page_Up", 1 + step), ("Page_Up", 1)]:
        page.key(key)
        state = chosen()
        check("%s moves the chosen file by the same page, with the focus and in view" % key.replace("_", ""),
              state["focused"] == str(posinset) and state["selected"] == "true" and state["inView"],
              dict(state, expected=posinset))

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

    def diff_scroll():
        return page.run("const e = document.activeElement;"
                        "return { top: Math.round(e.scrollTop), max: e.scrollHeight - e.clientHeight, focused: e.getAttribute('aria-label'),"
                        " last: [...e.querySelectorAll('.diff-line')].some((l) => l.textContent === '+line 03000'"
                        " && l.getBoundingClientRect().bottom <= e.getBoundingClientRect().bottom + 1) };")

    page.key("ctrl+End")
    state = diff_scroll()
    check("Ctrl+End in the focused diff reaches its last line",
          state["focused"] == "文件差异" and state["max"] - state["top"] <= 2 and state["last"], state)
    page.key("ctrl+Home")
    state = diff_scroll()
    check("Ctrl+Home in the focused diff reaches its top", state["focused"] == "文件差异" and state["top"] == 0, state)


# How far below the window's bottom the end of the timeline may lie for a reader at the end: a line.
END_SLACK = 24


def live_timeline(page, data, next_batch):
    print("# a live timeline follows its end only while the reader is there")
    live = data["live"]
    open_task(page, live["title"])
    page.run("await until(() => document.querySelector('.tl-working'), 'the working row'); await settled(win);")

    def state():
        return page.run(
            "const r = document.querySelector('.timeline').getBoundingClientRect();"
            "const top = [...document.querySelectorAll('[role=listitem]')]"
            " .map((e) => ({ n: e.getAttribute('aria-posinset'), top: Math.round(e.getBoundingClientRect().top) }))"
            " .filter((x) => x.top >= 64).sort((a, b) => a.top - b.top)[0] ?? null;"
            "return { y: Math.round(scrollY), below: Math.round(r.bottom - innerHeight), top,"
            " count: Number(byText('[role=tab]', '执行时间线').querySelector('.tab-count').textContent) };")

    def at_end(seen):
        return seen["below"] <= END_SLACK

    def batch():
        """Lets the run record its next batch, and waits until the page shows it and is still."""
        count = state()["count"]
        next_batch()
        page.run("await until(() => Number(byText('[role=tab]', '执行时间线').querySelector('.tab-count').textContent) >= %d,"
                 " 'the next batch'); await settled(win);" % (count + live["batch"]))

    seen = state()
    check("the live timeline opens at its end", at_end(seen), seen)
    spot = page.run("const e = [...document.querySelectorAll('.tl-message')].find((m) => {"
                    " const r = m.getBoundingClientRect(); return r.top > innerHeight / 3 && r.bottom < innerHeight * 2 / 3; });"
                    "const r = e.getBoundingClientRect(); return [r.left + 20, (r.top + r.bottom) / 2];")
    page.click(*spot)

    page.key("Home")
    before = state()
    batch()
    after = state()
    check("after Home the view stays at the top as events arrive",
          before["y"] <= 1 and after["y"] == before["y"] and after["count"] > before["count"], {"before": before, "after": after})

    page.key("End")
    batch()
    seen = state()
    check("after End the view follows the events to the end", at_end(seen), seen)

    page.wheel(spot[0], spot[1], 4, 6)
    before = state()
    batch()
    after = state()
    check("after six wheel clicks up the view stays on the same entries as events arrive",
          not at_end(before) and after["y"] == before["y"] and after["top"] == before["top"] and after["count"] > before["count"],
          {"before": before, "after": after})

    for _ in range(40):
        if at_end(state()):
            break
        page.wheel(spot[0], spot[1], 5, 10)
    batch()
    seen = state()
    check("back at the end by the wheel, the view follows the events again", at_end(seen), seen)

    page.key("Home")
    for name in ("文件变更", "执行时间线"):
        tab = page.run("const r = byText('[role=tab]', %s).getBoundingClientRect(); return [r.left + 20, (r.top + r.bottom) / 2];"
                       % json.dumps(name))
        page.click(*tab)
    page.run("await until(() => document.querySelector('.tl-working'), 'the working row'); await settled(win);")
    seen = state()
    batch()
    after = state()
    check("back on the timeline's tab the view is at the end and follows the events",
          at_end(seen) and at_end(after) and after["count"] > seen["count"], {"back": seen, "after": after})


def command_box(page, data):
    print("# the long command of a pending approval is a named focus stop that scrolls by keys")
    open_task(page, data["approval"]["title"])
    page.run("await until(() => byText('button', '拒绝'), 'the approval'); byText('button', '拒绝').focus();"
             "await settled(win);")
    page.key("shift+Tab")
    focus = page.run("const e = document.activeElement;"
                     "return { role: e.getAttribute('role'), name: e.getAttribute('aria-label'), box: e.classList.contains('command-box'),"
                     " scrollable: e.scrollHeight > e.clientHeight + 500 };")
    check("Shift+Tab from 拒绝 stops at the command, a named scrollable region",
          focus["role"] == "region" and focus["name"] == "待审批的操作" and focus["box"] and focus["scrollable"], focus)

    def scroll():
        return page.run("const e = document.querySelector('.command-box');"
                        "return { top: Math.round(e.scrollTop), max: e.scrollHeight - e.clientHeight, y: Math.round(scrollY),"
                        " focused: document.activeElement === e };")

    for key in ("Page_Down", "Down"):
        before = scroll()
        page.key(key)
        after = scroll()
        check("%s in the focused command scrolls it" % key.replace("_", ""),
              after["focused"] and after["top"] > before["top"] and after["y"] == before["y"], {"before": before, "after": after})
    page.key("End")
    seen = scroll()
    check("End in the focused command reaches its last line", seen["focused"] and seen["max"] - seen["top"] <= 1, seen)
    for key, name, reached in [("ctrl+Home", "first", lambda s: s["top"] == 0), ("ctrl+End", "last", lambda s: s["max"] - s["top"] <= 1)]:
        page.key(key)
        seen = scroll()
        check("%s in the focused command reaches its %s line" % (key.replace("ctrl", "Ctrl"), name), seen["focused"] and reached(seen), seen)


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
        data = json.loads(line)

        def next_batch():
            """Lets the live run record its next batch of events."""
            seeder.stdin.write(b"next\n")
            seeder.stdin.flush()
            if seeder.stdout.readline().strip() != b"next":
                sys.exit("%s: the live run did not go on" % who)

        data["next_batch"] = next_batch
        yield data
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
        live_timeline(page, data, data["next_batch"])
        command_box(page, data)
    sys.exit(1 if FAILURES else 0)


if __name__ == "__main__":
    main()
