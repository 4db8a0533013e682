#!/usr/bin/python3
"""Runs the kit service the way the application does and checks what it announces and serves.

Usage: test_kit_backend.py PATH_TO_KIT_BACKEND
"""

import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = None

TOKEN = "tok_9f2c41e7b3a84d55a0c6e1f2d3b4a596"
CERTIFICATE_BODY = "MIIBszCCAVmgAwIBAgIUCERTIFICATEBODYMARKER"
LIMIT = 10 * 1024 * 1024
ANNOUNCEMENT = re.compile(rb"http://127\.0\.0\.1:([0-9]+)/\n")


def write_kit(folder, name, content):
    os.makedirs(folder, mode=0o700, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, "w" if isinstance(content, str) else "wb") as f:
        f.write(content)
    os.chmod(path, 0o600)
    return path


def pem(body):
    return "-----BEGIN CERTIFICATE-----\n" + body + "\n-----END CERTIFICATE-----\n"


class Service:
    """The service as a child process with stdout on a pipe, in a temporary home."""

    def __init__(self, env):
        self.stderr = tempfile.TemporaryFile()
        self.process = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        ready, _, _ = select.select([self.process.stdout], [], [], 10)
        if not ready:
            self.process.kill()
            raise AssertionError("the service announced nothing within 10 s")
        # The application reads the announcement with exactly one read.
        self.announcement = os.read(self.process.stdout.fileno(), 4096)
        match = ANNOUNCEMENT.fullmatch(self.announcement)
        self.port = int(match.group(1)) if match else None

    def request(self, method, path, body=None, headers=None, chunked=False):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        try:
            connection.request(method, path, body=body, headers=headers or {},
                               encode_chunked=chunked)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type") or "", response.read()
        finally:
            connection.close()

    def get(self, path):
        return self.request("GET", path)

    def stop(self, signum=signal.SIGTERM):
        """Signals the service; returns (exit status, seconds to exit, rest of stdout, stderr)."""
        started = time.monotonic()
        self.process.send_signal(signum)
        try:
            status = self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            status = None
        elapsed = time.monotonic() - started
        rest = self.process.stdout.read()
        self.process.stdout.close()
        self.stderr.seek(0)
        errors = self.stderr.read()
        self.stderr.close()
        return status, elapsed, rest, errors


