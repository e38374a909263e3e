#!/usr/bin/env python3
"""The client's windows as a screen reader meets them, through the accessibility bus:
each window of the host is found on the registry, its controls carry the roles and
names a user hears, and the popup's "查看全部" is reached and followed by keyboard
alone.

    atspiwalk.py HOST

Run by atspiwalk.sh on a display with a session bus. Prints what the walk heard in
each window; exits non-zero with the faults it found."""

import queue
import subprocess
import sys
import threading
import time

import pyatspi

# How long to wait for something that is bound to happen (a window on the registry,
# the focus after a key): a bound on a hang, not a speed target.
PATIENCE = 60

APP_NAME = "zeln_atspihost"
POPUP = "数字证书消息提示"
VIEW_ALL = "查看全部"

MESSAGE_LINK = "X1"  # the newest unread message's title in the host's records
UNREAD_LINK = "您还有3条未查看的消息"
MESSAGE_VIEW = "查看消息 [张三]"
PUBLIC_CONTENT = "公开内容"  # every message's public content there
TEXT_PANE = ("label", "公开内容")  # Qt shows a read-only text browser as a label
CLOSE = ("push button", "关闭")
# Key symbols; Shift+Tab is ISO_Left_Tab.
TAB, SHIFT_TAB, RETURN = 0xFF09, 0xFE20, 0xFF0D

# What each window must offer, as (role, name); every window also has its title
# bar's close button.
EXPECTED = {
    POPUP: [
        ("link", MESSAGE_LINK),
        ("link", UNREAD_LINK),
        ("link", VIEW_ALL),
        ("link", "暂不查看"),
        ("push button", "忽略"),
    ],
    MESSAGE_VIEW: [TEXT_PANE],
    "ZELN消息查看": [
        ("list", "证书"),
        ("list", "消息标题"),
        ("text", "搜索标题和内容"),
        ("radio button", "证书消息"),
        ("radio button", "公共消息"),
        CLOSE,
        TEXT_PANE,
    ],
    "消息总揽": [
        ("table", "各证书的消息"),
        ("check box", "全选"),
        ("push button", "删除选中"),
        ("radio button", "按最近使用的证书排序"),
        ("radio button", "按证书名称排序"),
    ],
    "消息管理 [张三]": [
        ("table", "消息"),
        ("radio button", "仅显示未查看消息"),
        ("radio button", "仅显示插Key可读消息"),
        ("radio button", "查看所有"),
        ("check box", "全选"),
        ("push button", "删除选中"),
    ],
    "证书管理": [
        ("table", "证书"),
        ("check box", "全选"),
        ("push button", "删除选中"),
        ("text", "最大证书数"),
        ("push button", "设置"),
    ],
}

# Their items are the data they show: the walk names the container, not each row.
CONTAINERS = {
    pyatspi.ROLE_TABLE,
    pyatspi.ROLE_TREE_TABLE,
    pyatspi.ROLE_TREE,
    pyatspi.ROLE_LIST,
    pyatspi.ROLE_LIST_BOX,
}


class Fault(Exception):
    pass


def wait_for(what, probe):
    end = time.monotonic() + PATIENCE
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() > end:
            raise Fault("gave up waiting for " + what)
        time.sleep(0.1)


