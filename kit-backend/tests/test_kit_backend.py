#!/usr/bin/python3
"""Runs the kit service the way the application does and checks what it announces and serves.

Usage: test_kit_backend.py PATH_TO_KIT_BACKEND
"""

import errno
import http.client
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

BINARY = None

TOKEN = "tok_9f2c41e7b3a84d55a0c6e1f2d3b4a596"
CERTIFICATE_BODY = "MIIBszCCAVmgAwIBAgIUCERTIFICATEBODYMARKER"
LIMIT = 10 * 1024 * 1024
MiB = 1024 * 1024
MAX_CONNECTIONS = 128  # what the service holds at once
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

    def __init__(self, env, file_limit=None):
        self.stderr = tempfile.TemporaryFile()

        def limit_files():
            resource.setrlimit(resource.RLIMIT_NOFILE, (file_limit, file_limit))
        self.process = subprocess.Popen([BINARY], stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=self.stderr, env=env,
                                        preexec_fn=limit_files if file_limit else None)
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

    def raw(self, head, timeout=5):
        """Sends `head` on a new connection and returns all it gets until the service closes it."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as raw:
            raw.sendall(head)
            return read_to_end(raw)

    def status(self, field):
        """A field of /proc/PID/status in bytes (VmHWM: the peak resident memory)."""
        with open(f"/proc/{self.process.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
        raise AssertionError(f"no {field} in /proc/{self.process.pid}/status")

    def open_files(self):
        return len(os.listdir(f"/proc/{self.process.pid}/fd"))

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read()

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


def read_to_end(raw):
    answer = b""
    try:
        while chunk := raw.recv(65536):
            answer += chunk
    except ConnectionResetError:
        pass
    return answer


def head(method, path, host, *lines):
    return "".join([f"{method} {path} HTTP/1.1\r\n", f"Host: {host}\r\n"]
                   + [line + "\r\n" for line in lines] + ["\r\n"]).encode()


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

    def start(self, env=None, file_limit=None):
        service = Service(env or self.env, file_limit)
        self.services.append(service)
        self.assertIsNotNone(service.port, f"announcement {service.announcement!r}")
        return service

    def assert_serves_the_page_at_once(self, service):
        connection = http.client.HTTPConnection("127.0.0.1", service.port, timeout=3)
        try:
            connection.request("GET", "/")
            response = connection.getresponse()
            self.assertEqual(response.status, 200)
            self.assertIn(b'id="service-status"', response.read())
        finally:
            connection.close()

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
                # (newer libsoup refuses it itself, answering as HTTP/1.0)
                self.assertRegex(answer, rb"^HTTP/1\.[01] 400 ")
                self.assertNotIn(b"private.local", answer)
        # One Host header of its own address is still answered.
        status, _, body = service.request("GET", "/kits.json", headers={"Host": own})
        self.assertEqual((status, json.loads(body)[0]["host"]), (200, "private.local"))
        self.stop_cleanly(service)

    def test_upload_answers_its_byte_count_within_the_limit(self):
        service = self.start()
        # (A longer one is refused before its body is read: see the test of refused bodies.)
        for size, status in ((0, 200), (1000, 200), (LIMIT, 200)):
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


    def test_refuses_a_body_it_does_not_take_before_reading_it(self):
        service = self.start()
        own = f"127.0.0.1:{service.port}"
        huge = 1 << 30
        # Only the headers are sent, with a body announced: each answer comes without the body.
        cases = [(method, path, own, status)
                 for path in ("/", "/auth/login", "/app.js", "/style.css", "/kits.json")
                 for method, status in (("GET", 413), ("POST", 405))]
        cases += [
            ("POST", "/upload", own, 413),  # over the limit (chunked uploads are counted instead)
            ("GET", "/upload", own, 405),
            ("POST", "/nowhere", own, 404),
            ("POST", "/a/..%2f..%2fetc", own, 400),  # refused by the server's own path check
            ("POST", "/upload", "evil.example", 421),
            ("GET", "/kits.json", f"127.0.0.1:{service.port + 1}", 421),
        ]
        for method, path, host, status in cases:
            for framing in ("Content-Length", "chunked"):
                if framing == "chunked" and (method, status) == ("POST", 413):
                    continue
                with self.subTest(method=method, path=path, host=host, framing=framing):
                    announced = (f"Content-Length: {huge}" if framing == "Content-Length"
                                 else "Transfer-Encoding: chunked")
                    answer = service.raw(head(method, path, host, announced)
                                         + (b"40000000\r\n" if framing == "chunked" else b""))
                    self.assertRegex(answer, rb"^HTTP/1\.1 %d [A-Z]" % status)
                    self.assertNotIn(b"Unknown Error", answer.split(b"\r\n")[0])
                    self.assertIn(b"\r\nConnection: close\r\n", answer)
                    if status == 405:
                        self.assertRegex(answer, rb"\r\nAllow: [A-Z, ]+\r\n")
        # Two Host headers with a body (newer libsoup refuses it itself, answering as HTTP/1.0).
        answer = service.raw(f"POST /upload HTTP/1.1\r\nHost: {own}\r\nHost: evil.example\r\n"
                             f"Content-Length: {huge}\r\n\r\n".encode())
        self.assertRegex(answer, rb"^HTTP/1\.[01] 400 ")
        # Each refused connection is let go: many more than the service holds at once still get
        # their answer.
        for _ in range(2 * MAX_CONNECTIONS):
            answer = service.raw(head("GET", "/", own, f"Content-Length: {huge}"))
            self.assertRegex(answer, rb"^HTTP/1\.1 413 ")
        self.assert_serves_the_page_at_once(service)
        self.stop_cleanly(service)

    def test_memory_stays_far_below_the_bodies_pushed_at_it(self):
        service = self.start()
        own = f"127.0.0.1:{service.port}"

        def push(request_head, size, chunked):
            """Sends the head and then body as fast as the service takes it, while reading the
            answer. Returns (answer, body bytes the service took in)."""
            with socket.create_connection(("127.0.0.1", service.port), timeout=5) as raw:
                raw.sendall(request_head)
                taken = [0]

                def send_body():
                    piece = b"\x00" * MiB
                    framed = b"%x\r\n" % len(piece) + piece + b"\r\n" if chunked else piece
                    try:
                        while taken[0] < size:
                            raw.sendall(framed)
                            taken[0] += len(piece)
                        if chunked:
                            raw.sendall(b"0\r\n\r\n")
                    except OSError:
                        pass  # the service closed the connection
                sender = threading.Thread(target=send_body)
                sender.start()
                answer = read_to_end(raw)
                try:
                    raw.shutdown(socket.SHUT_RDWR)  # ends a send that is still blocked
                except OSError:
                    pass
                sender.join(10)
                self.assertFalse(sender.is_alive())
                return answer, taken[0]

        base = service.status("VmHWM")
        cases = [
            ("1 GiB to /", head("POST", "/", own, f"Content-Length: {1 << 30}"), 1 << 30,
             False, 405),
            ("1 GiB chunked to /kits.json",
             head("GET", "/kits.json", own, "Transfer-Encoding: chunked"), 1 << 30, True, 413),
            ("512 MiB with a wrong Host",
             head("POST", "/upload", "evil.example", f"Content-Length: {512 * MiB}"),
             512 * MiB, False, 421),
            ("256 MiB chunked upload", head("POST", "/upload", own, "Transfer-Encoding: chunked"),
             256 * MiB, True, 413),
        ]
        for label, request_head, size, chunked, status in cases:
            with self.subTest(label):
                answer, taken = push(request_head, size, chunked)
                self.assertRegex(answer, rb"^HTTP/1\.1 %d " % status)
                # What the client could write at all is what fits in the sockets' buffers, and for
                # the upload the limit, before the service closed the connection.
                self.assertLess(taken, LIMIT + 64 * MiB)
        # An upload within the limit is taken whole and counted, not kept.
        answer, _ = push(head("POST", "/upload", own, "Transfer-Encoding: chunked"), LIMIT, True)
        self.assertIn(b'{"bytes":%d}' % LIMIT, answer)
        # Keeping the upload whole would take at least LIMIT more at the peak.
        self.assertLess(service.status("VmHWM") - base, LIMIT // 2)
        self.assert_serves_the_page_at_once(service)
        self.stop_cleanly(service)

    def test_closes_requests_that_do_not_arrive_in_time(self):
        service = self.start()
        own = f"127.0.0.1:{service.port}"
        started = time.monotonic()
        half_line = socket.create_connection(("127.0.0.1", service.port), timeout=20)
        half_line.sendall(b"GET / HT")
        dripping = socket.create_connection(("127.0.0.1", service.port), timeout=20)
        dripping_head = head("GET", "/", own)
        stalled_body = socket.create_connection(("127.0.0.1", service.port), timeout=20)
        stalled_body.sendall(head("POST", "/upload", own, "Content-Length: 1000") + b"x" * 10)
        waiting = {"half a request line": (half_line, 8), "headers a byte at a time": (dripping, 8),
                   "a body that stops": (stalled_body, 16)}
        closed = {}
        sent = 0
        while waiting and time.monotonic() - started < 20:
            if sent < len(dripping_head) - 1 and "headers a byte at a time" in waiting:
                dripping.send(dripping_head[sent:sent + 1])
                sent += 1
            ready, _, _ = select.select([sock for sock, _ in waiting.values()], [], [], 0.25)
            for label, (sock, _) in list(waiting.items()):
                if sock in ready:
                    try:
                        got = sock.recv(65536)
                    except ConnectionResetError:
                        got = b""
                    if got == b"":
                        closed[label] = time.monotonic() - started
                        del waiting[label]
        for label, (_, bound) in {"half a request line": (None, 8),
                                  "headers a byte at a time": (None, 8),
                                  "a body that stops": (None, 16)}.items():
            with self.subTest(label):
                self.assertIn(label, closed, "still open after 20 s")
                self.assertLess(closed[label], bound)
        for sock in (half_line, dripping, stalled_body):
            sock.close()
        self.assert_serves_the_page_at_once(service)
        self.stop_cleanly(service)

    def test_serves_again_after_more_connections_than_it_can_hold(self):
        # Far more half-sent requests than the service holds at once, with the usual file limit and
        # with one lower than that number, so that it runs out of file descriptors.
        for file_limit in (None, 64):
            with self.subTest(file_limit=file_limit):
                service = self.start(file_limit=file_limit)
                clients = []
                try:
                    # In small batches, so that a service that takes them all gets them all (a
                    # burst overflows a short accept queue and leaves connections to retry later),
                    # until a batch gets no connection at all: the service and its queue are full.
                    for _ in range(3 * MAX_CONNECTIONS // 8):
                        batch = []
                        for _ in range(8):
                            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                            client.setblocking(False)
                            client.connect_ex(("127.0.0.1", service.port))
                            batch.append(client)
                        clients += batch
                        connected = 0
                        deadline = time.monotonic() + 0.5
                        pending = list(batch)
                        while pending and time.monotonic() < deadline:
                            _, writable, _ = select.select([], pending, [], 0.05)
                            for client in writable:
                                pending.remove(client)
                                if client.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                                    connected += 1
                                    try:
                                        client.send(b"GET / HT")
                                    except OSError as e:
                                        self.assertIn(e.errno, (errno.EAGAIN, errno.ECONNRESET))
                        if connected == 0:
                            break
                    # Wait until the service holds what it can.
                    deadline = time.monotonic() + 3
                    held = service.open_files()
                    while time.monotonic() < deadline:
                        time.sleep(0.25)
                        now = service.open_files()
                        if now == held:
                            break
                        held = now
                    self.assertIsNone(service.process.poll())
                    self.assertLessEqual(held, MAX_CONNECTIONS + 16)
                    if file_limit:
                        self.assertIn(b"cannot accept connections", service.errors())
                finally:
                    for client in clients:
                        client.close()
                self.assert_serves_the_page_at_once(service)
                self.stop_cleanly(service)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    BINARY = sys.argv.pop(1)
    unittest.main(verbosity=2)
