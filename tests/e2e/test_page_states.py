"""The local connection page in each of its states, as a user sees it.

The real program is driven through the page's states by the stand-in cloud's scripted info answers:
connecting (an info request held back), each failure the handshake reports, the changed identity and
the refusal after it, and the way out to the cloud's sign-in page. Each state is checked by the text a
user can copy from the page (the message and the retry button's text, or nothing at all while it
connects) and by its screenshot (the turning spinner, the error picture above the message, the one
centred column), kept in the test's artifacts as <state>.png.

With TOVI_E2E_PAGE_SCREENSHOTS set to a folder, every state's screenshot is copied there too
(scripts/screenshots does this for docs/local-page/).
"""

import json
import os
import shutil
import threading
import time
import unittest

import rig
from rig import Response
from test_connection import (CONNECTION_FAILURE, IDENTITY_CHANGED, INCOMPATIBLE, NO_DEPLOYMENT_ID, NOT_READY,
                             RESTART_REQUIRED, RETRY)

SCREENSHOTS_ENV = "TOVI_E2E_PAGE_SCREENSHOTS"

PAGE_BACKGROUND = bytes((250, 250, 250))   # the light palette's --background, oklch(.985 0 0)
COLUMN_WIDTH = 420
PICTURE_SIZE = 64
SPINNER_SIZE = 24


class Box:
    """A rectangle of window pixels."""

    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height

    @property
    def centre(self):
        return (self.x + self.width / 2, self.y + self.height / 2)

    def __repr__(self):
        return f"Box(x={self.x}, y={self.y}, width={self.width}, height={self.height})"


def page_area(image):
    """The web view's part of the window: everything below the menu bar (whose rows do not start
    with the page's background); None while the page has not been painted."""
    for y in range(image.height):
        if image.pixel(0, y) == tuple(PAGE_BACKGROUND):
            return Box(0, y, image.width, image.height - y)
    return None


def bounding_box(image, area, keep):
    """The smallest box around the pixels of `area` for which `keep(rgb bytes)` holds; None if none."""
    left, top, right, bottom = None, None, None, None
    stride = 3 * image.width
    blank = PAGE_BACKGROUND * area.width
    for y in range(area.y, area.y + area.height):
        row = image.rgb[y * stride + 3 * area.x:y * stride + 3 * (area.x + area.width)]
        if row == blank:
            continue
        xs = [x for x in range(area.width) if keep(row[3 * x:3 * x + 3])]
        if not xs:
            continue
        left = xs[0] if left is None else min(left, xs[0])
        right = xs[-1] if right is None else max(right, xs[-1])
        top = y if top is None else top
        bottom = y
    if left is None:
        return None
    return Box(area.x + left, top, right - left + 1, bottom - top + 1)


def not_background(rgb):
    return rgb != PAGE_BACKGROUND


def colourful(rgb):
    # The page's text, spinner and button border are greys; only the error picture has colour.
    return max(rgb) - min(rgb) > 60


