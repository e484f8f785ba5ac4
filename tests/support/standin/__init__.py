"""HTTPS stand-in servers and the test certificate authority for end-to-end tests."""

from .server import REPORT_PREFIX, RawExchange, Request, Response, Site, StandInServer
from .tls import ServerCertificate, TestCA

__all__ = ["REPORT_PREFIX", "RawExchange", "Request", "Response", "Site", "StandInServer", "ServerCertificate", "TestCA"]
