"""Files dropped on a window by another program, end to end.

Another X client (rig/xdnd.py) drops a file (text/uri-list) on the window, as a file manager
does. The main window's configuration turns drops off: the page must see no drag event and the
program must not even ask for the data. The same drop on the window probe with drops on
reaches the page, so the drop itself works; and a drag inside the page, made with the real
pointer, still ends in its drop.
"""

import os
import time
import unittest

import rig
from rig import Response, xdnd
from framework.probe import probe_path

# Every drag event the page sees is kept; a drop also reports at once. A real click reports what
# was kept, synchronously: it comes after anything the drop could have started in the page.
_DROP_JS = r"""
var __drag = [];
["dragenter", "dragover", "dragleave", "drop"].forEach(function (type) {
  document.addEventListener(type, function (event) {
    event.preventDefault();   // take whatever comes: only the window may refuse it
    if (__drag[__drag.length - 1] !== type) __drag.push(type);
    if (type === "drop") __rigReport("drop", {types: Array.prototype.slice.call(event.dataTransfer.types)});
  }, true);
});
document.addEventListener("click", function (event) {
  if (!event.isTrusted) return;
  var x = new XMLHttpRequest();
  x.open("POST", "/__rig/report/seen", false);
  x.send(JSON.stringify({drag: __drag, href: location.href}));
}, true);
window.addEventListener("load", function () { __rigReport("ready", {href: location.href}); });
"""

# A block to drag and a place to drop it; each reports the first time it sees its event.
_DRAG_JS = r"""
function __rect(id) { var r = document.getElementById(id).getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; }
window.addEventListener("load", function () {
  var over = false;
  document.getElementById("from").addEventListener("dragstart", function (event) {
    event.dataTransfer.setData("text/plain", "moved");
    __rigReport("dragstart", {});
  });
  document.getElementById("to").addEventListener("dragover", function (event) {
    event.preventDefault();
    if (!over) __rigReport("dragover", {});
    over = true;
  });
  document.getElementById("to").addEventListener("drop", function (event) {
    event.preventDefault();
    __rigReport("drop", {text: event.dataTransfer.getData("text/plain")});
  });
  __rigReport("ready", {href: location.href, from: __rect("from"), to: __rect("to")});
});
"""
_DRAG_BODY = ("<div id='from' draggable='true' style='position:fixed;left:60px;top:120px;width:160px;height:160px;"
              "background:#c33'>from</div><div id='to' style='position:fixed;left:380px;top:120px;width:200px;"
              "height:200px;background:#3c3'>to</div>")


def drop_page() -> str:
    html = rig.bridge_page("drop here", _DROP_JS)
    return html.replace("</head>", "<style>html,body{width:100%;height:100%;margin:0}</style></head>")


class DropCase(rig.E2ETestCase):
    """Helpers (no tests of its own)."""

    def setUp(self):
        super().setUp()
        self.file = os.path.join(self.xdg.home, "notes.txt")
        with open(self.file, "w") as f:
            f.write("dropped\n")
        self.cloud.route(self.cloud.sign_path, Response.html(drop_page()))

    def drop_file(self, window):
        """The file dropped in the middle of the window; what the window answered."""
        result = xdnd.drop_uris(self.display.name, window.id, ["file://" + self.file],
                                window.x + window.width // 2, window.y + window.height // 2)
        with open(os.path.join(self.artifacts, "xdnd.txt"), "a") as f:
            f.write(f"{window.title}: {result}\n")
        return result

    def seen_by_page(self, window):
        """What the page saw of drags, reported on a real click in it."""
        mark = self.server.mark()
        self.display.run("xdotool", "mousemove", str(window.x + window.width // 2),
                         str(window.y + window.height // 2), "click", "1")
        return self.server.wait_report("seen", since=mark)

    def move_until(self, points, report: str, since: int, timeout: float = 10.0):
        """Move the pointer through `points` (over and over) until the page reports `report`:
        the drag follows motion only once WebKit and GTK have both taken it up."""
        deadline = time.monotonic() + timeout
        while not self.server.requests(path=f"/__rig/report/{report}", since=since):
            if time.monotonic() >= deadline:
                self.fail(f"the page never reported {report} while the pointer moved (waited {timeout} s)")
            for x, y in points:
                self.display.run("xdotool", "mousemove", str(x), str(y))
            time.sleep(0.05)


class FileDropTest(DropCase):
    def test_a_file_dropped_from_another_program_does_not_reach_the_main_window_page(self):
        program, window = self.start()
        self.assertEqual(self.server.wait_report("ready", timeout=30)["href"], self.cloud.url("sign"))

        result = self.drop_file(window)
        self.assertEqual(self.seen_by_page(window), {"drag": [], "href": self.cloud.url("sign")})
        self.assertEqual(self.server.requests(path="/__rig/report/drop"), [])
        # Declined at every step, and the data never left the other program.
        self.assertEqual(result.statuses, [(False, "None")] * 2)
        self.assertEqual(result.finished, (False, "None"))
        self.assertEqual(result.requested, [])
        self.quit(program, window)

    def test_a_drag_inside_the_page_still_ends_in_its_drop(self):
        html = rig.bridge_page("drag", _DRAG_JS).replace("</body>", _DRAG_BODY + "</body>")
        self.cloud.route(self.cloud.sign_path, Response.html(html))
        program, window = self.start()
        ready = self.server.wait_report("ready", timeout=30)
        self.assertEqual(ready["href"], self.cloud.url("sign"))

        def inside(rect):
            return window.x + int(rect[0] + rect[2] / 2), window.y + int(rect[1] + rect[3] / 2)
        (fx, fy), (tx, ty) = inside(ready["from"]), inside(ready["to"])
        mark = self.server.mark()
        self.display.run("xdotool", "mousemove", str(fx), str(fy), "mousedown", "1")
        try:
            self.move_until([(fx + 20, fy), (fx + 30, fy)], "dragstart", mark)
            self.move_until([(tx, ty), (tx + 2, ty)], "dragover", mark)
        finally:
            self.display.run("xdotool", "mouseup", "1")
        self.assertEqual(self.server.wait_report("drop", since=mark), {"text": "moved"})
        self.quit(program, window)

    def test_the_same_drop_reaches_the_page_of_a_window_that_takes_drops(self):
        # The window probe: the same framework and backend, the main window with drops on.
        probe = self.require_program(probe_path(self.settings))
        for args, received in ((["--drops"], True), ([], False)):
            with self.subTest(args=args):
                mark = self.server.mark()
                program = self.launch([probe, "--main", self.cloud.url("sign"), *args])
                window = self.wait_for_program_window(program)
                self.server.wait_report("ready", timeout=30, since=mark)
                result = self.drop_file(window)
                self.assertEqual(result.finished[0], received)
                self.assertEqual(result.data_sent, received)
                drag = self.seen_by_page(window)["drag"]
                if received:
                    self.assertEqual(drag[0], "dragenter")
                    self.assertEqual(drag[-1], "drop")
                    # WebKit keeps file paths from the page (getData gives nothing for them
                    # and, here, dataTransfer.files stays empty); the type shows what came.
                    self.assertIn("text/uri-list", self.server.wait_report("drop", since=mark)["types"])
                else:
                    self.assertEqual(drag, [])
                program.stop()


if __name__ == "__main__":
    unittest.main()
