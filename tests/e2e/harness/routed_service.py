"""The recording stand-in service (`standin_service`) with a few more ways to answer a request.

Started through a small launcher written by `webpage.routed` as `backend/kit-backend`; it reads
the same `kit-backend.json` as the plain stand-in, plus:
  redirects  {path: address}  answer GET of path with 302 Found to address
  drop       {path: n}        from the n-th request of path on (counting from 1), close the
                              connection without answering (the request is still recorded)
A POST to a path of `pages` is answered with that page, like a GET; its body is recorded as
{"event": "form", "method", "path", "body"} (a GET with a query records the query the same way).
"""

import threading

import standin_service as base

CONFIG = base.CONFIG
_counts = {}
_lock = threading.Lock()


def _nth_request(path):
    with _lock:
        _counts[path] = _counts.get(path, 0) + 1
        return _counts[path]


class RoutedHandler(base.Handler):
    def _dropped(self, path):
        limit = CONFIG.get("drop", {}).get(path)
        if limit is None or _nth_request(path) < limit:
            return False
        self.close_connection = True
        return True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if "?" in self.path:
            base.record("form", method="GET", path=path, body=self.path.split("?", 1)[1])
        location = CONFIG.get("redirects", {}).get(path)
        if location is not None:
            base.record("request", method="GET", path=self.path)
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.send_header("Cache-Control", "no-store")
            self.end_headers()
            return
        if self._dropped(path):
            base.record("request", method="GET", path=self.path)
            base.record("dropped", method="GET", path=self.path)
            return
        super().do_GET()

    def do_POST(self):
        page = CONFIG.get("pages", {}).get(self.path)
        if self.path == "/report" or page is None:
            super().do_POST()
            return
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length).decode("utf-8", "replace")
        base.record("request", method="POST", path=self.path)
        base.record("form", method="POST", path=self.path, body=raw)
        if self._dropped(self.path):
            base.record("dropped", method="POST", path=self.path)
        else:
            self._send(200, page)


def main():
    base.Handler = RoutedHandler
    base.main()
