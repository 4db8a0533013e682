"""The recording stand-in service (`standin_service`) with extra response headers.

Started through the launcher `pagedriver.headed` writes as `backend/kit-backend`; it reads the
same `kit-backend.json` as the plain stand-in, plus:
  headers  {path: {name: value}}  headers added to every answer for that path (for example a
                                  Content-Security-Policy that sandboxes the page)
"""

import standin_service as base


class HeaderHandler(base.Handler):
    def end_headers(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        for name, value in base.CONFIG.get("headers", {}).get(path, {}).items():
            self.send_header(name, value)
        super().end_headers()


def main():
    base.Handler = HeaderHandler
    base.main()
