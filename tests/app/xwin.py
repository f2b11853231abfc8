#!/usr/bin/python3
"""X11 helpers for the window tests, run inside the test's Xvfb display.

  xwin.py colours <window-id>   prints how many distinct colours the window shows
  xwin.py close <window-id>     asks the window to close, as its title bar's close
                                button does (WM_DELETE_WINDOW)
"""
import ctypes
import ctypes.util
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("GdkX11", "3.0")
from gi.repository import Gdk, GdkX11  # noqa: E402


def colours(xid):
    display = Gdk.Display.get_default()
    if display is None:
        sys.exit("xwin: no display")
    window = GdkX11.X11Window.foreign_new_for_display(display, xid)
    if window is None:
        sys.exit("xwin: no window %#x" % xid)
    width, height = window.get_width(), window.get_height()
    pixbuf = Gdk.pixbuf_get_from_window(window, 0, 0, width, height)
    if pixbuf is None:
        sys.exit("xwin: cannot read window %#x" % xid)
    pixels = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    seen = set()
    for y in range(0, height, 2):
        row = y * stride
        for x in range(0, width, 2):
            at = row + x * channels
            seen.add(pixels[at:at + 3])
    print(len(seen))


class ClientMessage(ctypes.Structure):
    _fields_ = [
        ("type", ctypes.c_int),
        ("serial", ctypes.c_ulong),
        ("send_event", ctypes.c_int),
        ("display", ctypes.c_void_p),
        ("window", ctypes.c_ulong),
        ("message_type", ctypes.c_ulong),
        ("format", ctypes.c_int),
        ("data", ctypes.c_long * 5),
    ]


class XEvent(ctypes.Union):
    _fields_ = [("client", ClientMessage), ("pad", ctypes.c_long * 24)]


def close(xid):
    x11 = ctypes.CDLL(ctypes.util.find_library("X11"))
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                               ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("xwin: no display")
    event = XEvent()
    event.client.type = 33  # ClientMessage
    event.client.window = xid
    event.client.message_type = x11.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.client.format = 32
    event.client.data[0] = x11.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    event.client.data[1] = 0  # CurrentTime
    x11.XSendEvent(dpy, xid, 0, 0, ctypes.byref(event))
    x11.XFlush(dpy)
    x11.XCloseDisplay(dpy)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("colours", "close"):
        sys.exit(__doc__)
    target = int(sys.argv[2], 0)
    colours(target) if sys.argv[1] == "colours" else close(target)
