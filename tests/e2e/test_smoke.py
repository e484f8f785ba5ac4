"""The real program starts, shows its window with the local page, and quits cleanly."""

import unittest

import rig
from rig import Response

# The local page's light palette: --background oklch(.985 0 0).
PAGE_BACKGROUND = (250, 250, 250)


class SmokeTest(rig.E2ETestCase):
    def test_window_opens_on_the_local_page_and_quit_exits_zero(self):
        # A handshake that never gets its answer keeps the local page on its working view.
        self.cloud.set_info(Response.stalled(seconds=30))
        program = self.launch()
        window = self.wait_for_program_window(program)
        self.assertEqual((window.width, window.height), (1109, 676))

        # The page itself starts the connection: the first thing the cloud sees is the info request,
        # nothing of the cloud application is loaded before it.
        first = self.server.wait_for_request(timeout=30, host=self.cloud.host)
        self.assertEqual((first.method, first.path, first.body), ("GET", self.cloud.info_path, b""))

        # The working view: the page's own background around a small spinner, nothing else.
        shot = self.wait_for_picture("local-page-connecting", window,
                                     lambda image: image.fraction(PAGE_BACKGROUND, tolerance=2) > 0.9)
        centre = shot.crop(window.width // 2 - 30, window.height // 2 - 30, 60, 80)
        stroke = sum(n for color, n in centre.colors().items() if max(color) < 160)
        self.assertGreater(stroke, 10, "no spinner in the middle of the page")
        self.assertEqual(shot.fraction(rig.parse_color(rig.CloudSite.SIGN_BACKGROUND)), 0.0)

        self.display.press("ctrl+q", window.id)
        self.assertEqual(program.wait_exit(20), 0, program.stderr())


if __name__ == "__main__":
    unittest.main()
