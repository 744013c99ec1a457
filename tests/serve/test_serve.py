#!/usr/bin/python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""quillon-level --serve as a browser and an attacker meet it, over raw sockets (http.client
cannot send a malformed request): one table of requests and the status each must get
(Security); the limits on heads, uploads, disk and idle clients (Limits); the cases that must
leave nothing behind (NothingLost); what the page reads back (Results); conversations levelled
as one episode (Episodes); --serve's own options (CommandLine); the outputs' claims on the disk
budget (OutputClaims); and a HEAD that makes nothing (HeadRequests).

Run one group: QUILLON_LEVEL=... test_serve.py -v Security
"""
import array
import gzip
import io
import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import wave
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests" / "support"))
import headless  # noqa: E402
import spill_gate  # noqa: E402

LEVEL = os.environ.get("QUILLON_LEVEL", str(ROOT / "build/tools/quillon-level/quillon-level"))
IDLE_SECONDS = 30  # the server's time-out for a client that sends nothing
headless.without_display()


def wav_bytes(seconds, rate=48000, channels=2, level=0.25):
    """16-bit WAV of a tone that swells and fades each second, as speech does, made of one
    repeated second so that an hour costs nothing to build."""
    second = array.array("h")
    for i in range(rate):
        envelope = 0.2 + 0.8 * math.sin(math.pi * i / rate) ** 2
        v = int(32767 * level * envelope * math.sin(2 * math.pi * 220 * i / rate))
        second.extend([v] * channels)
    out = io.BytesIO()
    with wave.open(out, "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        whole, part = divmod(int(seconds * rate), rate)
        w.writeframes(second.tobytes() * whole + second[: part * channels].tobytes())
    return out.getvalue()


def until(condition, what, limit=600):
    """Waits for `condition` (polled); `limit` seconds only keep a broken server from hanging the test."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what} after {limit} s")
        time.sleep(0.05)


def held_server_gate(test, passed=0):
    """A gate (tests/support/spill_gate.py) in a folder of its own, removed after `test`."""
    folder = tempfile.mkdtemp(prefix="quillon-serve-gate-")
    test.addCleanup(shutil.rmtree, folder, ignore_errors=True)
    return spill_gate.Gate(folder, passed)


class Reply:
    def __init__(self, status, headers, body):
        self.status, self.headers, self.body = status, headers, body

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None

    def json(self):
        return json.loads(self.body)


def read_reply(sock):
    """One response from the socket: status, headers (lower-case names, each a list) and body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError(f"the connection closed before a response's head: {data[:200]!r}")
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        body += chunk
    return Reply(status, headers, body)


class Server:
    """quillon-level --serve in a temporary folder of its own (its TMPDIR)."""

    def __init__(self, *args, tmpdir=None, browser=False, env=None):
        self.tmpdir = Path(tmpdir or tempfile.mkdtemp(prefix="quillon-serve-test-"))
        self.own_tmpdir = tmpdir is None
        self.proc = subprocess.Popen([LEVEL, "--serve", *([] if browser else ["--no-browser"]), *map(str, args)],
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     env={**os.environ, "TMPDIR": str(self.tmpdir), **(env or {})})
        line = self.proc.stdout.readline()
        match = re.match(r"Open http://127\.0\.0\.1:(\d+)/#token=([A-Za-z0-9_-]{43})$", line.strip())
        if not match:
            self.proc.kill()
            raise AssertionError(f"no address from the server: {line!r} {self.proc.stderr.read()}")
        self.port, self.token = int(match.group(1)), match.group(2)
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"

    def folder(self):
        """The server's work folder."""
        found = list(self.tmpdir.glob("quillon-serve-*"))
        assert len(found) == 1, found
        return found[0]

    def stored(self):
        """Every file in the work folder, by its path there."""
        return sorted(str(p.relative_to(self.folder())) for p in self.folder().rglob("*") if p.is_file())

    def raw(self, data, chunks=(), timeout=120, see_if_closed=False):
        """The reply to `data` (and `chunks`); with `see_if_closed`, also whether the server then
        closed the connection: a second request on it gets a reply only where it stays open."""
        with socket.create_connection(("127.0.0.1", self.port), timeout=timeout) as s:
            s.sendall(data)
            for chunk in chunks:
                try:
                    s.sendall(chunk)
                except (BrokenPipeError, ConnectionResetError):
                    break
            reply = read_reply(s)
            if not see_if_closed:
                return reply
            try:
                s.sendall(f"GET / HTTP/1.1\r\nHost: {self.host}\r\n\r\n".encode())
                reply.closed = s.recv(1) == b""
            except (BrokenPipeError, ConnectionResetError):
                reply.closed = True
            return reply

    def request(self, method, path, headers=None, body=b"", token=True, origin=None):
        """A request as the page makes it, unless `headers` say otherwise (None drops a header)."""
        fields = {"Host": self.host}
        if token:
            fields["X-Quillon-Token"] = self.token
        if method in ("POST", "PUT", "DELETE"):
            fields["Origin"] = origin or self.origin
        fields["Content-Length"] = str(len(body)) if body or method in ("POST", "PUT") else None
        fields.update(headers or {})
        head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in fields.items() if v is not None)
        return self.raw(head.encode() + b"\r\n" + body)

    def upload(self, name, data, headers=None, episode=None):
        from urllib.parse import quote
        track = f"&episode={episode}" if episode else ""
        return self.request("PUT", f"/api/uploads?name={quote(name, safe='')}&size={len(data)}{track}",
                            {"Content-Type": "application/octet-stream", **(headers or {})}, data)

    def episode(self, name):
        return self.request("POST", "/api/episodes", body=json.dumps({"name": name}).encode())

    def state(self):
        return self.request("GET", "/api/state").json()

    def row(self, file_id):
        return next((f for f in self.state()["files"] if f["id"] == file_id), None)

    def clear(self):
        for row in self.state()["files"]:
            self.request("DELETE", f"/api/files/{row['id']}")

    def wait_for(self, file_id, states=("done", "failed", "cancelled"), timeout=600):
        deadline = time.time() + timeout
        while time.time() < deadline:
            row = self.row(file_id)
            if row is not None and row["state"] in states:
                return row
            time.sleep(0.1)
        raise AssertionError(f"{file_id} is still {self.row(file_id)}")

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            raise
        return self.proc.returncode

    def close(self):
        try:
            self.stop()
        finally:
            self.proc.stdout.close()
            self.proc.stderr.close()
            if self.own_tmpdir:
                shutil.rmtree(self.tmpdir, ignore_errors=True)


class WithServer(unittest.TestCase):
    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.server = Server(*cls.server_args)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()