class Host:
    """The host program, its output read line by line as it comes."""

    def __init__(self, path):
        self.proc = subprocess.Popen(
            [path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, encoding="utf-8"
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def expect(self, prefix):
        """The next line that starts with prefix; the lines before it are returned too."""
        skipped = []
        end = time.monotonic() + PATIENCE
        while True:
            try:
                line = self.lines.get(timeout=max(0.0, end - time.monotonic()))
            except queue.Empty:
                raise Fault(f"the host never said {prefix!r}; it said {skipped}") from None
            if line is None:
                raise Fault(f"the host ended before saying {prefix!r}; it said {skipped}")
            if line.startswith(prefix):
                return line, skipped
            skipped.append(line)

    def close(self):
        """Ends the host as its input closes; a crash or a sanitizer's report on the
        way out is a fault too."""
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise Fault("the host did not end when its input closed") from None
        if code != 0:
            raise Fault(f"the host ended with {code}")


def application():
    for app in pyatspi.Registry.getDesktop(0):
        if app is not None and app.name == APP_NAME:
            return app
    return None


def frames(app):
    return {frame.name: frame for frame in app if frame is not None}


def states_of(node):
    states = node.getState()
    return {
        "visible": states.contains(pyatspi.STATE_VISIBLE),
        "focusable": states.contains(pyatspi.STATE_FOCUSABLE),
        "focused": states.contains(pyatspi.STATE_FOCUSED),
    }


def descendants(node):
    for child in node:
        if child is not None:
            yield child
            yield from descendants(child)


def walk(node, heard):
    """(role, name, states, node) of every visible node below node, in tree order."""
    for child in node:
        if child is None:
            continue
        states = states_of(child)
        if not states["visible"]:
            continue
        heard.append((child.getRoleName(), child.name, states, child))
        if child.getRole() not in CONTAINERS:
            walk(child, heard)
    return heard


def text_of(node):
    try:
        return node.queryText().getText(0, -1)
    except NotImplementedError:
        return None


def describe(role, name, states, node):
    line = f"  {role} {name!r}"
    if node.getRole() in CONTAINERS:
        line += f" ({node.childCount} items)"
    return line + (" focusable" if states["focusable"] else "")


def check_window(title, frame):
    heard = walk(frame, [])
    print(f"window {title!r} ({frame.getRoleName()}):")
    for entry in heard:
        print(describe(*entry))
    faults = [
        f"a focusable {role} without a name"
        for role, name, states, _ in heard
        if states["focusable"] and not name.strip()
    ]
    faults += [
        f"the {role} {name!r} offers nothing to read"
        for role, name, _, node in heard
        if node.getRole() in CONTAINERS and node.childCount == 0
    ]
    if title == MESSAGE_VIEW:
        faults += [
            "the message pane does not give its text to read"
            for role, name, _, node in heard
            if (role, name) == TEXT_PANE and text_of(node) != PUBLIC_CONTENT
        ]
    pairs = {(role, name) for role, name, _, _ in heard}
    expected = EXPECTED.get(title)
    if expected is None:
        faults.append("a window the walk does not know")
    for role, name in [CLOSE] + (expected or []):
        if (role, name) not in pairs:
            faults.append(f"no {role} named {name!r}")
    return [f"{title}: {fault}" for fault in faults]


def focused_in(frame):
    for role, name, states, _ in walk(frame, []):
        if states["focused"]:
            return (role, name)
    return None


def press(keysym):
    pyatspi.Registry.generateKeyboardEvent(keysym, None, pyatspi.KEY_SYM)


def key_moves_focus(frame, keysym):
    """The control the focus moves on to when the key is pressed."""
    before = focused_in(frame)
    press(keysym)
    return wait_for(
        f"the focus to move on from {before} by key {keysym:#x}",
        lambda: (now := focused_in(frame)) != before and now,
    )


def popup_gone(app):
    popup = frames(app).get(POPUP)
    return popup is None or not states_of(popup)["visible"]


def view_all_by_keyboard(app, host):
    """The reader moves the user to the popup's message link; Tab goes on to
    "查看全部", Shift+Tab back and Tab there again, and Enter follows it, as for a user
    without a mouse. The host then reports the user's choice and the browser it was
    asked to open."""
    popup = frames(app)[POPUP]
    link = next(
        n for n in descendants(popup) if n.getRole() == pyatspi.ROLE_LINK and n.name == MESSAGE_LINK
    )
    if not link.queryComponent().grabFocus():
        raise Fault(f"the popup's link {MESSAGE_LINK!r} does not take the focus")
    stops = [wait_for("the focus in the popup", lambda: focused_in(popup))]
    stops += [key_moves_focus(popup, key) for key in (TAB, TAB, SHIFT_TAB, TAB)]
    print("popup by keyboard:", " -> ".join(f"{r} {n!r}" for r, n in stops))
    walk_there = [MESSAGE_LINK, UNREAD_LINK, VIEW_ALL, UNREAD_LINK, VIEW_ALL]
    if stops != [("link", name) for name in walk_there]:
        raise Fault(f"Tab and Shift+Tab left the reading order: {stops}")
    press(RETURN)
    host.expect("call startUserActionTask 2")
    host.expect("call showAllMessageView")
    wait_for("the popup to close", lambda: popup_gone(app))
    print("Enter on it: user action 2, the message browser asked for, the popup closed")


def main():
    host = Host(sys.argv[1])
    try:
        titles = []
        while True:
            line, _ = host.expect("")
            if line == "ready":
                break
            if line.startswith("window "):
                titles.append(line[len("window "):])
        if not titles:
            raise Fault("the host opened no window")
        app = wait_for(f"{APP_NAME} on the accessibility registry", application)
        wait_for("every window on the registry", lambda: set(titles) <= set(frames(app)))
        # The popup loads its messages once it is shown.
        wait_for(
            "the popup's messages",
            lambda: any(e[1] == MESSAGE_LINK for e in walk(frames(app)[POPUP], [])),
        )
        faults = []
        for title in titles:
            faults += check_window(title, frames(app)[title])
        if faults:
            raise Fault("\n".join(faults))
        view_all_by_keyboard(app, host)
        host.close()
    except Fault as fault:
        print("FAIL:", fault, file=sys.stderr)
        return 1
    finally:
        if host.proc.poll() is None:
            host.proc.kill()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
