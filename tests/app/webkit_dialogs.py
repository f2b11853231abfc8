#!/usr/bin/python3
"""A dialog over a long timeline in the window's own engine: a WebKitGTK view
of the test bridge's page, driven by real key and pointer events (xdotool).
The scroll keys scroll the prompt dialog's body, before and after a click in
its text, and never the timeline behind it; Escape gives the focus back to
the button that opened the dialog; keys in the new-task dialog's description
never scroll the timeline either; the top bar's 新建任务 stays at one place
on a page that scrolls, one that does not, and under an open dialog. Run
inside an X display (see list_keys_test.sh).

  webkit_dialogs.py <korvale-testbridge>

Prints one "ok"/"FAIL" line per check; exits 1 when any failed.
"""
import json
import sys

import webkit_lists
from webkit_lists import Page, check, long_data, open_task

# The window's position, the dialog body's and what has the focus.
STATE = ("const body = document.querySelector('[role=dialog] .modal-body');"
         "return { window: Math.round(scrollY), body: body ? Math.round(body.scrollTop) : null,"
         " bodyMax: body ? body.scrollHeight - body.clientHeight : null, page: body ? Math.round(body.clientHeight * 0.875) : null,"
         " focus: document.activeElement.className || document.activeElement.tagName };")


def press(page, *keys):
    """Real key presses; waits until the window and the dialog's body are still."""
    page.key(*keys)
    page.run("await settled(() => [scrollY, document.activeElement?.outerHTML.slice(0, 80),"
             " [...document.querySelectorAll('.modal-body, .pre')].map((e) => e.scrollTop)]);")
    return page.run(STATE)


def prompt_dialog_keys(page, data):
    print("# the scroll keys in the prompt dialog over a long timeline")
    events = data["timeline"]["events"]
    open_task(page, data["timeline"]["title"])
    page.run("await until(() => document.querySelector('[role=listitem][aria-posinset=\"%d\"]'), 'the last event');"
             "await settled(win); scrollTo(0, 0); await settled(win);" % events)
    spot = page.run("const b = byText('button', '查看提示词').getBoundingClientRect();"
                    "return [(b.left + b.right) / 2, (b.top + b.bottom) / 2];")
    page.click(*spot)
    page.run("await until(() => byText('[role=dialog] strong', '平台规则'), 'the prompt dialog');"
             "await settled(() => document.querySelector('.modal-body').scrollHeight);")
    state = page.run(STATE)
    check("the dialog's body holds more than it shows, and the window is at the top",
          state["bodyMax"] > 200 and state["window"] == 0, state)

    line = 40
    last = state["bodyMax"]
    for key, name, body in [
        ("Page_Down", "PageDown", min(state["page"], last)),
        ("End", "End", last),
        ("Home", "Home", 0),
        ("Down", "Down", line),
        ("Up", "Up", 0),
        ("space", "Space", min(state["page"], last)),
        ("shift+space", "Shift+Space", 0),
        ("ctrl+End", "Ctrl+End", last),
        ("ctrl+Home", "Ctrl+Home", 0),
    ]:
        state = press(page, key)
        check("%s scrolls the dialog's body to %d and leaves the window at 0" % (name, body),
              state["window"] == 0 and state["body"] == body, state)

    # A click in the text of the first section, as a reader does.
    spot = page.run("const p = document.querySelector('[role=dialog] .prompt-section .pre').getBoundingClientRect();"
                    "return [p.left + 60, p.top + 12];")
    page.click(*spot)
    state = press(page, "Page_Down")
    check("after a click in the text PageDown scrolls the dialog's body, not the window",
          state["window"] == 0 and state["body"] > 0, state)
    state = press(page, "End")
    check("after a click in the text End reaches the end of the dialog's body, not of the window",
          state["window"] == 0 and state["body"] == last, state)

    press(page, "Escape")
    focus = page.run("const e = document.activeElement;"
                     "return { dialog: document.querySelector('[role=dialog]') !== null, text: e.textContent.trim().slice(0, 40),"
                     " window: Math.round(scrollY) };")
    check("Escape closes the dialog, gives the focus back to 查看提示词 and leaves the window at 0",
          not focus["dialog"] and focus["text"] == "查看提示词" and focus["window"] == 0, focus)


OPENER = "const b = byText('header button', '新建任务').getBoundingClientRect(); return b.right;"


def text_field_keys(page, data):
    print("# keys in the new-task dialog's description, and the place of 新建任务")
    page.run("byText('nav button', '角色').click(); await settled(() => document.body.scrollHeight);")
    short = page.run("return document.documentElement.scrollHeight <= innerHeight;")
    at_short = page.run(OPENER)
    page.run("byText('nav button', '任务').click();"
             "const row = await until(() => byText('[role=row]', %s), 'the task row'); row.click();"
             "await until(() => document.querySelector('.tl-message'), 'the timeline');"
             "await settled(win); scrollTo(0, Math.round(win().max / 2)); await settled(win);" % json.dumps(data["timeline"]["title"]))
    at_long = page.run(OPENER)
    y = page.run("return win().y;")
    check("新建任务 stays at one place on a page that scrolls and on one that does not",
          short and at_short == at_long and y > 0, {"short page": at_short, "timeline": at_long, "y": y})
    spot = page.run("const b = byText('header button', '新建任务').getBoundingClientRect();"
                    "return [(b.left + b.right) / 2, (b.top + b.bottom) / 2];")
    page.click(*spot)
    page.run("await until(() => document.activeElement?.tagName === 'TEXTAREA', 'the description');")
    at_open = page.run(OPENER)
    check("新建任务 stays at its place under the open dialog", at_open == at_long, {"before": at_long, "open": at_open})
    moved = []
    for key in ["Page_Down", "Page_Down", "Down", "End", "ctrl+End", "Page_Up", "Page_Up", "Home", "ctrl+Home"]:
        state = press(page, key)
        if state["window"] != y:
            moved.append([key, state["window"]])
    check("keys in the description never scroll the timeline behind the dialog", not moved, {"y": y, "moved": moved})
    press(page, "Escape")
    state = page.run("return { y: win().y, at: (() => { %s })() };" % OPENER)
    check("after the dialog the timeline and 新建任务 are where they were", state == {"y": y, "at": at_long}, state)


def main():
    with long_data(sys.argv[1], "webkit_dialogs") as data:
        page = Page(data["pageUrl"])
        prompt_dialog_keys(page, data)
        text_field_keys(page, data)
    sys.exit(1 if webkit_lists.FAILURES else 0)


if __name__ == "__main__":
    main()