class Security(WithServer):
    """Each rule a request must meet, as one table of raw requests and the status each gets."""

    def rows(self):
        s = self.server
        p, t = s.port, s.token
        good = f"Host: 127.0.0.1:{p}\r\n"
        settings = b'{"spec": "podcast", "target": null, "ceiling": null, "format": ""}'
        length = f"Content-Length: {len(settings)}\r\n"
        put = lambda extra: f"PUT /api/settings HTTP/1.1\r\n{good}{length}{extra}\r\n".encode() + settings
        origin = f"Origin: http://127.0.0.1:{p}\r\n"
        token = f"X-Quillon-Token: {t}\r\n"
        # (what, raw request, status)
        return [
            ("the page needs no token", f"GET / HTTP/1.1\r\n{good}\r\n", 200),
            ("the page under localhost", f"GET / HTTP/1.1\r\nHost: localhost:{p}\r\n\r\n", 200),
            ("the page under [::1]", f"GET / HTTP/1.1\r\nHost: [::1]:{p}\r\n\r\n", 200),
            ("a foreign Host (DNS rebinding)", f"GET / HTTP/1.1\r\nHost: evil.example:{p}\r\n\r\n", 421),
            ("a foreign Host with the token", f"GET /api/state HTTP/1.1\r\nHost: evil.example\r\n{token}\r\n", 421),
            ("the Host without its port", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421),
            ("the Host with another port", f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{p + 1}\r\n\r\n", 421),
            ("the Host in other letters", f"GET / HTTP/1.1\r\nHost: LOCALHOST:{p}\r\n\r\n", 421),
            ("a Host of another loopback", f"GET / HTTP/1.1\r\nHost: 127.0.0.2:{p}\r\n\r\n", 421),
            ("no Host (HTTP/1.0)", "GET / HTTP/1.0\r\n\r\n", 421),
            ("no Host (HTTP/1.1)", "GET / HTTP/1.1\r\n\r\n", 421),
            ("two Hosts, the second foreign", f"GET / HTTP/1.1\r\n{good}Host: evil.example\r\n\r\n", 421),
            ("an absolute target naming another host", f"GET http://evil.example/ HTTP/1.1\r\n{good}\r\n", 404),
            ("the API without the token", f"GET /api/state HTTP/1.1\r\n{good}\r\n", 401),
            ("the API with a wrong token", f"GET /api/state HTTP/1.1\r\n{good}X-Quillon-Token: {t[:-1]}x\r\n\r\n",
             401),
            ("the API with the token cut short", f"GET /api/state HTTP/1.1\r\n{good}X-Quillon-Token: {t[:20]}\r\n\r\n",
             401),
            ("the API with the token", f"GET /api/state HTTP/1.1\r\n{good}{token}\r\n", 200),
            ("a read with the token in the query", f"GET /api/state?token={t} HTTP/1.1\r\n{good}\r\n", 200),
            ("a read from a foreign page (no CORS: it cannot see the answer)",
             f"GET /api/state HTTP/1.1\r\n{good}{token}Origin: http://evil.example\r\n\r\n", 200),
            ("a change with the token and the Origin", put(origin + token), 200),
            ("a change under localhost", put(f"Origin: http://localhost:{p}\r\n{token}"), 200),
            ("a change without an Origin", put(token), 403),
            ("a change from a foreign Origin", put(f"Origin: http://evil.example\r\n{token}"), 403),
            ("a change from the null Origin", put(f"Origin: null\r\n{token}"), 403),
            ("a change from https on this port", put(f"Origin: https://127.0.0.1:{p}\r\n{token}"), 403),
            ("a change from another port", put(f"Origin: http://127.0.0.1:{p + 1}\r\n{token}"), 403),
            ("a change with two Origins", put(origin + f"Origin: http://evil.example\r\n{token}"), 403),
            ("a change with the token in the query only",
             f"PUT /api/settings?token={t} HTTP/1.1\r\n{good}{length}{origin}\r\n".encode() + settings, 401),
            ("a change without the token", put(origin), 401),
            ("a CORS preflight", f"OPTIONS /api/settings HTTP/1.1\r\n{good}{origin}"
                                 "Access-Control-Request-Method: PUT\r\n\r\n", 405),
            ("TRACE", f"TRACE / HTTP/1.1\r\n{good}\r\n", 405),
            ("PATCH on the API", f"PATCH /api/settings HTTP/1.1\r\n{good}{origin}{token}Content-Length: 0\r\n\r\n",
             405),
            ("DELETE on the page", f"DELETE / HTTP/1.1\r\n{good}{origin}{token}\r\n", 405),
            ("GET where PUT is taken", f"GET /api/settings HTTP/1.1\r\n{good}{token}\r\n", 405),
            ("an unknown API path", f"GET /api/nothing HTTP/1.1\r\n{good}{token}\r\n", 404),
            ("an unknown path outside the API", f"GET /nothing.js HTTP/1.1\r\n{good}\r\n", 404),
            ("a path up out of the page", f"GET /../../../../etc/passwd HTTP/1.1\r\n{good}\r\n", 404),
            ("a path up, escaped", f"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n{good}\r\n", 404),
            ("a file id that is a path", f"GET /api/files/..%2F..%2Fetc%2Fpasswd/input HTTP/1.1\r\n{good}{token}\r\n",
             404),
            ("a file id with a dot", f"GET /api/files/f1.wav/input HTTP/1.1\r\n{good}{token}\r\n", 404),
            ("a file path continued", f"GET /api/files/f1/input/../../x HTTP/1.1\r\n{good}{token}\r\n", 404),
            ("a file that is not there", f"GET /api/files/f999/output HTTP/1.1\r\n{good}{token}\r\n", 404),
            ("the API's root", f"GET /api/ HTTP/1.1\r\n{good}{token}\r\n", 404),
            ("an episode, before the leveller has them",
             f"POST /api/episodes HTTP/1.1\r\n{good}{origin}{token}Content-Length: 2\r\n\r\n{{}}", 400),
        ]

    def test_each_request_gets_its_status(self):
        for what, raw, status in self.rows():
            with self.subTest(what):
                reply = self.server.raw(raw if isinstance(raw, bytes) else raw.encode())
                self.assertEqual(reply.status, status, reply.body[:200])
                # Never a CORS header, and every answer of ours carries the page's policy.
                self.assertFalse([h for h in reply.headers if h.startswith("access-control-")], reply.headers)
                if status not in (400, 414, 431):
                    self.assertEqual(reply.header("X-Content-Type-Options"), "nosniff")
                    self.assertEqual(reply.header("Referrer-Policy"), "no-referrer")
                    self.assertIn("frame-ancestors 'none'", reply.header("Content-Security-Policy"))
                if status == 401 or (status >= 403 and status != 421):
                    self.assertIn("error", json.loads(reply.body))

    def test_page_policy(self):
        reply = self.server.request("GET", "/", token=False)
        self.assertEqual(reply.header("Content-Type"), "text/html; charset=utf-8")
        self.assertEqual(reply.header("Content-Security-Policy"),
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                         "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
                         "frame-ancestors 'none'")
        self.assertEqual(self.server.request("GET", "/api/state").header("Cache-Control"), "no-store")

    def test_listens_on_the_loopback_only(self):
        """The kernel's own table of listening sockets: the server's port, on 127.0.0.1 and ::1 alone."""
        port = f"{self.server.port:04X}"
        bound = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            for line in Path(table).read_text().splitlines()[1:]:
                local, state = line.split()[1], line.split()[3]
                address, local_port = local.split(":")
                if local_port == port and state == "0A":
                    bound.append(address)
        self.assertIn("0100007F", bound)  # 127.0.0.1
        self.assertTrue(set(bound) <= {"0100007F", "00000000000000000000000001000000"}, bound)  # and ::1
        # Any address of this machine's own that is not the loopback is refused.
        for address in subprocess.run(["hostname", "-I"], capture_output=True, text=True).stdout.split():
            family = socket.AF_INET6 if ":" in address else socket.AF_INET
            with self.subTest(address), socket.socket(family) as s:
                s.settimeout(2)
                self.assertNotEqual(s.connect_ex((address, self.server.port)), 0)

    def test_the_browser_gets_no_token_on_its_command_line(self):
        """xdg-open (a stand-in here) gets a file in the private folder, which leads to the address:
        a command line is readable by every user of the machine, that file by its owner alone. It
        runs in a session of its own, so that the server's Ctrl-C does not close the browser."""
        bin_dir = Path(tempfile.mkdtemp(prefix="quillon-serve-bin-"))
        record = bin_dir / "record.json"
        (bin_dir / "xdg-open").write_text(f"""#!/usr/bin/python3
import json, os, sys
from urllib.parse import urlparse
path = urlparse(sys.argv[1]).path
json.dump({{"argv": sys.argv, "page": open(path).read(), "mode": os.stat(path).st_mode & 0o777,
           "folder": os.stat(os.path.dirname(path)).st_mode & 0o777, "sid": os.getsid(0)}},
          open("{record}.part", "w"))
os.rename("{record}.part", "{record}")
""")
        (bin_dir / "xdg-open").chmod(0o755)
        server = Server(browser=True, env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
        try:
            until(record.exists, "the browser to be started")
            seen = json.loads(record.read_text())
            self.assertNotIn(server.token, " ".join(seen["argv"]))
            self.assertIn(f'url=http://127.0.0.1:{server.port}/#token={server.token}"', seen["page"])
            self.assertEqual((seen["mode"], seen["folder"]), (0o600, 0o700))
            self.assertNotEqual(seen["sid"], os.getsid(server.proc.pid))
        finally:
            server.close()
            shutil.rmtree(bin_dir)

    def test_names_are_display_text(self):
        """Path tricks and control characters in an upload's name touch no path: the server's
        folder holds only the names it made, and the row shows the base name, cleaned."""
        data = wav_bytes(0.5)
        cases = [
            ("../../../../tmp/escape.wav", "escape.wav"),
            ("..\\..\\windows.wav", "windows.wav"),
            ("/etc/passwd", "passwd"),
            ("in/a/folder/take 1.wav", "take 1.wav"),
            ("\x1b[31mred\x07.wav", "[31mred.wav"),
            ("evil\u202egpj.wav", "evilgpj.wav"),
            ("line\r\nX-Injected: 1.wav", "lineX-Injected: 1.wav"),
            ("..", "upload"),
            ("/", "upload"),
            ("", "upload"),
            ("née à l'été.wav", "née à l'été.wav"),
        ]
        ids = []
        for given, shown in cases:
            with self.subTest(given):
                reply = self.server.upload(given, data)
                self.assertEqual(reply.status, 201, reply.body)
                self.assertEqual(reply.json()["name"], shown)
                ids.append(reply.json()["id"])
        # A form's encoding, as the page's URLSearchParams writes it: '+' is a space.
        plus = self.server.request("PUT", "/api/uploads?name=my+take%2B1.wav&size=4", body=b"RIFF")
        self.assertEqual(plus.json()["name"], "my take+1.wav")
        # Each levelled, so that no output is caught half-written.
        for row in self.server.state()["files"]:
            self.server.wait_for(row["id"])
        for path in self.server.stored():
            self.assertRegex(path, r"^(uploads|outputs|curves)/f\d+(\.wav|\.flac|\.json|\.json\.gz)?$")
        self.assertFalse(Path("/tmp/escape.wav").exists())
        for raw_name, why in ((b"%ff%fe.wav", "not UTF-8"), (b"a" * 256, "longer than 255 bytes")):
            with self.subTest(why):
                reply = self.server.request("PUT", "/api/uploads?name=" + raw_name.decode() + "&size=4", body=b"RIFF")
                self.assertEqual(reply.status, 400)

    def test_download_names_are_escaped(self):
        reply = self.server.upload('a "quoted"; naïve.wav', wav_bytes(0.5))
        file_id = reply.json()["id"]
        self.server.wait_for(file_id)
        got = self.server.request("GET", f"/api/files/{file_id}/input?download=1")
        self.assertEqual(got.header("Content-Disposition"),
                         "attachment; filename=\"a _quoted_; na_ve.wav\"; "
                         "filename*=UTF-8''a%20%22quoted%22%3B%20na%C3%AFve.wav")


class Limits(WithServer):
    """Heads, uploads, the disk and idle clients, each held to its limit with a clear answer."""

    server_args = ("--max-upload-gb", "0.001", "--max-disk-gb", "0.0025")

    def tearDown(self):
        self.server.clear()  # each test starts with the whole disk budget

    def head_with(self, extra):
        return f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{self.server.port}\r\n{extra}\r\n".encode()

    def test_heads(self):
        cases = [
            ("a head just under 16 KB", self.head_with(f"X-Filler: {'a' * 16000}\r\n"), 200),
            ("a head just over 16 KB", self.head_with(f"X-Filler: {'a' * 16500}\r\n"), 431),
            ("many small headers over 16 KB", self.head_with("".join(f"X-{i}: {'b' * 20}\r\n" for i in range(700))),
             431),
            ("an endless header", self.head_with(f"X-Endless: {'a' * 200000}\r\n"), 431),
            # The library answers a request line too long for its buffer itself.
            ("an endless request line", f"GET /{'a' * 200000} HTTP/1.1\r\n\r\n".encode(), 414),
        ]
        for what, raw, status in cases:
            with self.subTest(what):
                reply = self.server.raw(raw, see_if_closed=True)
                self.assertEqual(reply.status, status)
                self.assertEqual(reply.closed, status != 200)  # a refused head closes its connection

    def test_upload_size(self):
        s = self.server
        limit = 1_000_000
        over = s.upload("big.wav", b"\0" * (limit + 1))
        self.assertEqual(over.status, 413)
        self.assertIn("larger than the 0.001 GB", over.json()["error"])
        # Refused by its Content-Length before a byte is stored: no row, no file.
        self.assertFalse([f for f in s.state()["files"] if f["name"] == "big.wav"])
        # A chunked body has no length to check at first; it is cut as it passes the limit.
        head = (f"PUT /api/uploads?name=chunked.wav HTTP/1.1\r\nHost: {s.host}\r\nOrigin: {s.origin}\r\n"
                f"X-Quillon-Token: {s.token}\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
        chunk = b"%x\r\n%s\r\n" % (65536, b"\0" * 65536)
        reply = s.raw(head, [chunk] * (limit // 65536 + 2) + [b"0\r\n\r\n"])
        self.assertEqual(reply.status, 413)
        row = next(f for f in s.state()["files"] if f["name"] == "chunked.wav")
        self.assertEqual((row["state"], row["error"]), ("failed", reply.json()["error"]))
        self.assertEqual([p for p in s.stored() if p.startswith("uploads/")], [])
        s.request("DELETE", f"/api/files/{row['id']}")

    def test_disk_budget(self):
        """--max-disk-gb 0.0025: two uploads of 0.9 MB fit, the third gets 507 and leaves nothing;
        removing a file gives its room back."""
        s = self.server
        data = b"\0" * 900_000
        ids = []
        for n in range(2):
            reply = s.upload(f"fits{n}.wav", data)
            self.assertEqual(reply.status, 201)
            ids.append(reply.json()["id"])
        for file_id in ids:
            s.wait_for(file_id)  # not audio: it fails, and its upload stays counted
        refused = s.upload("over.wav", data)
        self.assertEqual(refused.status, 507)
        self.assertIn("--max-disk-gb", refused.json()["error"])
        self.assertEqual(len([p for p in s.stored() if p.startswith("uploads/")]), 2)
        self.assertEqual(s.request("DELETE", f"/api/files/{ids[0]}").status, 204)
        self.assertEqual(s.upload("now fits.wav", data).status, 201)

    def test_idle_clients_are_cut(self):
        """A head that never ends and an upload that stalls are both cut after the idle time;
        the stalled upload's file goes and its row says so."""
        s = self.server
        slow = socket.create_connection(("127.0.0.1", s.port))
        slow.sendall(f"GET / HTTP/1.1\r\nHost: {s.host}\r\nX-Slow: ".encode())
        stalled = socket.create_connection(("127.0.0.1", s.port))
        stalled.sendall((f"PUT /api/uploads?name=stalled.wav HTTP/1.1\r\nHost: {s.host}\r\nOrigin: {s.origin}\r\n"
                         f"X-Quillon-Token: {s.token}\r\nContent-Length: 500000\r\n\r\n").encode() + b"\0" * 100000)
        until(lambda: [p for p in s.stored() if p.startswith("uploads/")], "the stalled upload's file")
        row = next(f for f in s.state()["files"] if f["name"] == "stalled.wav")
        self.assertEqual(row["state"], "uploading")
        self.assertEqual(len([p for p in s.stored() if p.startswith("uploads/")]), 1)
        started = time.time()
        for sock in (slow, stalled):
            sock.settimeout(IDLE_SECONDS + 15)
            try:
                self.assertEqual(sock.recv(100), b"")  # closed by the server
            except ConnectionResetError:
                pass
            sock.close()
        self.assertLess(time.time() - started, IDLE_SECONDS + 10)
        row = s.row(row["id"])
        self.assertEqual((row["state"], row["error"]), ("failed", "the upload was cut short"))
        self.assertEqual([p for p in s.stored() if p.startswith("uploads/")], [])


class NothingLost(unittest.TestCase):
    """An upload cut short, a file that is not audio, a full disk and Ctrl-C in the middle of
    levelling: each gets a clear message and leaves nothing behind; two clients see one list."""

    def setUp(self):
        self.server = Server()

    def tearDown(self):
        self.server.close()

    def test_an_upload_cut_short(self):
        s = self.server
        with socket.create_connection(("127.0.0.1", s.port)) as sock:
            sock.sendall((f"PUT /api/uploads?name=cut.wav HTTP/1.1\r\nHost: {s.host}\r\nOrigin: {s.origin}\r\n"
                          f"X-Quillon-Token: {s.token}\r\nContent-Length: 2000000\r\n\r\n").encode() + b"\0" * 300000)
            until(lambda: s.state()["files"], "the upload's row")
        until(lambda: s.state()["files"][0]["state"] != "uploading", "the upload to end")
        row = s.state()["files"][0]
        self.assertEqual((row["name"], row["state"], row["error"]), ("cut.wav", "failed", "the upload was cut short"))
        self.assertEqual(s.stored(), [])

    def test_a_file_that_is_not_audio_fails_on_its_own_row(self):
        s = self.server
        notes = s.upload("notes.wav", b"These are my show notes, not audio.\n" * 100).json()["id"]
        speech = s.upload("speech.wav", wav_bytes(3)).json()["id"]
        failed = s.wait_for(notes)
        self.assertEqual(failed["state"], "failed")
        self.assertTrue(failed["error"])
        self.assertEqual(failed["report"], {"file": "notes.wav", "status": "failed", "reason": failed["error"]})
        self.assertIsNone(failed["output"])
        self.assertEqual(s.wait_for(speech)["state"], "done")
        self.assertEqual([p for p in s.stored() if p.startswith("outputs/")], ["outputs/" + speech + ".wav"])

    def test_ctrl_c_while_levelling(self):
        # A server of its own, held at the gate as the file's levelling starts: Ctrl-C comes
        # while it levels, however loaded the machine.
        self.server.close()
        gate = held_server_gate(self)
        s = self.server = Server(env=gate.env())
        file_id = s.upload("long.wav", wav_bytes(60, rate=8000, channels=1)).json()["id"]
        try:
            gate.wait_until_held(s.proc)
            row = s.row(file_id)
            self.assertEqual(row["state"], "levelling", row)
            folder = s.folder()
            s.proc.send_signal(signal.SIGINT)
        finally:
            gate.open()
        self.assertEqual(s.proc.wait(), 0)
        self.assertIn("every file it made is removed", s.proc.stdout.read())
        self.assertFalse(folder.exists())
        self.assertEqual(list(s.tmpdir.iterdir()), [])

    def test_ctrl_c_as_a_file_starts(self):
        """Ctrl-C just after an upload, while its job prepares the plug-in (which waits for the
        message loop): the server still stops at once, a few times over."""
        for attempt in range(6):
            with self.subTest(attempt):
                server = Server(tmpdir=self.server.tmpdir)
                try:
                    self.assertEqual(server.upload("a.wav", wav_bytes(0.5)).status, 201)
                    self.assertEqual(server.stop(timeout=20), 0)
                    self.assertFalse(list(server.tmpdir.glob(f"quillon-serve-{server.proc.pid}-*")))
                finally:
                    server.close()

    def test_a_stale_folder_of_a_killed_run_goes_at_the_next_start(self):
        s = self.server
        s.upload("a.wav", wav_bytes(0.5))
        folder = s.folder()
        s.stop(signal.SIGKILL)
        self.assertTrue(folder.exists())
        again = Server(tmpdir=s.tmpdir)
        try:
            self.assertFalse(folder.exists())
            self.assertEqual(len(list(s.tmpdir.glob("quillon-serve-*"))), 1)
        finally:
            again.close()

    def test_two_clients_see_one_list(self):
        s = self.server
        first = s.upload("one.wav", wav_bytes(0.5)).json()["id"]
        # A second tab, under another of the server's names, on a connection of its own.
        other = s.raw(f"GET /api/state?token={s.token} HTTP/1.1\r\nHost: localhost:{s.port}\r\n\r\n".encode()).json()
        self.assertEqual([f["id"] for f in other["files"]], [first])
        s.request("DELETE", f"/api/files/{first}")
        self.assertEqual(s.state()["files"], [])

    def test_a_full_disk(self):
        """TMPDIR on a 16 MB file system: an upload is refused with 507 at once, a chunked one at
        its end, and neither leaves a file."""
        if os.geteuid() != 0:
            self.skipTest("mounting a small file system needs root")
        self.server.close()
        disk = Path(tempfile.mkdtemp(prefix="quillon-serve-disk-"))
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=16m", "tmpfs", str(disk)]).returncode != 0:
            self.skipTest("cannot mount a tmpfs here")
        try:
            self.server = s = Server(tmpdir=disk)
            refused = s.upload("a.wav", wav_bytes(5))
            self.assertEqual(refused.status, 507)
            self.assertIn("the disk is too full", refused.json()["error"])
            head = (f"PUT /api/uploads?name=chunked.wav HTTP/1.1\r\nHost: {s.host}\r\nOrigin: {s.origin}\r\n"
                    f"X-Quillon-Token: {s.token}\r\nTransfer-Encoding: chunked\r\n\r\n").encode()
            reply = s.raw(head, [b"%x\r\n%s\r\n" % (4096, b"\0" * 4096), b"0\r\n\r\n"])
            self.assertEqual(reply.status, 507)
            self.assertEqual(s.stored(), [])
            self.assertEqual(s.stop(), 0)
            self.assertEqual(list(disk.iterdir()), [])
        finally:
            self.server.stop()
            subprocess.run(["umount", str(disk)])
            disk.rmdir()


class CommandLine(unittest.TestCase):
    """--serve's options as every option is held: a mistake exits 2 with one line naming it,
    a port in use exits 1; the delivery options give the page's settings at launch."""

    def test_mistakes(self):
        cases = [
            (["--serve", "in.wav"], "--serve takes no input files: the page uploads them"),
            (["--serve", "--out", "x"], "--out is not for --serve: the page takes the files and gives the results"),
            (["--serve", "--report", "r.json"], "--report is not for --serve: the page takes the files and gives "
                                                "the results"),
            (["--port", "8080", "--out", "x", "in.wav"], "--port is for --serve"),
            (["--no-browser", "--out", "x", "in.wav"], "--no-browser is for --serve"),
            (["--serve", "--port", "0"], '--port takes a whole number from 1 to 65535, not "0"'),
            (["--serve", "--max-upload-gb", "-1"], '--max-upload-gb takes a number from 0.001 to 100000, not "-1"'),
            (["--serve", "--target", "none"], "with --serve, --target and --ceiling take numbers (the page's "
                                              "settings start from them)"),
        ]
        for args, message in cases:
            with self.subTest(args):
                done = subprocess.run([LEVEL, *args], capture_output=True, text=True, timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, f"quillon-level: {message} (see --help)\n")

    def test_options_the_page_does_not_take(self):
        """Every option of a run that the page has no use for is refused, never quietly applied
        to every file it levels."""
        files = "the page takes the files and gives the results"
        episodes = "the page mixes its episodes without --stems, --music or --align"
        cases = [
            (["--align"], episodes),
            (["--stems"], episodes),
            (["--music", "bed*"], episodes),
            (["--multitrack"], files),
            (["--analyze"], files),
            (["--shard", "1/2"], files),
            (["--force"], files),
            (["--no-progress"], files),
        ]
        for args, why in cases:
            with self.subTest(args):
                done = subprocess.run([LEVEL, "--serve", "--no-browser", *args], capture_output=True, text=True,
                                      timeout=30)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertEqual(done.stderr, f"quillon-level: {args[0]} is not for --serve: {why} (see --help)\n")

    def test_a_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            done = subprocess.run([LEVEL, "--serve", "--no-browser", "--port", str(port)], capture_output=True,
                                  text=True, timeout=60)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, f"quillon-level: cannot listen on 127.0.0.1:{port}: Address already in use\n")

    def test_the_settings_at_launch(self):
        server = Server("--spec", "audiobook", "--target", "-21", "--format", "flac", "--no-even-voices")
        try:
            self.assertEqual(server.state()["settings"],
                             {"spec": "audiobook", "target": -21, "ceiling": None, "format": "flac",
                              "even_voices": False})
        finally:
            server.close()


class Results(WithServer):
    """What the page reads back: the settings, the audio with ranges, the curves, the zip, and
    the same bytes the command line writes."""

    def levelled(self, name, data):
        file_id = self.server.upload(name, data).json()["id"]
        row = self.server.wait_for(file_id)
        self.assertEqual(row["state"], "done", row)
        return row

    def test_settings_are_checked_as_the_command_line_checks_them(self):
        s = self.server
        cases = [
            ({"spec": "radio"}, 400, 'spec takes podcast, streaming, ebu-r128, atsc-a85 or audiobook, not "radio"'),
            ({"spec": "podcast", "target": -71}, 400, "target takes a number from -70 to 0 or null, not -71"),
            ({"spec": "podcast", "target": "loud"}, 400, 'target takes a number from -70 to 0 or null, not "loud"'),
            ({"spec": "podcast", "ceiling": 0.5}, 400, "ceiling takes a number from -30 to 0 or null, not 0.5"),
            ({"spec": "podcast", "format": "exe"}, 400, 'format takes "" (as the leveller chooses), wav, flac, mp3, '
                                                        'opus, vorbis, aac or same, not "exe"'),
            ([1, 2], 400, "the settings are a JSON object: spec, target, ceiling, format and even_voices"),
            ({"spec": "podcast", "even_voices": "no"}, 400, 'even_voices takes true or false, not "no"'),
            ({"spec": "podcast", "even_voices": None}, 400, "even_voices takes true or false, not null"),
            ({"spec": "EBU-R128", "target": -20, "ceiling": -2, "format": "flac"}, 200, None),
        ]
        for body, status, error in cases:
            with self.subTest(body):
                reply = s.request("PUT", "/api/settings", body=json.dumps(body).encode())
                self.assertEqual(reply.status, status)
                if error:
                    self.assertEqual(reply.json()["error"], error)
        self.assertEqual(s.request("PUT", "/api/settings", body=b"{nope").status, 400)
        self.assertEqual(s.request("PUT", "/api/settings", body=b" " * 70000).status, 413)
        # A chunked body that grows past a settings form's size, read to its end and refused.
        chunked = s.request("PUT", "/api/settings", {"Transfer-Encoding": "chunked", "Content-Length": None},
                            b"".join(b"%x\r\n%s\r\n" % (8192, b" " * 8192) for _ in range(10)) + b"0\r\n\r\n")
        self.assertEqual(chunked.status, 413)
        # Without even_voices the voices are evened, as the command line's default.
        self.assertEqual(s.state()["settings"], {"spec": "ebu-r128", "target": -20, "ceiling": -2, "format": "flac",
                                                 "even_voices": True})
        # An upload takes the settings of its moment.
        row = self.levelled("set.wav", wav_bytes(2))
        self.assertEqual(row["settings"], {"spec": "ebu-r128", "target": -20, "ceiling": -2, "format": "flac",
                                           "even_voices": True})
        self.assertEqual(row["output"]["name"], "set.flac")
        self.assertAlmostEqual(row["report"]["out"]["integrated_lufs"], -20, delta=0.1)
        s.request("PUT", "/api/settings", body=b'{"spec": "podcast"}')

    def test_ranges(self):
        s = self.server
        data = wav_bytes(1)
        row = self.levelled("range.wav", data)
        size = len(data)
        cases = [
            ("bytes=0-9", 206, 0, 10),
            ("bytes=100-", 206, 100, size - 100),
            ("bytes=-10", 206, size - 10, 10),
            ("bytes=-999999999", 206, 0, size),
            ("bytes=10-999999999", 206, 10, size - 10),
            (f"bytes={size}-", 416, None, None),
            ("bytes=9-5", 200, 0, size),
            ("bytes=0-1,5-6", 200, 0, size),
            ("items=0-9", 200, 0, size),
            ("bytes=-", 200, 0, size),
            ("bytes=x-y", 200, 0, size),
        ]
        for given, status, first, length in cases:
            with self.subTest(given):
                reply = s.request("GET", f"/api/files/{row['id']}/input", {"Range": given})
                self.assertEqual(reply.status, status)
                if status == 416:
                    self.assertEqual(reply.header("Content-Range"), f"bytes */{size}")
                    continue
                self.assertEqual(reply.body, data[first:first + length])
                if status == 206:
                    self.assertEqual(reply.header("Content-Range"), f"bytes {first}-{first + length - 1}/{size}")
        self.assertEqual(s.request("GET", f"/api/files/{row['id']}/output").header("Content-Type"), "audio/wav")

    def test_curves(self):
        row = self.levelled("curves.wav", wav_bytes(10.5))
        curves = self.server.request("GET", f"/api/files/{row['id']}/curves").json()
        self.assertEqual(curves["peaksPerSecond"], 50)
        self.assertAlmostEqual(curves["seconds"], 10.5)
        import base64
        for name in ("peaksIn", "peaksOut"):
            pairs = base64.b64decode(curves[name])
            self.assertEqual(len(pairs), 2 * 525)  # a (lowest, highest) byte pair per bucket
            lows, highs = pairs[0::2], pairs[1::2]
            self.assertTrue(all((l - 256 if l > 127 else l) <= (h - 256 if h > 127 else h) for l, h in zip(lows, highs)))
        for name in ("shortTermIn", "shortTermOut", "pluginReduction", "voiceGain"):
            self.assertIn(len(curves[name]), (10, 11), name)
        self.assertEqual(curves["target"], -16)
        # Its input peaks at a quarter of full scale: the byte pairs reach +-127 * 0.25.
        highest = max(b - 256 if b > 127 else b for b in base64.b64decode(curves["peaksIn"]))
        self.assertAlmostEqual(highest, 127 * 0.25, delta=1.5)
        # Gzipped for a browser that takes it, the same JSON inside.
        plain = self.server.request("GET", f"/api/files/{row['id']}/curves").body
        for accept, packed in (("gzip, deflate, br", True), ("br;q=1.0, gzip;q=0.8", True), ("gzip;q=0", False),
                               ("deflate", False)):
            with self.subTest(accept):
                reply = self.server.request("GET", f"/api/files/{row['id']}/curves", {"Accept-Encoding": accept})
                self.assertEqual(reply.header("Content-Encoding"), "gzip" if packed else None)
                self.assertEqual(gzip.decompress(reply.body) if packed else reply.body, plain)

    def test_the_zip_holds_every_output_stored(self):
        s = self.server
        rows = [self.levelled(name, wav_bytes(1 + n)) for n, name in enumerate(("same.wav", "same.wav", "ünï.wav"))]
        reply = s.request("GET", f"/api/download.zip?token={s.token}", token=False)
        self.assertEqual(reply.status, 200)
        self.assertEqual(reply.header("Content-Type"), "application/zip")
        archive = zipfile.ZipFile(io.BytesIO(reply.body))
        names = archive.namelist()
        for name in ("same.wav", "same (2).wav", "ünï.wav"):
            self.assertIn(name, names)
        self.assertTrue(all(i.compress_type == zipfile.ZIP_STORED for i in archive.infolist()))
        for row in rows:
            output = s.request("GET", f"/api/files/{row['id']}/output").body
            self.assertIn(output, [archive.read(n) for n in names])
        self.assertFalse([p for p in s.folder().iterdir() if p.suffix == ".zip"])

    def test_same_bytes_as_the_command_line(self):
        """One leveller, two front ends: the page's output is the command line's, byte for byte,
        with the voices evened (the default of both) and with the page's switch off as with
        --no-even-voices; on a take whose second half lies 20 dB under its first, which the two
        levellings tell apart."""
        loud, quiet = (wave.open(io.BytesIO(wav_bytes(4, rate=44100, level=v))) for v in (0.25, 0.025))
        out = io.BytesIO()
        with wave.open(out, "wb") as w:
            w.setparams(loud.getparams())
            w.writeframes(loud.readframes(loud.getnframes()) + quiet.readframes(quiet.getnframes()))
        data = out.getvalue()
        work = Path(tempfile.mkdtemp(prefix="quillon-serve-cli-"))
        outputs = []
        try:
            (work / "take.wav").write_bytes(data)
            for settings, options in (({}, []), ({"even_voices": False}, ["--no-even-voices"])):
                with self.subTest(options):
                    body = json.dumps({"spec": "podcast", **settings}).encode()
                    self.assertEqual(self.server.request("PUT", "/api/settings", body=body).status, 200)
                    row = self.levelled("take.wav", data)
                    served = self.server.request("GET", f"/api/files/{row['id']}/output").body
                    subprocess.run([LEVEL, "--no-progress", work / "take.wav", "--out", work / "out", "--force",
                                    *options], check=True, capture_output=True)
                    self.assertEqual(served, (work / "out/take.wav").read_bytes())
                    outputs.append(served)
            self.assertNotEqual(outputs[0], outputs[1])
        finally:
            shutil.rmtree(work)
            self.server.request("PUT", "/api/settings", body=b'{"spec": "podcast"}')

    def test_memory_stays_flat_whatever_the_upload(self):
        s = self.server
        status = Path(f"/proc/{s.proc.pid}/status")
        resident = lambda: int(re.search(r"VmHWM:\s+(\d+) kB", status.read_text()).group(1))
        before = resident()
        block = b"\0" * (1 << 20)
        head = (f"PUT /api/uploads?name=large.raw HTTP/1.1\r\nHost: {s.host}\r\nOrigin: {s.origin}\r\n"
                f"X-Quillon-Token: {s.token}\r\nContent-Length: {300 << 20}\r\n\r\n").encode()
        reply = s.raw(head, [block] * 300)
        self.assertEqual(reply.status, 201)
        self.assertLess(resident() - before, 32 << 10)  # kB: far below the 300 MB that went through
        s.wait_for(reply.json()["id"])
        s.request("DELETE", f"/api/files/{reply.json()['id']}")

    def test_removing_a_file_removes_its_files(self):
        s = self.server
        row = self.levelled("gone.wav", wav_bytes(1))
        self.assertEqual(s.request("DELETE", f"/api/files/{row['id']}").status, 204)
        self.assertFalse([p for p in s.stored() if f"/{row['id']}." in p])
        self.assertEqual(s.request("GET", f"/api/files/{row['id']}/output").status, 404)
        self.assertEqual(s.request("DELETE", f"/api/files/{row['id']}").status, 404)


class OutputClaims(WithServer):
    """--max-disk-gb holds the outputs too: each is claimed by its estimate before it is
    written, and a file whose output does not fit fails on its row, leaving no output."""

    server_args = ("--max-disk-gb", "0.001")

    def test_an_output_that_does_not_fit_is_refused_before_it_is_written(self):
        s = self.server
        # 3 s of 16-bit stereo is 0.58 MB, and so is its WAV output: both do not fit in 1 MB.
        big = s.upload("big.wav", wav_bytes(3)).json()["id"]
        row = s.wait_for(big)
        self.assertEqual(row["state"], "failed", row)
        self.assertIn("there is no room for its output", row["error"])
        self.assertIn("--max-disk-gb", row["error"])
        self.assertEqual([p for p in s.stored() if not p.startswith("uploads/")], [])
        # Its upload's room given back, a file whose output fits is levelled.
        self.assertEqual(s.request("DELETE", f"/api/files/{big}").status, 204)
        small = s.upload("small.wav", wav_bytes(1)).json()["id"]
        self.assertEqual(s.wait_for(small)["state"], "done")


class HeadRequests(WithServer):
    """A HEAD is answered from what the server knows, never by making what a GET would send."""

    def head(self, path):
        """The status and headers of a HEAD: a reply without a body, whatever its headers say."""
        s = self.server
        with socket.create_connection(("127.0.0.1", s.port), timeout=15) as sock:
            sock.sendall(f"HEAD {path} HTTP/1.1\r\nHost: {s.host}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                data += chunk
        lines = data.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, value = line.split(":", 1)
            headers.setdefault(name.strip().lower(), []).append(value.strip())
        return Reply(int(lines[0].split()[1]), headers, b"")

    def test_a_head_for_the_zip_makes_no_zip(self):
        s = self.server
        file_id = s.upload("one.wav", wav_bytes(1)).json()["id"]
        self.assertEqual(s.wait_for(file_id)["state"], "done")
        # Its output gone from under the server: a GET cannot make the zip, and a HEAD never tries.
        (s.folder() / "outputs" / f"{file_id}.wav").unlink()
        head = self.head(f"/api/download.zip?token={s.token}")
        self.assertEqual((head.status, head.header("Content-Type")), (200, "application/zip"))
        self.assertIn("quillon-levelled.zip", head.header("Content-Disposition"))
        self.assertEqual(s.request("GET", f"/api/download.zip?token={s.token}", token=False).status, 500)


def conversation(folder):
    """A two-person conversation, a track each, as make_conversation.py records one."""
    sys.path.insert(0, str(ROOT / "tools/leveller/conversation"))
    import make_conversation
    make_conversation.write(folder, make_conversation.CASES["quiet-guest"])
    return sorted(folder.glob("*.wav"))


class Episodes(WithServer):
    """A conversation's tracks uploaded as one episode: the mix the command line makes of a
    folder of them, byte for byte, on the episode's own row; and the refusals and failures."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = Path(tempfile.mkdtemp(prefix="quillon-serve-episode-"))
        cls.tracks = conversation(cls.work / "talk")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)
        super().tearDownClass()

    def tearDown(self):
        self.server.clear()

    def made(self, name="talk"):
        reply = self.server.episode(name)
        self.assertEqual(reply.status, 201, reply.body)
        return reply.json()["id"]

    def test_the_mix_is_the_command_lines(self):
        s = self.server
        mix = self.made()
        # Uploaded last track first: the mix takes them in the order of their names, as the
        # command line takes a folder's.
        ids = [s.upload(t.name, t.read_bytes(), episode=mix).json()["id"] for t in reversed(self.tracks)]
        self.assertEqual(s.request("POST", f"/api/episodes/{mix}/start").status, 202)
        row = s.wait_for(mix)
        self.assertEqual(row["state"], "done", row)
        self.assertEqual((row["kind"], row["output"]["name"]), ("episode", "talk.wav"))
        out = self.work / "out"
        subprocess.run([LEVEL, "--no-progress", "--multitrack", self.work / "talk", "--out", out, "--report",
                        out / "report.json"], check=True, capture_output=True)
        self.assertEqual(s.request("GET", f"/api/files/{mix}/output").body, (out / "talk.wav").read_bytes())
        expected = json.loads((out / "report.json").read_text())["files"][0]
        for key in ("tracks", "out", "gain_db", "seconds", "input_format", "output_format"):
            self.assertEqual(row["report"][key], expected[key], key)
        self.assertEqual(s.request("GET", f"/api/files/{mix}/curves").status, 200)
        # The tracks: their own rows, done with their mix, with no output of their own.
        for track_id in ids:
            track = s.row(track_id)
            self.assertEqual((track["kind"], track["episode"], track["state"], track["output"]),
                             ("track", mix, "done", None))
        cases = [
            (f"/api/files/{ids[0]}/output", 404),
            (f"/api/files/{ids[0]}/input", 200),
            (f"/api/files/{mix}/input", 404),
        ]
        for path, status in cases:
            with self.subTest(path):
                self.assertEqual(s.request("GET", path).status, status)
        archive = zipfile.ZipFile(io.BytesIO(s.request("GET", f"/api/download.zip?token={s.token}").body))
        self.assertEqual(archive.namelist(), ["talk.wav"])

    def test_refusals(self):
        s = self.server
        mix = self.made()
        track = self.tracks[0].read_bytes()
        cases = [
            ("POST", "/api/episodes/f999/start", b"", 404, "there is no such episode"),
            ("POST", f"/api/episodes/{mix}/start", b"", 409, "the episode has no tracks yet"),
            ("PUT", "/api/uploads?name=a.wav&episode=f999", track[:1000], 404, "there is no such episode"),
            ("POST", "/api/episodes", b'{"name": 7}', 400, "an episode's name is UTF-8 text of at most 255 bytes"),
            ("POST", "/api/episodes", b"[", 400, "the request's body is not JSON"),
        ]
        for method, path, body, status, words in cases:
            with self.subTest(path):
                reply = s.request(method, path, body=body)
                self.assertEqual((reply.status, reply.json()["error"]), (status, words))
        # Started while a track is still arriving: 409, and the track goes on.
        with socket.create_connection(("127.0.0.1", s.port), timeout=30) as sock:
            sock.sendall((f"PUT /api/uploads?name=slow.wav&episode={mix} HTTP/1.1\r\nHost: {s.host}\r\n"
                          f"Origin: {s.origin}\r\nX-Quillon-Token: {s.token}\r\n"
                          f"Content-Length: {len(track)}\r\n\r\n").encode() + track[:1000])
            until(lambda: any(f["name"] == "slow.wav" for f in s.state()["files"]), "slow.wav's row")
            early = s.request("POST", f"/api/episodes/{mix}/start")
            self.assertEqual((early.status, early.json()["error"]), (409, "its track slow.wav is still uploading"))
            sock.sendall(track[1000:])
            self.assertEqual(read_reply(sock).status, 201)
        self.assertEqual(s.request("POST", f"/api/episodes/{mix}/start").status, 202)
        late = s.upload("late.wav", track[:1000], episode=mix)
        self.assertEqual((late.status, late.json()["error"]), (409, "the episode has started: a track cannot join it now"))
        again = s.request("POST", f"/api/episodes/{mix}/start")
        self.assertEqual((again.status, again.json()["error"]), (409, "the episode has started already"))
        self.assertEqual(s.wait_for(mix)["state"], "done")

    def test_a_track_that_is_not_audio_fails_the_episode(self):
        s = self.server
        mix = self.made()
        s.upload("voice.wav", self.tracks[0].read_bytes(), episode=mix)
        notes = s.upload("notes.wav", b"These are my show notes, not audio.\n" * 100, episode=mix).json()["id"]
        s.request("POST", f"/api/episodes/{mix}/start")
        row = s.wait_for(mix)
        self.assertEqual((row["state"], row["output"]), ("failed", None))
        self.assertTrue(row["error"].startswith("notes.wav: "), row["error"])
        self.assertEqual((s.row(notes)["state"], s.row(notes)["error"]), ("failed", "its episode failed: " + row["error"]))
        self.assertEqual([p for p in s.stored() if not p.startswith("uploads/")], [])

    def test_removing_an_episode_removes_its_tracks_files(self):
        s = self.server
        for started in (False, True):
            with self.subTest(started=started):
                mix = self.made()
                for t in self.tracks:
                    s.upload(t.name, t.read_bytes(), episode=mix)
                if started:
                    s.request("POST", f"/api/episodes/{mix}/start")
                    s.wait_for(mix)
                self.assertTrue(s.stored())
                self.assertEqual(s.request("DELETE", f"/api/files/{mix}").status, 204)
                self.assertEqual((s.state()["files"], s.stored()), ([], []))

    def test_removing_a_track_while_its_episode_levels_cancels_it(self):
        # A server of its own with one job, held at the gate as the second track's levelling
        # starts: the track is removed while its episode levels, however loaded the machine.
        gate = held_server_gate(self, passed=1)
        s = Server("--jobs", "1", env=gate.env())
        self.addCleanup(s.close)
        mix = s.episode("talk").json()["id"]
        track = wav_bytes(60, rate=8000, channels=1)
        ids = [s.upload(name, track, episode=mix).json()["id"] for name in ("track-1.wav", "track-2.wav")]
        s.request("POST", f"/api/episodes/{mix}/start")
        try:
            gate.wait_until_held(s.proc)
            self.assertEqual(s.row(mix)["state"], "levelling")
            self.assertEqual(s.request("DELETE", f"/api/files/{ids[1]}").status, 204)
        finally:
            gate.open()
        row = s.wait_for(mix, states=("cancelled",))
        self.assertEqual(row["error"], "cancelled: its track track-2.wav was removed")
        until(lambda: s.row(ids[0])["state"] == "cancelled", "the other track's row to be cancelled")
        self.assertEqual(s.stored(), [f"uploads/{ids[0]}.wav"])


if __name__ == "__main__":
    unittest.main()