class PageStateCase(rig.E2ETestCase):
    """Steps shared by the page-state tests (no tests of its own)."""

    def page_lines(self, window):
        """The page's non-empty lines as a user copies them; [] when there is nothing to copy."""
        try:
            text = self.display.page_text(window.id, timeout=2)
        except AssertionError:
            return []
        return [line.strip() for line in text.splitlines() if line.strip()]

    def keep(self, state, image):
        """A window capture as <state>.png in the artifacts (and in the asked-for folder)."""
        path = os.path.join(self.artifacts, f"{state}.png")
        image.write_png(path)
        folder = os.environ.get(SCREENSHOTS_ENV)
        if folder:
            os.makedirs(folder, exist_ok=True)
            shutil.copyfile(path, os.path.join(folder, f"{state}.png"))

    # --- the two views -----------------------------------------------------------------------

    def wait_working_view(self, window, timeout=20.0):
        """Wait until the page shows its spinner alone, centred; its box and the capture."""
        def spinner():
            image = self.display.capture(window.id)
            area = page_area(image)
            box = area and bounding_box(image, area, not_background)
            if box is None or box.width > SPINNER_SIZE + 2 or box.height > SPINNER_SIZE + 2:
                return None
            return area, box, image
        area, box, image = rig.wait_until(spinner, timeout, "the page never showed its spinner alone")
        self.assertGreaterEqual(min(box.width, box.height), SPINNER_SIZE // 2, box)
        # Where the arc's gap faces an edge its ink box shrinks on that side, by up to 3 px.
        dx, dy = box.centre[0] - area.centre[0], box.centre[1] - area.centre[1]
        self.assertLessEqual(max(abs(dx), abs(dy)), 2.5, f"the spinner {box} is off the middle of {area}")
        self.assertIsNone(bounding_box(image, box, colourful), "the spinner is not grey")
        self.assertEqual(self.page_lines(window), [], "the working view has text (a message or a button)")
        return box, image

    def assert_spinner_turns(self, window, box):
        first = self.display.capture(window.id).crop(box.x - 2, box.y - 2, box.width + 4, box.height + 4)
        rig.wait_until(lambda: self.display.capture(window.id).crop(box.x - 2, box.y - 2, box.width + 4,
                                                                    box.height + 4).rgb != first.rgb,
                       3, "the spinner stands still")

    def wait_failure_view(self, window, message, state, timeout=30.0):
        """Wait until the page shows `message` and the retry button, check the view's picture and
        layout, keep its screenshot as <state>.png; the box of the whole column."""
        rig.wait_until(lambda: self.page_lines(window) == [message, RETRY], timeout,
                       f"the page never showed {message!r} with its retry button; it shows "
                       f"{self.page_lines(window)}")

        self.clear_selection(window)
        # The text is there before the web view has painted it (the capture may still show the last
        # view), and the picture loads on its own.
        previous = getattr(self, "_last_failure_view", None)

        def painted():
            image = self.display.capture(window.id)
            if previous is not None and image.rgb == previous.rgb:
                return None
            area = page_area(image)
            column = area and bounding_box(image, area, not_background)
            picture = column and bounding_box(image, column, colourful)
            return picture and (image, area, column, picture)
        image, area, column, picture = rig.wait_until(painted, 10, "the failure view shows no error picture")
        self._last_failure_view = image
        self.keep(state, image)
        # One column, at most COLUMN_WIDTH wide and centred both ways, the picture on top.
        band = (area.centre[0] - COLUMN_WIDTH / 2 - 1, area.centre[0] + COLUMN_WIDTH / 2 + 1)
        self.assertTrue(band[0] <= column.x and column.x + column.width <= band[1], f"{column} leaves {band}")
        self.assertLessEqual(abs(column.centre[1] - area.centre[1]), 6.5, f"{column} is not centred in {area}")
        self.assertLessEqual(max(picture.width, picture.height), PICTURE_SIZE, picture)
        self.assertGreaterEqual(min(picture.width, picture.height), PICTURE_SIZE // 2, picture)
        self.assertLessEqual(abs(picture.centre[0] - area.centre[0]), 3.5, f"{picture} is not centred in {area}")
        self.assertLess(picture.y - column.y, PICTURE_SIZE - picture.height + 1, "the picture is not on top")
        return column

    def clear_selection(self, window):
        """Copying the text selected the whole page: click the empty page to drop the selection."""
        self.display.click(window.x + 8, window.y + window.height - 8)

    def press_retry(self, window, column):
        """Click the retry button, the bottom of the failure view's column."""
        x, bottom = column.centre[0], column.y + column.height - 1
        self.display.click(window.x + int(x), window.y + bottom - 10)

    def wait_signed_in(self, since=0):
        report = self.server.wait_report("sign", timeout=30, since=since)
        self.assertEqual(report["href"], self.cloud.url("sign"))


class PageStatesTest(PageStateCase):
    def test_connecting_shows_the_turning_spinner_until_the_sign_in_page_replaces_it(self):
        answered = threading.Event()
        self.addCleanup(answered.set)

        def held_back(request):
            answered.wait(60)
            return Response.json(rig.GOOD_INFO)
        self.cloud.set_info(held_back)
        program, window = self.start()
        self.server.wait_for_request(path=self.cloud.info_path, timeout=30)

        spinner, image = self.wait_working_view(window)
        self.keep("connecting", image)
        self.assert_spinner_turns(window, spinner)

        answered.set()
        self.wait_signed_in()
        sign_background = rig.parse_color(rig.CloudSite.SIGN_BACKGROUND)
        rig.wait_until(lambda: self.screenshot("signed-in", window).fraction(sign_background) > 0.5, 10,
                       "the window does not show the sign-in page")
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), 1)
        self.quit(program, window)

    def test_each_failure_shows_its_message_with_the_retry_button(self):
        doc = self.cloud.info_document
        states = [
            ("connection-failure", Response.json(doc(), status=503), CONNECTION_FAILURE),
            ("not-ready", Response.json(doc(durableHistory=False)), NOT_READY),
            ("incompatible", Response.json(doc(minShellVersion="1.0.12")), INCOMPATIBLE),
            ("missing-deployment-id", Response.json(doc(deploymentId="")), NO_DEPLOYMENT_ID),
        ]
        self.cloud.set_info(*[answer for _, answer, _ in states], Response.json(doc()))
        program, window = self.start()
        for i, (state, _, message) in enumerate(states):
            with self.subTest(state=state):
                column = self.wait_failure_view(window, message, state)
                if i == 0:
                    # The page waits for the user: no attempt of its own after a failure.
                    time.sleep(2)
                    self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), 1)
                mark = self.server.mark()
                self.press_retry(window, column)
                self.server.wait_for_request(path=self.cloud.info_path, since=mark, timeout=10)
        self.wait_signed_in()
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), len(states) + 1)
        self.quit(program, window)

    def test_changed_identity_asks_for_a_restart_and_refuses_every_retry(self):
        # A previous run remembered another deployment of the same cloud.
        os.makedirs(self.app_data_dir, exist_ok=True)
        with open(self.deployment_file, "w", encoding="utf-8") as f:
            f.write(json.dumps({"origin": self.settings.cloud_app_url, "deploymentId": "e2e-deployment-0",
                                "profile": list(range(16))}, separators=(",", ":")))
        program, window = self.start()

        column = self.wait_failure_view(window, IDENTITY_CHANGED, "identity-changed")
        asked = len(self.server.requests(path=self.cloud.info_path))
        self.assertEqual(asked, 1)
        self.press_retry(window, column)
        self.wait_failure_view(window, RESTART_REQUIRED, "restart-required")
        self.assertEqual(len(self.server.requests(path=self.cloud.info_path)), asked)
        self.assertEqual(self.server.requests(path=self.cloud.sign_path), [])
        self.quit(program, window)


if __name__ == "__main__":
    unittest.main()
