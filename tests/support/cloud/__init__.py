"""The stand-in cloud service: the info document, the sign-in page and scripted pages."""

from .site import GOOD_INFO, REMOVE, SIGN_COOKIE, CloudSite, bridge_page, rig_script

__all__ = ["GOOD_INFO", "REMOVE", "SIGN_COOKIE", "CloudSite", "bridge_page", "rig_script"]
