"""The two X requests no command-line tool here sends: the polite close messages (and the
library loader that xdnd.py shares).

xdotool's windowclose destroys the window and windowkill cuts the client off;
a user's close goes through WM_DELETE_WINDOW (or the window manager's
_NET_CLOSE_WINDOW, which ends in the same message). ctypes over libX11.
"""

import ctypes
import ctypes.util

_CLIENT_MESSAGE = 33
_SUBSTRUCTURE_NOTIFY = 1 << 19
_SUBSTRUCTURE_REDIRECT = 1 << 20


class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class _Event(ctypes.Union):
    _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
_lib = None
_errors = []


@_ERROR_HANDLER
def _record_error(_display, _event):
    # Xlib's default handler ends the process; a gone window must only fail the one call.
    _errors.append(1)
    return 0


def x11():
    global _lib
    if _lib is None:
        lib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
        lib.XOpenDisplay.restype = ctypes.c_void_p
        lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        lib.XInternAtom.restype = ctypes.c_ulong
        lib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        lib.XDefaultRootWindow.restype = ctypes.c_ulong
        lib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        lib.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.POINTER(_Event)]
        lib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.XCloseDisplay.argtypes = [ctypes.c_void_p]
        lib.XSetErrorHandler.restype = ctypes.c_void_p
        lib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
        lib.XSetErrorHandler(_record_error)
        _lib = lib
    return _lib


def _send(display_name: str, window: int, atom: str, data, to_root: bool) -> None:
    lib = x11()
    dpy = lib.XOpenDisplay(display_name.encode())
    if not dpy:
        raise RuntimeError(f"cannot open display {display_name}")
    try:
        event = _Event()
        msg = event.xclient
        msg.type = _CLIENT_MESSAGE
        msg.send_event = 1
        msg.display = dpy
        msg.window = window
        msg.message_type = lib.XInternAtom(dpy, atom.encode(), 0)
        msg.format = 32
        for i, value in enumerate(data):
            msg.l[i] = lib.XInternAtom(dpy, value.encode(), 0) if isinstance(value, str) else value
        target = lib.XDefaultRootWindow(dpy) if to_root else window
        mask = (_SUBSTRUCTURE_NOTIFY | _SUBSTRUCTURE_REDIRECT) if to_root else 0
        before = len(_errors)
        lib.XSendEvent(dpy, target, 0, mask, ctypes.byref(event))
        lib.XSync(dpy, 0)
        if len(_errors) != before:
            raise RuntimeError(f"X error sending {atom} to window {window:#x}")
    finally:
        lib.XCloseDisplay(dpy)


def request_close(display_name: str, window: int) -> None:
    """Ask the window manager to close `window`, as its close button does."""
    _send(display_name, window, "_NET_CLOSE_WINDOW", [0, 2], to_root=True)


def send_delete_window(display_name: str, window: int) -> None:
    """Send WM_DELETE_WINDOW to the window's client directly (no window manager needed)."""
    _send(display_name, window, "WM_PROTOCOLS", ["WM_DELETE_WINDOW", 0], to_root=False)