class KitBackendTest(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="kit-backend-test-")
        self.data = os.path.join(self.home, "data")
        self.kits = os.path.join(self.data, "orvelle", "kits")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
        self.env.update(HOME=self.home, XDG_DATA_HOME=self.data)
        self.services = []

    def tearDown(self):
        for service in self.services:
            if service.process.poll() is None:
                service.process.kill()
                service.process.wait()
        shutil.rmtree(self.home, ignore_errors=True)

    def start(self, env=None):
        service = Service(env or self.env)
        self.services.append(service)
        self.assertIsNotNone(service.port, f"announcement {service.announcement!r}")
        return service

    def stop_cleanly(self, service, signum=signal.SIGTERM):
        status, elapsed, rest, errors = service.stop(signum)
        self.assertEqual(status, 0, f"exit status after {signal.Signals(signum).name}")
        self.assertLess(elapsed, 3, "the service took too long to end")
        self.assertEqual(rest, b"", "the service wrote more than its announcement")
        return errors

    def test_announces_one_loopback_address_and_ends_cleanly_on_signals(self):
        for signum in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal.Signals(signum).name):
                service = self.start()
                self.assertTrue(1 <= service.port <= 65535)
                # An open keep-alive connection must not hold the exit up.
                idle = socket.create_connection(("127.0.0.1", service.port))
                idle.sendall(f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n\r\n".encode())
                self.assertIn(b"200 OK", idle.recv(65536))
                self.assertEqual(self.stop_cleanly(service, signum), b"")
                idle.close()

    def test_routes(self):
        service = self.start()
        cases = [
            ("GET", "/", 200, "text/html"),
            ("HEAD", "/", 200, "text/html"),
            ("GET", "/#section", 200, "text/html"),
            ("GET", "/auth/login", 200, "text/html"),
            ("GET", "/app.js", 200, "text/javascript"),
            ("GET", "/style.css", 200, "text/css"),
            ("GET", "/kits.json", 200, "application/json"),
            ("GET", "/index.html", 404, None),
            ("GET", "/auth/login/next", 404, None),
            ("GET", "/auth/logout", 404, None),
            ("GET", "/auth", 404, None),
            ("GET", "/favicon.ico", 404, None),
            ("GET", "/upload", 405, None),
            ("POST", "/", 405, None),
            ("DELETE", "/kits.json", 405, None),
        ]
        for method, path, status, content_type in cases:
            with self.subTest(method=method, path=path):
                got_status, got_type, _ = service.request(method, path.split("#")[0])
                self.assertEqual(got_status, status)
                if content_type:
                    self.assertTrue(got_type.startswith(content_type), got_type)
        self.stop_cleanly(service)

    def test_pages_offer_every_feature_and_load_nothing_from_elsewhere(self):
        service = self.start()
        _, _, page = service.get("/")
        page = page.decode()
        for element in ("service-status", "dictation-button", "dictation-state",
                        "dictation-message", "transcript", "event-log", "fullscreen-button",
                        "upload", "upload-result", "sign-in-link", "external-link", "kits"):
            with self.subTest(element=element):
                self.assertRegex(page, rf'\bid="{element}"')
        self.assertIn("Connected to the kit service", page)
        self.assertRegex(page, r'<input id="upload" type="file">')
        self.assertRegex(page, r'<a id="sign-in-link" href="/auth/login">')
        self.assertRegex(page, r'<a id="external-link" href="https://[^"]+">')

        _, _, login = service.get("/auth/login")
        self.assertRegex(login.decode(), r'href="/"')

        _, _, script = service.get("/app.js")
        script = script.decode()
        for needle in ("window.orvelleSpeechInput", '"speechInput"', '"toggleFullscreen"',
                       '"start"', '"stop"', '"toggle"', "/kits.json"):
            with self.subTest(script_uses=needle):
                self.assertIn(needle, script)

        # Every resource the pages name is served from this service.
        _, _, style = service.get("/style.css")
        references = re.findall(r'(?:src|href)="([^"]*)"', page + login.decode())
        references += re.findall(r"url\(([^)]*)\)", style.decode())
        for reference in references:
            if reference.startswith("https://") and 'id="external-link" href="' + reference in page:
                continue
            with self.subTest(reference=reference):
                self.assertTrue(reference.startswith("/") and not reference.startswith("//"))
        self.assertNotRegex(script, r"https?://")
        connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=10)
        connection.request("GET", "/")
        policy = connection.getresponse().getheader("Content-Security-Policy") or ""
        connection.close()
        self.assertIn("default-src 'none'", policy)
        self.stop_cleanly(service)

    def test_page_script_parses(self):
        node = shutil.which("node")
        if node is None:
            self.skipTest("node is not installed")
        service = self.start()
        _, _, script = service.get("/app.js")
        path = os.path.join(self.home, "app.js")
        with open(path, "wb") as f:
            f.write(script)
        result = subprocess.run([node, "--check", path], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.stop_cleanly(service)

    def test_lists_paired_kits_by_host_and_name_and_never_their_secrets(self):
        first = "0" * 63 + "a.json"
        second = "f" * 64 + ".json"
        write_kit(self.kits, second, json.dumps(
            {"host": "bench-kit.local", "token": TOKEN, "certificate": pem(CERTIFICATE_BODY),
             "label": "bench"}))
        write_kit(self.kits, first, json.dumps({"host": "10.0.0.7", "token": TOKEN + "2"}))
        # What is not a stored pairing is skipped.
        write_kit(self.kits, "broken.json", '{"host": "broken.local", ')
        write_kit(self.kits, "array.json", json.dumps([{"host": "array.local"}]))
        write_kit(self.kits, "number-host.json", json.dumps({"host": 7, "token": TOKEN}))
        write_kit(self.kits, "no-host.json", json.dumps({"token": TOKEN}))
        write_kit(self.kits, "huge.json", json.dumps({"host": "huge.local", "pad": "x" * 70000}))
        write_kit(self.kits, "binary.json", bytes(range(256)))
        write_kit(self.kits, "notes.txt", json.dumps({"host": "text.local"}))
        write_kit(self.kits, ".json", json.dumps({"host": "dot.local"}))
        staging = os.path.join(self.kits, "3F2504E0-4F89-11D3-9A0C-0305E82C3301")
        write_kit(staging, "pairing", json.dumps({"host": "staging.local", "token": TOKEN}))
        os.mkdir(os.path.join(self.kits, "folder.json"))
        os.mkfifo(os.path.join(self.kits, "fifo.json"))  # opening it blindly would hang

        service = self.start()
        status, _, body = service.get("/kits.json")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body), [{"name": first, "host": "10.0.0.7"},
                                            {"name": second, "host": "bench-kit.local"}])

        # The folder is read afresh: a kit paired while the service runs shows after a reload.
        third = "b" * 64 + ".json"
        write_kit(self.kits, third, json.dumps({"host": "new-kit.local", "token": TOKEN}))
        os.remove(os.path.join(self.kits, first))
        _, _, body = service.get("/kits.json")
        self.assertEqual([kit["host"] for kit in json.loads(body)],
                         ["new-kit.local", "bench-kit.local"])

        served = b"".join(service.get(path)[2]
                          for path in ("/", "/auth/login", "/app.js", "/style.css", "/kits.json"))
        errors = self.stop_cleanly(service)
        for secret in (TOKEN, CERTIFICATE_BODY):
            with self.subTest(secret=secret[:8]):
                self.assertNotIn(secret.encode(), served)
                self.assertNotIn(secret.encode(), errors)
                self.assertNotIn(secret.encode(), service.announcement)

    def test_kits_folder_location(self):
        default_home_kits = os.path.join(self.home, ".local", "share", "orvelle", "kits")
        write_kit(default_home_kits, "c" * 64 + ".json", json.dumps({"host": "home.local"}))
        without_xdg = {k: v for k, v in self.env.items() if k != "XDG_DATA_HOME"}
        cases = [
            ("XDG_DATA_HOME without a kits folder", self.env, []),
            ("the default data folder under HOME", without_xdg, ["home.local"]),
        ]
        for label, env, hosts in cases:
            with self.subTest(label):
                service = self.start(env)
                _, _, body = service.get("/kits.json")
                self.assertEqual([kit["host"] for kit in json.loads(body)], hosts)
                self.stop_cleanly(service)

    def test_answers_only_requests_addressed_to_its_own_address(self):
        write_kit(self.kits, "d" * 64 + ".json", json.dumps({"host": "private.local"}))
        service = self.start()
        for host in ("evil.example", f"evil.example:{service.port}", "localhost:%d" % service.port,
                     f"127.0.0.1:{service.port + 1}"):
            with self.subTest(host=host):
                status, _, body = service.request("GET", "/kits.json", headers={"Host": host})
                self.assertEqual(status, 421)
                self.assertNotIn(b"private.local", body)
        status, _, body = service.request("GET", "/kits.json",
                                          headers={"Host": f"127.0.0.1:{service.port}"})
        self.assertEqual((status, json.loads(body)[0]["host"]), (200, "private.local"))
        self.stop_cleanly(service)

    def test_refuses_a_request_with_more_than_one_host_header(self):
        write_kit(self.kits, "e" * 64 + ".json", json.dumps({"host": "private.local"}))
        service = self.start()
        own = f"127.0.0.1:{service.port}"
        for hosts in (("evil.example", own), (own, "evil.example"), (own, own),
                      (own, "", own)):
            with self.subTest(hosts=hosts):
                with socket.create_connection(("127.0.0.1", service.port), timeout=5) as raw:
                    lines = "".join(f"Host: {host}\r\n" for host in hosts)
                    raw.sendall(f"GET /kits.json HTTP/1.1\r\n{lines}Connection: close\r\n\r\n"
                                .encode())
                    answer = b""
                    while chunk := raw.recv(65536):
                        answer += chunk
                self.assertRegex(answer, rb"^HTTP/1\.1 400 ")
                self.assertNotIn(b"private.local", answer)
        # One Host header of its own address is still answered.
        status, _, body = service.request("GET", "/kits.json", headers={"Host": own})
        self.assertEqual((status, json.loads(body)[0]["host"]), (200, "private.local"))
        self.stop_cleanly(service)

    def test_upload_answers_its_byte_count_within_the_limit(self):
        service = self.start()
        for size, status in ((0, 200), (1000, 200), (LIMIT, 200), (LIMIT + 1, 413)):
            with self.subTest(size=size):
                got, _, body = service.request("POST", "/upload", body=b"\x00" * size)
                self.assertEqual(got, status)
                if status == 200:
                    self.assertEqual(json.loads(body), {"bytes": size})

        # Without a length the bytes are counted as they arrive.
        def pieces(total, piece=65536):
            sent = 0
            while sent < total:
                n = min(piece, total - sent)
                sent += n
                yield b"\x01" * n
        for size, status in ((3000, 200), (LIMIT + 65536, 413)):
            with self.subTest(chunked=size):
                got, _, body = service.request("POST", "/upload", body=pieces(size),
                                               headers={"Transfer-Encoding": "chunked"},
                                               chunked=True)
                self.assertEqual(got, status)
                if status == 200:
                    self.assertEqual(json.loads(body), {"bytes": size})

        # An announced oversized upload is refused before its body is sent.
        with socket.create_connection(("127.0.0.1", service.port), timeout=5) as raw:
            raw.sendall((f"POST /upload HTTP/1.1\r\nHost: 127.0.0.1:{service.port}\r\n"
                         f"Content-Length: {50 * LIMIT}\r\nExpect: 100-continue\r\n\r\n").encode())
            self.assertRegex(raw.recv(4096), rb"^HTTP/1\.1 413 ")
        self.stop_cleanly(service)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
