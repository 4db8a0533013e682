"""The recording stand-in service (`standin_service`) with extra response headers.

Started through the launcher `pagedriver.headed` writes as `backend/kit-backend`; it reads the
same `kit-backend.json` as the plain stand-in, plus:
  headers  {path: {name: value}}  headers added to every answer for that path (for example a
                                  Content-Security-Policy that sandboxes the page); one named
                                  like a header of the stand-in's own (Content-Type) replaces it
  statuses {path: code}           the status code a page of `pages` is answered with (default 200)
"""

import standin_service as base


def _path(handler):
    return handler.path.split("?", 1)[0].split("#", 1)[0]


class HeaderHandler(base.Handler):
    def send_response(self, code, message=None):
        if code == 200:
            code = base.CONFIG.get("statuses", {}).get(_path(self), code)
        super().send_response(code, message)

    def _configured(self):
        return base.CONFIG.get("headers", {}).get(_path(self), {})

    def send_header(self, keyword, value):
        if keyword.lower() not in {name.lower() for name in self._configured()}:
            super().send_header(keyword, value)

    def end_headers(self):
        for name, value in self._configured().items():
            super().send_header(name, value)
        super().end_headers()


def main():
    base.Handler = HeaderHandler
    base.main()
