"""Build settings the tests need: where the program is and the built-in constants.

CMake writes them to <build>/tests/e2e/settings.json and points TOVI_E2E_SETTINGS
at it. A run by hand without that variable reads build/tests/e2e/settings.json of
the source tree when it exists, else the defaults below (the build's defaults).
"""

import json
import os
from dataclasses import dataclass, field

E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.dirname(os.path.dirname(E2E_DIR))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")


@dataclass(frozen=True)
class Settings:
    source_dir: str = SOURCE_DIR
    binary_dir: str = os.path.join(SOURCE_DIR, "build")
    tovi_bot: str = os.path.join(SOURCE_DIR, "build", "bin", "tovi-bot")
    artifacts_dir: str = os.path.join(SOURCE_DIR, "build", "tests", "e2e", "artifacts")
    cloud_host: str = "cloud.tovi.example"
    release_host: str = "releases.tovi.example"
    cloud_app_url: str = "https://cloud.tovi.example/tovi-bot/bot"
    identifier: str = "example.tovibot.desktop.cloudshell"
    version: str = "1.0.11"
    product_name: str = "Tovi Bot"
    extra: dict = field(default_factory=dict)   # settings later tests add to the JSON file

    @property
    def builtin_hosts(self) -> list:
        """Every host name the program has built in; the hosts file maps them to 127.0.0.1."""
        return [self.cloud_host, self.release_host, *self.extra.get("hosts", [])]


def load() -> Settings:
    path = os.environ.get("TOVI_E2E_SETTINGS") or os.path.join(SOURCE_DIR, "build", "tests", "e2e",
                                                                "settings.json")
    if not os.path.exists(path):
        return Settings()
    with open(path, encoding="utf-8") as f:
        values = json.load(f)
    known = {name for name in Settings.__dataclass_fields__ if name != "extra"}
    return Settings(**{k: v for k, v in values.items() if k in known},
                    extra={k: v for k, v in values.items() if k not in known})
