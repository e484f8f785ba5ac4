"""The end-to-end test rig. Importing it puts the process into its private namespaces.

    import rig

    class SmokeTest(rig.E2ETestCase):
        def test_window_appears(self):
            program = self.launch()
            window = self.wait_for_program_window(program)
            ...

See tests/e2e/README.md.
"""

import sys

from .settings import SUPPORT_DIR

if SUPPORT_DIR not in sys.path:
    sys.path.insert(0, SUPPORT_DIR)

from . import namespace  # noqa: E402

namespace.enter()  # re-executes this process inside the namespaces on first import

from cloud import GOOD_INFO, REMOVE, SIGN_COOKIE, CloudSite, bridge_page  # noqa: E402
from standin import Request, Response, Site, StandInServer  # noqa: E402

from .case import E2ETestCase, wait_until  # noqa: E402
from .display import Display, Window  # noqa: E402
from .image import Image, parse_color  # noqa: E402
from .program import Program  # noqa: E402

__all__ = ["E2ETestCase", "wait_until", "Display", "Window", "Image", "parse_color", "Program",
           "GOOD_INFO", "REMOVE", "SIGN_COOKIE", "CloudSite", "bridge_page",
           "Request", "Response", "Site", "StandInServer"]
