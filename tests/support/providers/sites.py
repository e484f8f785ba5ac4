"""Stand-ins for the model providers' OAuth endpoints, on the rig's HTTPS server.

Each provider's built-in host is a `Site` of the stand-in server (the rig maps the hosts and
certifies them); every request is recorded there like any other, and each route answers as
the test scripts it (several answers: one per request, the last repeats). The Unbiased AI
platform can also run as plain http on loopback (`PlainHttpServer`), for its environment
override.
"""

import json
import os
import threading
from dataclasses import dataclass
from urllib.parse import parse_qsl, urlencode, urlparse

from standin import Response, Site, StandInServer
from standin.server import _HTTPSServer

DEVICE_GRANT = "urn:ietf:params:oauth:grant-type:device_code"


@dataclass(frozen=True)
class ProviderSettings:
    """The build's built-in provider hosts and ids (tests/e2e/providers.json in the build tree)."""
    xai_auth_origin: str
    xai_account_host: str
    xai_client_id: str
    unbiased_platform_origin: str
    unbiased_client_id: str
    google_auth_endpoint: str
    google_token_endpoint: str

    @classmethod
    def load(cls, binary_dir: str) -> "ProviderSettings":
        with open(os.path.join(binary_dir, "tests", "e2e", "providers.json"), encoding="utf-8") as f:
            return cls(**json.load(f))


def form_pairs(body: bytes) -> list:
    """A form body's pairs in order."""
    return parse_qsl(body.decode("ascii"), keep_blank_values=True, strict_parsing=True)


def device_reply(device_code: str, user_code: str, verification_uri: str, interval=None, expires_in=None,
                 complete=None) -> Response:
    body = {"device_code": device_code, "user_code": user_code, "verification_uri": verification_uri}
    if complete is not None:
        body["verification_uri_complete"] = complete
    if interval is not None:
        body["interval"] = interval
    if expires_in is not None:
        body["expires_in"] = expires_in
    return Response.json(body)


def _host(url: str) -> str:
    return urlparse(url).hostname


class XaiSites:
    """xAI's authorization server (device code and token endpoints) and its account host."""

    def __init__(self, server: StandInServer, settings: ProviderSettings):
        self.auth = server.site(_host(settings.xai_auth_origin))
        self.account = server.site(settings.xai_account_host)
        self.account.fallback = Response.html("<!DOCTYPE html><title>xAI device</title>")
        self.device_path = "/oauth2/device/code"
        self.token_path = "/oauth2/token"
        self.settings = settings

    def device(self, *answers):
        self.auth.route(self.device_path, *answers)

    def token(self, *answers):
        self.auth.route(self.token_path, *answers)

    def device_url(self, query: str = "") -> str:
        return f"https://{self.settings.xai_account_host}/device" + (f"?{query}" if query else "")


class UnbiasedSite:
    """The Unbiased AI platform's device authorization and token endpoints, on any `Site`."""

    device_path = "/api/oauth/device_authorization"
    token_path = "/api/oauth/token"

    def __init__(self, site: Site, origin: str):
        self.site = site
        self.origin = origin.rstrip("/")

    def device(self, *answers):
        self.site.route(self.device_path, *answers)

    def token(self, *answers):
        self.site.route(self.token_path, *answers)


class GoogleSites:
    """Google's authorization endpoint, which redirects the browser back to the loopback
    redirect URI with a code and the request's state, and its token endpoint."""

    def __init__(self, server: StandInServer, settings: ProviderSettings, code: str):
        auth = urlparse(settings.google_auth_endpoint)
        token = urlparse(settings.google_token_endpoint)
        self.auth = server.site(auth.hostname)
        self.token_site = server.site(token.hostname)
        self.auth_path = auth.path
        self.token_path = token.path
        self.code = code
        self.auth.route(self.auth_path, self._authorize)

    def _authorize(self, request):
        query = dict(parse_qsl(request.query))
        back = query["redirect_uri"] + "?" + urlencode({"state": query["state"], "code": self.code,
                                                       "scope": query["scope"]})
        return Response.redirect(back)

    def token(self, *answers):
        self.token_site.route(self.token_path, *answers)


class _PlainServer(_HTTPSServer):
    def finish_request(self, request, client_address):
        self.standin._track(request, True)
        try:
            self.RequestHandlerClass(request, client_address, self)
        except OSError:
            pass
        finally:
            self.standin._track(request, False)


class PlainHttpServer(StandInServer):
    """The stand-in server without TLS, on a free loopback port (`origin`)."""

    def __init__(self, certificate):
        super().__init__(certificate, ("127.0.0.1", 0))

    def start(self) -> "PlainHttpServer":
        self._httpd = _PlainServer(self.address, self)
        self.address = self._httpd.server_address
        self._thread = threading.Thread(target=self._httpd.serve_forever, kwargs={"poll_interval": 0.1},
                                        name="plain-standin", daemon=True)
        self._thread.start()
        return self

    @property
    def origin(self) -> str:
        return f"http://127.0.0.1:{self.address[1]}"
