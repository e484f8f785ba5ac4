"""Another X client dropping files on a window: the source side of XDND, ctypes over libX11.

`drop_uris` plays a file manager: it owns XdndSelection, sends XdndEnter, XdndPosition and
XdndDrop to the target's top-level window, answers the target's requests for the data and
waits for XdndStatus and XdndFinished. It drops even when the target declined the position
(a polite source would leave instead): the target's drop handling is what is tested. Every
wait is for an event, bounded by one deadline.
"""

import ctypes
import select
import time
from dataclasses import dataclass, field

from . import xlib

_SELECTION_REQUEST = 30
_SELECTION_NOTIFY = 31
_CLIENT_MESSAGE = 33
_PROPERTY_NOTIFY = 28
_PROPERTY_CHANGE_MASK = 1 << 22
_PROP_MODE_REPLACE = 0
_XA_ATOM = 4
_ANY_PROPERTY_TYPE = 0
_VERSION = 5


class _SelectionRequest(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("owner", ctypes.c_ulong), ("requestor", ctypes.c_ulong),
                ("selection", ctypes.c_ulong), ("target", ctypes.c_ulong), ("property", ctypes.c_ulong),
                ("time", ctypes.c_ulong)]


class _SelectionNotify(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("requestor", ctypes.c_ulong), ("selection", ctypes.c_ulong),
                ("target", ctypes.c_ulong), ("property", ctypes.c_ulong), ("time", ctypes.c_ulong)]


class _Property(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("atom", ctypes.c_ulong),
                ("time", ctypes.c_ulong), ("state", ctypes.c_int)]


class _Event(ctypes.Union):
    _fields_ = [("type", ctypes.c_int), ("xclient", xlib.ClientMessage), ("xselectionrequest", _SelectionRequest),
                ("xselection", _SelectionNotify), ("xproperty", _Property), ("pad", ctypes.c_long * 24)]


@dataclass
class DropResult:
    statuses: list = field(default_factory=list)   # (accepted, action name) per XdndStatus
    finished: tuple = None                          # (accepted, action name) of XdndFinished
    requested: list = field(default_factory=list)   # the targets the window asked the data in

    @property
    def data_sent(self) -> bool:
        return any(target != "TARGETS" for target in self.requested)


def _lib():
    lib = xlib.x11()
    if not hasattr(lib, "_xdnd_ready"):
        p, ul, i = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int
        for name, restype, argtypes in [
            ("XCreateSimpleWindow", ul, [p, ul, i, i, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ul, ul]),
            ("XDestroyWindow", i, [p, ul]),
            ("XSelectInput", i, [p, ul, ctypes.c_long]),
            ("XSetSelectionOwner", i, [p, ul, ul, ul]),
            ("XGetSelectionOwner", ul, [p, ul]),
            ("XChangeProperty", i, [p, ul, ul, ul, i, i, ctypes.c_void_p, i]),
            ("XGetWindowProperty", i, [p, ul, ul, ctypes.c_long, ctypes.c_long, i, ul, ctypes.POINTER(ul),
                                       ctypes.POINTER(i), ctypes.POINTER(ul), ctypes.POINTER(ul),
                                       ctypes.POINTER(ctypes.c_void_p)]),
            ("XGetAtomName", ctypes.c_void_p, [p, ul]),
            ("XFree", i, [ctypes.c_void_p]),
            ("XPending", i, [p]),
            ("XNextEvent", i, [p, ctypes.POINTER(_Event)]),
            ("XSendEvent", i, [p, ul, i, ctypes.c_long, ctypes.c_void_p]),
            ("XConnectionNumber", i, [p]),
            ("XFlush", i, [p]),
        ]:
            fn = getattr(lib, name)
            fn.restype, fn.argtypes = restype, argtypes
        lib._xdnd_ready = True
    return lib


