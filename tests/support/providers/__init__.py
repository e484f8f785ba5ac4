from .sites import (GoogleSites, PlainHttpServer, ProviderSettings, UnbiasedSite, XaiSites, device_reply,
                    form_pairs)

__all__ = ["GoogleSites", "PlainHttpServer", "ProviderSettings", "UnbiasedSite", "XaiSites", "device_reply",
           "form_pairs"]
