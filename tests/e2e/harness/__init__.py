"""End-to-end test library for Orvelle: private desktop sessions, the application under test,
stand-in kit services, windows, alerts and keys. See `session`, `app`, `services`, `x11`, `a11y`,
`toolkits`."""

from .app import Alert, App, AppTree
from .services import ServiceRecord, StandIn, page
from .session import Session
from .toolkits import Toolkit, toolkit
from .wait import Timeout, stays_false, wait_until

__all__ = ["Alert", "App", "AppTree", "ServiceRecord", "Session", "StandIn", "Timeout", "Toolkit",
           "page", "stays_false", "toolkit", "wait_until"]