class _Source:
    def __init__(self, display_name: str, deadline: float):
        self.lib = _lib()
        self.deadline = deadline
        self.dpy = self.lib.XOpenDisplay(display_name.encode())
        if not self.dpy:
            raise RuntimeError(f"cannot open display {display_name}")
        root = self.lib.XDefaultRootWindow(self.dpy)
        # Never mapped: it only owns the selection and receives the target's messages.
        self.window = self.lib.XCreateSimpleWindow(self.dpy, root, 0, 0, 1, 1, 0, 0, 0)
        self.lib.XSelectInput(self.dpy, self.window, _PROPERTY_CHANGE_MASK)

    def close(self):
        self.lib.XDestroyWindow(self.dpy, self.window)
        self.lib.XCloseDisplay(self.dpy)

    def atom(self, name: str) -> int:
        return self.lib.XInternAtom(self.dpy, name.encode(), 0)

    def atom_name(self, atom: int) -> str:
        if not atom:
            return "None"
        text = self.lib.XGetAtomName(self.dpy, atom)
        try:
            return ctypes.string_at(text).decode()
        finally:
            self.lib.XFree(text)

    def server_time(self) -> int:
        """A timestamp of the server's (XDND carries real ones): the time of a property change."""
        self.lib.XChangeProperty(self.dpy, self.window, self.atom("TOVI_E2E_TIME"), _XA_ATOM, 32,
                                 _PROP_MODE_REPLACE, None, 0)
        event = self.next_event(lambda e: e.type == _PROPERTY_NOTIFY, "the server's timestamp")
        return event.xproperty.time

    def xdnd_version(self, target: int) -> int:
        kind, fmt, count, after = ctypes.c_ulong(), ctypes.c_int(), ctypes.c_ulong(), ctypes.c_ulong()
        data = ctypes.c_void_p()
        status = self.lib.XGetWindowProperty(self.dpy, target, self.atom("XdndAware"), 0, 1, 0, _ANY_PROPERTY_TYPE,
                                             ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                                             ctypes.byref(after), ctypes.byref(data))
        try:
            if status != 0 or kind.value != _XA_ATOM or count.value < 1:
                raise AssertionError(f"window {target:#x} takes no drops (no XdndAware)")
            return ctypes.cast(data, ctypes.POINTER(ctypes.c_ulong))[0]
        finally:
            if data:
                self.lib.XFree(data)

    def send(self, target: int, message: str, *values: int):
        event = _Event()
        msg = event.xclient
        msg.type, msg.send_event, msg.display, msg.window = _CLIENT_MESSAGE, 1, self.dpy, target
        msg.message_type, msg.format = self.atom(message), 32
        for index, value in enumerate(values):
            msg.l[index] = value
        self.lib.XSendEvent(self.dpy, target, 0, 0, ctypes.byref(event))
        self.lib.XFlush(self.dpy)

    def next_event(self, wanted, what: str, serve=None) -> _Event:
        """The next event `wanted` accepts; others go to `serve`. AssertionError at the deadline."""
        fd = self.lib.XConnectionNumber(self.dpy)
        event = _Event()
        while True:
            while self.lib.XPending(self.dpy):
                self.lib.XNextEvent(self.dpy, ctypes.byref(event))
                if wanted(event):
                    return event
                if serve is not None:
                    serve(event)
            left = self.deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no {what} from the drop target in time")
            select.select([fd], [], [], left)


def drop_uris(display_name: str, target: int, uris: list, x: int, y: int, timeout: float = 20.0) -> DropResult:
    """Drop `uris` (text/uri-list) from another X client on the top-level window `target`, at the
    screen point (x, y); what the target answered."""
    source = _Source(display_name, time.monotonic() + timeout)
    try:
        return _drop(source, target, "".join(uri + "\r\n" for uri in uris).encode(), x, y)
    finally:
        source.close()


def _drop(source: _Source, target: int, payload: bytes, x: int, y: int) -> DropResult:
    lib, result = source.lib, DropResult()
    version = min(_VERSION, source.xdnd_version(target))
    uri_list, selection = source.atom("text/uri-list"), source.atom("XdndSelection")
    copy = source.atom("XdndActionCopy")
    stamp = source.server_time()
    lib.XSetSelectionOwner(source.dpy, selection, source.window, stamp)
    if lib.XGetSelectionOwner(source.dpy, selection) != source.window:
        raise RuntimeError("cannot own XdndSelection")

    def serve(event):
        if event.type != _SELECTION_REQUEST:
            return
        request = event.xselectionrequest
        name = source.atom_name(request.target)
        result.requested.append(name)
        prop = request.property or request.target
        if request.target == uri_list:
            lib.XChangeProperty(source.dpy, request.requestor, prop, uri_list, 8, _PROP_MODE_REPLACE,
                                payload, len(payload))
        elif name == "TARGETS":
            atoms = (ctypes.c_ulong * 2)(request.target, uri_list)
            lib.XChangeProperty(source.dpy, request.requestor, prop, _XA_ATOM, 32, _PROP_MODE_REPLACE, atoms, 2)
        else:
            prop = 0
        reply = _Event()
        notify = reply.xselection
        notify.type, notify.send_event, notify.display = _SELECTION_NOTIFY, 1, source.dpy
        notify.requestor, notify.selection, notify.target = request.requestor, request.selection, request.target
        notify.property, notify.time = prop, request.time
        lib.XSendEvent(source.dpy, request.requestor, 0, 0, ctypes.byref(reply))
        lib.XFlush(source.dpy)

    def answer(message: str):
        kind = source.atom(message)
        return source.next_event(lambda e: e.type == _CLIENT_MESSAGE and e.xclient.message_type == kind,
                                 message, serve).xclient

    source.send(target, "XdndEnter", source.window, version << 24, uri_list, 0, 0)
    # Two positions, as a moving pointer gives: the second is sent once the first is answered.
    for dx in (0, 1):
        source.send(target, "XdndPosition", source.window, 0, ((x + dx) << 16) | (y & 0xFFFF), stamp, copy)
        status = answer("XdndStatus")
        result.statuses.append((bool(status.l[1] & 1), source.atom_name(status.l[4])))
    source.send(target, "XdndDrop", source.window, 0, stamp)
    finished = answer("XdndFinished")
    if version >= 5:
        result.finished = (bool(finished.l[1] & 1), source.atom_name(finished.l[2]))
    else:
        result.finished = (None, None)
    lib.XSetSelectionOwner(source.dpy, selection, 0, stamp)
    return result
