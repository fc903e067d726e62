#!/usr/bin/python3
"""Two velk-server builds side by side on the fuzz corpora (bench/ab_corpora.sh runs this).

Every corpus file becomes one request, sent to both servers once whole and once in small
pieces, one connection at a time and in the same order to each; the answers, the access
log, the history files, the uploads, the plug-in outputs and what the server told on
standard error are compared byte for byte after the normalisations below. Python 3's
standard library only; loopback only; every wait is bounded.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import zlib
from concurrent.futures import ThreadPoolExecutor

# ---------------------------------------------------------------------------------------
# Normalisations: the only bytes that may differ between two runs of one build, each
# named here; keep them few.
#
#   date         the Date header's local date and time ("Date: 12/21/26 22:03:04" with
#                LC_ALL=C), in answers and response history
#   upload-name  an upload file's stamp and its number among the uploads of that second
#                ("POST-16-122126-220304_2"), in answers, history and Input/ names: which
#                uploads share a second depends on the clock
#   app-path     the temporary folders of the two servers ("/tmp/velk-ab.../a/..."), which
#                have the same length
#   access-times the access log's accept time and milliseconds taken
#   client-port  the access log's client port (ephemeral)
#   socket-no    the access log's socket number: a lingering socket of the connection before
#                may or may not still hold its number when the next one is accepted
#   server-port  the server's own port, in its start-up line on standard error
#   note-repeats standard error is compared as a set of distinct lines: a note to the page
#                author is told again once a minute, so how often depends on the run's pace
# ---------------------------------------------------------------------------------------

DATE_RE = re.compile(rb"Date: \d\d/\d\d/\d\d \d\d:\d\d:\d\d")
STAMP_RE = re.compile(rb"(POST-\d+)-\d{6}-\d{6}(?:_\d+)?")


def normalise(data, app_root):
    data = DATE_RE.sub(b"Date: <date>", data)
    data = STAMP_RE.sub(rb"\1-<stamp>", data)
    if app_root:
        data = data.replace(app_root, b"<app>")
    return data


# ---------------------------------------------------------------------------------------
# What each corpus is, as a request, and what its app folder holds beside the sample site
# (the files its fuzz target plants).
# ---------------------------------------------------------------------------------------

CONNECTION_PLANTS = {
    "HTML/index.html": b"<p>home</p>",
    "HTML/page.velk": b"p1=#P1 p2=#P2\n#IF x=1\nset\n#IFEND\n",
    "HTML/docs/_get.velk": b"#SET seen=1\n",
    "HTML/docs/a.JPG": b"jpeg",
    "system/404.velk": b"missing #FILE",
    "system/403.velk": b"refused",
}

# The page that the form bodies are posted to: it shows the query they became.
FORM_PLANTS = dict(CONNECTION_PLANTS)
FORM_PLANTS["HTML/form.velk"] = b"".join(b"p%d=#P%d\n" % (n, n) for n in range(1, 10))

SCRIPT_PLANTS = {
    "HTML/s/_get.velk": b"#SET folder=#FILE\n",
    "system/404.velk": b"missing #VAR:folder#\n#END 403\n",
    "system/403.velk": b"refused #P1\n",
}
SCRIPT_QUERY = b"?a=1&b=%23IP&c=#VAR:x#&d"

# The content types a form body's first byte chooses among, and the boundaries of a
# multipart body's first byte, as their fuzz targets read them.
FORM_TYPES = [
    b"multipart/form-data; boundary=----VelkFuzz",
    b"application/x-www-form-urlencoded",
    b"text/plain",
    b'multipart/form-data; boundary="----VelkFuzz"',
    b"TEXT/PLAIN",
    b"multipart/form-data; boundary=a",
    b"text/plain; charset=utf-8",
    None,
]
MULTIPART_BOUNDARIES = [b"----VelkFuzz", b"a", b"--", b"x\r"]

RESOLVE_PAGES = {
    "HTML/index.velk": b"ROOT",
    "HTML/dironly/_dir.velk": b"DIR",
    "HTML/empty/other.txt": b"x",
    "HTML/v1.2/a.htm": b"x",
    "HTML/PAGE.VELK": b"#IP",
    "HTML/page.Velk": b"#IP",
    "HTML/page.velk": b"Q=#P1",
    "HTML/a.htm": b"A",
    "HTML/a/..b/c.htm": b"C",
}
SECRET = b"SECRET-ab0123456789abcdef"


def post(target, content_type, body, length):
    head = b"POST " + target + b" HTTP/1.1\r\nHost: x\r\n"
    if content_type is not None:
        head += b"Content-Type: " + content_type + b"\r\n"
    return head + b"Content-Length: %d\r\n\r\n" % length + body


def form_body_request(data):
    if not data:
        return None
    choice, body = data[0], data[1:]
    claimed = len(body) + (choice >> 3) - 16
    return post(b"/form.velk", FORM_TYPES[choice & 7], body, max(claimed, 0))


def multipart_request(data):
    if not data:
        return None
    choice, body = data[0], data[1:]
    claimed = len(body) + (choice >> 2) - 32
    content_type = b"multipart/form-data; boundary=" + MULTIPART_BOUNDARIES[choice & 3]
    return post(b"/form.velk", content_type, body, max(claimed, 0))


def resolve_request(data):
    target = data.replace(b"\r", b"").replace(b"\n", b"")
    return b"GET " + target + b" HTTP/1.1\r\n\r\n"


def script_request(name):
    return b"GET /s/" + name.encode() + b".velk" + SCRIPT_QUERY + b" HTTP/1.1\r\n\r\n"


def without_pauses(script):
    """A planted page's #SLEEP lines pause 0 ms (the program has no setting that shortens
    them, and a corpus holds pauses of minutes); both servers get the same page."""
    lines = script.split(b"\n")
    for i, line in enumerate(lines):
        word = line.split(b" ", 1)[0].split(b"\t", 1)[0]
        if word.upper().rstrip(b"\r") == b"#SLEEP":
            lines[i] = b"#SLEEP 0"
    return b"\n".join(lines)


def substitute_page(data):
    """The first line is the request path, each further line but the last a variable
    name=value, the last the line to substitute: a page that sets the variables and
    then holds the line, requested with the path's query."""
    parts = data.split(b"\n")
    if len(parts) < 2:
        return None, None
    page = b"".join(b"#SET " + part + b"\n" for part in parts[1:-1]) + parts[-1] + b"\n"
    path = parts[0].replace(b"\r", b"")
    query = path.split(b"?", 1)[1] if b"?" in path else path
    return without_pauses(page), query


class Group:
    """One corpus: its app folder's plants, and how a file of it becomes a request."""

    def __init__(self, name, plants, make, cut=False):
        self.name = name
        self.cut = cut  # also sent cut: the body's first half, then a reset
        self.plants = plants
        self.make = make  # (file name, bytes) -> (request bytes or None, {path: page})


GROUPS = {
    "connection": Group("connection", CONNECTION_PLANTS, lambda n, d: (d, {})),
    "request": Group("request", CONNECTION_PLANTS, lambda n, d: (d, {})),
    "form_body": Group("form_body", FORM_PLANTS, lambda n, d: (form_body_request(d), {}), cut=True),
    "multipart": Group("multipart", FORM_PLANTS, lambda n, d: (multipart_request(d), {}), cut=True),
    "resolve": Group("resolve", RESOLVE_PAGES, lambda n, d: (resolve_request(d), {})),
    "script": Group(
        "script", SCRIPT_PLANTS, lambda n, d: (script_request(n), {"HTML/s/%s.velk" % n: without_pauses(d)})
    ),
}


def substitute_make(name, data):
    page, query = substitute_page(data)
    if page is None:
        return None, {}
    return (b"GET /t/" + name.encode() + b".velk?" + query + b" HTTP/1.1\r\n\r\n", {"HTML/t/%s.velk" % name: page})


GROUPS["substitute"] = Group("substitute", CONNECTION_PLANTS, substitute_make)


def plant_resolve_world(app, outside):
    """What the resolution fuzz target plants, without the thread that swaps entries: a
    secret beside HTML and in a folder outside, links toward both, and the swapped
    entries in their first state beside their twins (links out)."""
    leak = SECRET + b"\n#SET leaked=1\n"

    def secrets(root):
        write(root, "secret.txt", SECRET)
        write(root, "secret.htm", SECRET)
        for script in ("index.velk", "_dir.velk", "_get.velk", "x.velk", "sub/index.velk", "sub/_get.velk"):
            write(root, script, leak)
        write(root, "sub/a.htm", SECRET)

    secrets(app)
    secrets(outside)
    html = os.path.join(app, "HTML")
    for relative, content in [
        ("system/403.velk", b"refused"), ("system/404.velk", b"missing"), ("HTML/index.html", b"home"),
        ("HTML/docs/index.velk", b"docs"), ("HTML/docs/a.htm", b"a"), ("HTML/docs/_get.velk", b"#SET folder=docs\n"),
        ("HTML/d/_placeholder.txt", b""), ("HTML/my.site/info", b"info"), ("HTML/*.htm", b"star"),
        ("HTML/e/page.htm", b"e"), ("HTML/race/page.htm", b"race page"), ("HTML/race/s.velk", b"race script"),
        ("HTML/race/dir/index.velk", b"race index"), ("HTML/race/dir/_get.velk", b"#SET folder=race\n"),
        ("HTML/race/dir/a.htm", b"race a"), ("HTML/race/f/_dir.velk", b"race fallback"),
    ]:
        write(app, relative, content)
    os.makedirs(os.path.join(html, "v1.2"), exist_ok=True)
    links = [
        (outside, "out"), ("..", "up"), ("../..", "docs/upup"), (os.path.join(outside, "sub"), "docs/sub"),
        ("/", "root"), (os.path.join(outside, "secret.txt"), "leak.txt"), ("../secret.htm", "docs/leak.htm"),
        (os.path.join(outside, "x.velk"), "leak.velk"), (os.path.join(outside, "_dir.velk"), "d/_dir.velk"),
        (os.path.join(outside, "_get.velk"), "e/_get.velk"), (os.path.join(outside, "index.velk"), "e/index.velk"),
        ("loop", "loop"), (os.path.join(outside, "nothing"), "dangling"),
    ]
    for target, name in links:
        os.symlink(target, os.path.join(html, name))
    for entry, target in [
        ("HTML/race/page.htm", os.path.join(outside, "secret.htm")), ("HTML/race/s.velk", os.path.join(outside, "x.velk")),
        ("HTML/race/dir", os.path.relpath(os.path.join(outside, "sub"), os.path.join(html, "race"))),
        ("HTML/race/dir/_get.velk", os.path.join(outside, "_get.velk")),
        ("HTML/race/f/_dir.velk", os.path.join(outside, "_dir.velk")),
        ("system/404.velk", os.path.join(outside, "index.velk")),
    ]:
        os.symlink(target, os.path.join(app, entry) + "~")


def write(root, relative, content):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


# ---------------------------------------------------------------------------------------
# The servers.
# ---------------------------------------------------------------------------------------


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Server:
    def __init__(self, side, shard, root, bin_dir, site):
        self.side = side
        self.label = shard.label
        group = shard.group
        self.root = os.path.join(root, side, shard.label)  # same length for both sides
        self.app = os.path.join(self.root, "app")
        self.outside = os.path.join(self.root, "outside")
        os.makedirs(self.outside)
        shutil.copytree(site, self.app, symlinks=True, ignore=shutil.ignore_patterns(".keep"))
        for folder in ("HTML", "system", "plugins", "output"):
            os.makedirs(os.path.join(self.app, folder), exist_ok=True)
        for entry in os.listdir(bin_dir):
            shutil.copy2(os.path.join(bin_dir, entry), self.app)
        for relative, content in group.plants.items():
            write(self.app, relative, content)
        if group.name == "resolve":
            plant_resolve_world(self.app, self.outside)
        self.process = None
        self.port = None
        self.exit_status = None
        self.holders = []

    def start(self):
        for _ in range(5):
            self.port = free_port()
            env = {
                "PATH": "/usr/bin:/bin", "HOME": self.root, "LC_ALL": "C", "TZ": "UTC",
                "VELK_HEADLESS": "1", "VELK_PORT": str(self.port), "VELK_ADDRESS": "127.0.0.1",
            }
            out = open(os.path.join(self.root, "stdout.txt"), "wb")
            err = open(os.path.join(self.root, "stderr.txt"), "wb")
            self.process = subprocess.Popen(
                [os.path.join(self.app, "velk-server")], cwd=self.root, env=env, stdin=subprocess.DEVNULL,
                stdout=out, stderr=err, start_new_session=True)
            out.close()
            err.close()
            self.stdout = open(os.path.join(self.root, "stdout.txt"), "rb")
            self.stdout_seen = 0
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if self.process.poll() is not None:
                    break
                if b"serving" in self.read("stderr.txt"):
                    return
                time.sleep(0.02)
            if self.process.poll() is None:
                self.process.kill()
                self.process.wait()
                raise RuntimeError("%s/%s: velk-server did not start listening" % (self.side, self.label))
            # The port was taken between the probe and the bind: another one.
        raise RuntimeError("%s/%s: velk-server did not start: %s" % (self.side, self.label,
                                                                     self.read("stderr.txt").decode("replace")))

    def pause(self):
        """Stops the server and waits until every thread of it has stopped."""
        pid = self.process.pid
        os.kill(pid, signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                states = []
                for tid in os.listdir("/proc/%d/task" % pid):
                    try:
                        with open("/proc/%d/task/%s/stat" % (pid, tid), "rb") as f:
                            states.append(f.read().rsplit(b")", 1)[1].split()[0])
                    except OSError:
                        pass  # a thread that ended meanwhile
            except OSError:
                return  # the server is gone; the exchange will tell
            if all(state in (b"T", b"t", b"Z", b"X") for state in states):
                return
            time.sleep(0.0002)
        raise RuntimeError("%s/%s: velk-server did not stop on SIGSTOP" % (self.side, self.label))

    def resume(self):
        os.kill(self.process.pid, signal.SIGCONT)

    def wait_for_access_line(self, source):
        """Waits (10 s at most) for the access log line of the connection from source."""
        needle = ("\t%s\t" % source).encode()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.stdout.seek(self.stdout_seen)
            text = self.stdout.read()
            at = text.find(needle)
            if at >= 0:
                self.stdout_seen += text.rfind(b"\n", 0, at) + 1
                return True
            if self.process.poll() is not None:
                return False
            time.sleep(0.002)
        return False

    def hold_slots(self, shard_index, unread):
        """Fills every client slot but the last with a connection that holds it: a head
        that never ends, one byte at a time. Each request of the run then gets the last
        slot, whatever the timing (the listener takes the lowest free slot before it waits
        for the next connection, which is the one the connection before it still holds or
        another, as the two happen to meet)."""
        self.holders = []
        for i in range(MAX_CLIENTS - 1):
            holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            holder.bind(("127.250.%d.%d" % (shard_index, i + 1), 0))
            holder.settimeout(10)
            holder.connect(("127.0.0.1", self.port))
            holder.sendall(HOLDER_HEAD)
            me = holder.getsockname()
            deadline = time.monotonic() + 10
            while unread(self.port, me) and time.monotonic() < deadline:
                time.sleep(0.001)  # its worker has taken it and read its head so far
            self.holders.append(holder)

    def keep_holding(self):
        for holder in list(self.holders):
            try:
                holder.send(b"a")
            except OSError:
                pass

    def release_slots(self):
        for holder in self.holders:
            try:
                holder.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        needles = [("\t%s\t" % holder.getsockname()[0]).encode() for holder in self.holders]
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            self.stdout.seek(self.stdout_seen)
            text = self.stdout.read()
            if all(needle in text for needle in needles):
                break
            time.sleep(0.01)
        for holder in self.holders:
            holder.close()
        self.holders = []

    def take_uploads(self, source):
        """Moves what the connection from source left in Input/ aside, and returns it
        (normalised name -> contents): each request then finds Input/ empty, so which
        names are taken does not depend on the requests before it."""
        folder = os.path.join(self.app, "Input")
        if not os.path.isdir(folder) or not os.listdir(folder):
            return {}
        aside = os.path.join(self.root, "uploads", source)
        os.makedirs(aside)
        for entry in os.listdir(folder):
            os.rename(os.path.join(folder, entry), os.path.join(aside, entry))
        return folder_files(aside)

    def plant(self, pages):
        for relative, content in pages.items():
            write(self.app, relative, content)

    def stop(self):
        """SIGTERM, as an operator stops it: it writes the history files once more and
        ends with status 0."""
        if self.process is None or self.process.poll() is not None:
            self.exit_status = self.process.returncode if self.process else None
            return
        self.process.send_signal(signal.SIGTERM)
        try:
            self.exit_status = self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            self.exit_status = "did not stop within 30 s of SIGTERM"

    def errors(self):
        """Standard error, normalised: its own port in the start-up line too."""
        text = normalise(self.read("stderr.txt"), self.root.encode())
        return text.replace(b"Port: %d," % self.port, b"Port: <port>,")

    def kill(self):
        if getattr(self, "stdout", None):
            self.stdout.close()
        if self.process is not None and self.process.poll() is None:
            self.process.kill()
            self.process.wait()

    def read(self, relative):
        try:
            with open(os.path.join(self.root, relative), "rb") as f:
                return f.read()
        except OSError:
            return b""


# ---------------------------------------------------------------------------------------
# One request to both servers at once, in lockstep: the same pieces, the same pauses.
# ---------------------------------------------------------------------------------------

STALL_SECONDS = 30  # a connection that moves no byte this long is cut (reported)


def piece_plan(name, data, pieces):
    """Whole: one piece. Pieces: 1 to 7 bytes with 2 to 4 ms after each, for at most 64
    pieces; the rest in at most 16 more. The same plan for both servers."""
    if not pieces or not data:
        return [(data, 0)]
    rng = random.Random(zlib.crc32(name.encode()))
    plan, at = [], 0
    while at < len(data) and len(plan) < 64:
        size = rng.randint(1, 7)
        plan.append((data[at:at + size], rng.randint(2, 4)))
        at += size
    if at < len(data):
        rest = data[at:]
        step = max(1, -(-len(rest) // 16))
        for start in range(0, len(rest), step):
            plan.append((rest[start:start + step], rng.randint(2, 4)))
    return plan


def cut_plan(name, request):
    """Cut: a POST's head whole, then the first half of its body in up to 16 pieces, each
    read by the server before the next; then the client resets the connection. Nothing
    when the body has no half to send."""
    end = request.find(b"\r\n\r\n")
    if end < 0 or not request.startswith(b"POST "):
        return None
    head, body = request[:end + 4], request[end + 4:]
    half = body[:len(body) // 2]
    if not half:
        return None
    rng = random.Random(zlib.crc32(name.encode()) ^ 1)
    step = max(1, -(-len(half) // 16))
    return [(head, rng.randint(2, 4))] + [(half[at:at + step], rng.randint(2, 4)) for at in range(0, len(half), step)]


class Unread:
    """How many bytes a server has not read yet from one connection: the receive queue of
    its socket, asked of the kernel (sock_diag, as ss asks it). None once it is closed."""

    NETLINK_SOCK_DIAG = 4
    SOCK_DIAG_BY_FAMILY = 20
    NLMSG_ERROR = 2

    def __init__(self):
        self.sock = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, self.NETLINK_SOCK_DIAG)
        self.seq = 0

    def __call__(self, server_port, client):
        client_address, client_port = client
        self.seq += 1
        # inet_diag_req_v2: family, protocol, ext, pad, states; then the socket's id as the
        # server sees it: its own port and address, then the client's.
        request = struct.pack("=BBBBI", socket.AF_INET, socket.IPPROTO_TCP, 0, 0, 0xFFFFFFFF)
        request += struct.pack("!HH", server_port, client_port)
        request += socket.inet_aton("127.0.0.1") + bytes(12) + socket.inet_aton(client_address) + bytes(12)
        request += struct.pack("=III", 0, 0xFFFFFFFF, 0xFFFFFFFF)
        header = struct.pack("=IHHII", 16 + len(request), self.SOCK_DIAG_BY_FAMILY, 1, self.seq, 0)
        self.sock.send(header + request)
        reply = self.sock.recv(65536)
        kind = struct.unpack_from("=H", reply, 4)[0]
        if kind == self.NLMSG_ERROR or len(reply) < 16 + 60:
            return None
        return struct.unpack_from("=I", reply, 16 + 56)[0]  # idiag_rqueue


MAX_CLIENTS = 16  # the server's client slots (Settings::kMaxClients)
HOLDER_HEAD = b"GET /hold HTTP/1.1\r\nX-Hold: "
HOLD_EVERY_SECONDS = 5  # a holder sends a byte this often, well within the read time-out (100 s)

READ_WAIT_SECONDS = 0.2  # a server that leaves a piece unread this long is not waited for again


class Conn:
    def __init__(self, server, source, plan, unread, reset_at_end=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.bind((source, 0))
        self.sock.settimeout(10)
        self.sock.connect(("127.0.0.1", server.port))
        self.sock.setblocking(False)
        self.port = server.port
        self.me = self.sock.getsockname()
        self.unread = unread
        self.plan = plan
        self.index = 0
        self.pending = b""
        self.due = 0.0
        self.read_wait = None  # (deadline, pause) while waiting for the server to read a piece
        self.wait_reads = len(plan) > 1 or reset_at_end
        self.reset_at_end = reset_at_end
        self.shut = False
        self.received = bytearray()
        self.end = None  # "eof", "reset" or "stalled"
        self.send_stop = None
        self.last_move = time.monotonic()

    def sending(self):
        return not self.shut and self.send_stop is None

    def idle_until(self, now):
        """When this connection next needs a look (for the select's time-out)."""
        if not self.sending() or self.pending:
            return now + 0.5
        if self.read_wait:
            return now + 0.0003
        return self.due

    def step_send(self, now, first_wait=READ_WAIT_SECONDS):
        while self.sending():
            if self.read_wait:
                # Each piece reaches a server that waits for it: the pause before the next
                # one starts once the server has read this one.
                deadline, pause = self.read_wait
                left = self.unread(self.port, self.me)
                if left and now < deadline:
                    return
                if left:
                    self.wait_reads = False  # it does not read on: no more waiting
                self.read_wait = None
                self.due = now + pause / 1000.0
            if not self.pending:
                if self.index == len(self.plan) and self.reset_at_end:
                    # What came so far is the answer; then a reset ends the connection.
                    self.step_receive(now)
                    self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.sock.close()
                    self.shut = True
                    if self.end is None:
                        self.end = "reset by the client"
                    return
                if self.index == len(self.plan):
                    try:
                        self.sock.shutdown(socket.SHUT_WR)
                    except OSError as error:
                        self.send_stop = "shutdown: %s" % error.strerror
                    self.shut = True
                    return
                if now < self.due:
                    return
                self.pending = self.plan[self.index][0]
            try:
                sent = self.sock.send(self.pending)
            except BlockingIOError:
                return
            except OSError as error:
                self.send_stop = "after %d pieces: %s" % (self.index, error.strerror)
                return
            self.last_move = now
            self.pending = self.pending[sent:]
            if self.pending:
                return
            pause = self.plan[self.index][1]
            self.index += 1
            if self.wait_reads and (self.index < len(self.plan) or self.reset_at_end):
                self.read_wait = (now + first_wait, pause)
                return
            if pause:
                self.due = now + pause / 1000.0
                return

    def step_receive(self, now):
        while self.end is None and self.sock.fileno() >= 0:
            try:
                chunk = self.sock.recv(65536)
            except BlockingIOError:
                return
            except ConnectionResetError:
                self.end = "reset"
                return
            except OSError as error:
                self.end = "error " + (error.strerror or str(error))
                return
            if not chunk:
                self.end = "eof"
                return
            self.received += chunk
            self.last_move = now

    def close(self):
        self.sock.close()


def exchange(servers, source, plan, unread, reset_at_end=False):
    """Sends the plan to both servers at once and reads both answers to their ends.

    The first piece (the whole request, when whole) is in the server's socket before it
    reads a byte: each server is stopped (SIGSTOP) while the client connects and sends,
    and goes on once it is there. A server reads differently what is already there and
    what it waits for (a byte that arrives alone), so without this the path a request
    takes would depend on how soon the server came to read it."""
    for server in servers:
        server.pause()
    conns = []
    try:
        for server in servers:
            conns.append(Conn(server, source, plan, unread, reset_at_end))
        for c in conns:
            # The server still has to take the connection and start its worker.
            c.step_send(time.monotonic(), first_wait=5.0)
    finally:
        for server in servers:
            server.resume()
    try:
        while any(c.end is None for c in conns):
            now = time.monotonic()
            for c in conns:
                c.step_send(now)
            readers = [c.sock for c in conns if c.end is None and c.sock.fileno() >= 0]
            writers = [c.sock for c in conns if c.sending() and c.pending]
            timeout = max(0.0, min(c.idle_until(now) for c in conns) - now)
            readable, _, _ = select.select(readers, writers, [], timeout)
            now = time.monotonic()
            for c in conns:
                if c.end is None and c.sock in readable:
                    c.step_receive(now)
                if c.end is None and now - c.last_move > STALL_SECONDS:
                    c.end = "stalled"
    finally:
        for c in conns:
            c.close()
    # The connection has ended once its access log line is out: its slot is free, so the
    # next connection gets the same slot number (#ID) on both servers.
    lines = [server.wait_for_access_line(source) for server in servers]
    return [(bytes(c.received), c.end, line, server.take_uploads(source))
            for c, line, server in zip(conns, lines, servers)]


# ---------------------------------------------------------------------------------------
# Comparison and report.
# ---------------------------------------------------------------------------------------


def first_difference(a, b):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return i
    return n if len(a) != len(b) else None


def excerpt(data, at):
    start = max(0, at - 24)
    return repr(data[start:at + 40])[1:] + (" (%d bytes in all)" % len(data))


class Report:
    def __init__(self, limit):
        self.differences = []
        self.limit = limit

    def add(self, where, a, b, a_label="old", b_label="new"):
        at = first_difference(a, b)
        if at is None:
            return
        self.differences.append(where)
        if len(self.differences) <= self.limit:
            print("DIFFERENCE %s: first differing byte at %d" % (where, at))
            print("  %-4s %s" % (a_label, excerpt(a, at)))
            print("  %-4s %s" % (b_label, excerpt(b, at)))
            sys.stdout.flush()

    def note(self, where, text):
        self.differences.append(where)
        if len(self.differences) <= self.limit:
            print("DIFFERENCE %s: %s" % (where, text))
            sys.stdout.flush()


def source_address(shard_index, n):
    # A visitor of its own for each connection: variables do not carry from file to file,
    # and the access log line of each connection is known by its client address.
    return "127.%d.%d.%d" % (10 + shard_index, n // 250, n % 250 + 1)


class Shard:
    """The files of one corpus (or every Nth of them) and the two servers they go to."""

    def __init__(self, index, group, part, parts, corpora):
        self.index = index
        self.group = group
        self.label = group.name if parts == 1 else "%s.%d" % (group.name, part + 1)
        self.files = []  # (name, path, where it is told)
        for corpus in corpora:
            folder = os.path.join(corpus, group.name)
            if not os.path.isdir(folder):
                continue
            entries = [e for e in sorted(os.listdir(folder)) if os.path.isfile(os.path.join(folder, e))]
            for entry in entries:
                told = "%s/%s" % (os.path.basename(corpus.rstrip("/")), entry)
                self.files.append((entry, os.path.join(folder, entry), told))
        self.files = self.files[part::parts]
        self.servers = None
        self.sources = {}  # client address -> what was sent from it
        self.sent = 0
        self.unsteady = 0
        self.unsteady_sources = set()  # the exchanges that differed and then agreed

    def run(self, report, quick):
        old, new = self.servers
        unread = Unread()
        for server in self.servers:
            server.hold_slots(self.index, unread)
        try:
            self.send_all(report, quick, unread)
        finally:
            for server in self.servers:
                server.release_slots()

    def send_all(self, report, quick, unread):
        old, new = self.servers
        n = 0
        for name, path, told in self.files[:quick] if quick else self.files:
            with open(path, "rb") as f:
                request, pages = self.group.make(name, f.read())
            if request is None:
                continue
            self.sent += 1
            old.plant(pages)
            new.plant(pages)
            modes = ["whole", "pieces"]
            cut = cut_plan(name, request) if self.group.cut else None
            if cut:
                modes.append("cut")
            for mode in modes:
                source = source_address(self.index, n)
                n += 1
                where = "%s %s (%s)" % (self.label, told, mode)
                self.sources[source] = where
                first = None
                agreed = False
                differed = []  # the sources of the attempts that differed
                for attempt in range(1 + RETRIES):
                    if attempt:
                        source = source_address(self.index, n)
                        n += 1
                        self.sources[source] = "%s, sent again (%d)" % (where, attempt)
                    plan = cut if mode == "cut" else piece_plan(name, request, mode == "pieces")
                    (a, a_end, a_line, a_up), (b, b_end, b_line, b_up) = exchange(
                        (old, new), source, plan, unread, reset_at_end=mode == "cut")
                    a = normalise(a, old.root.encode())
                    b = normalise(b, new.root.encode())
                    if not (a_line and b_line):
                        print("note: %s: no access log line within 10 s (old %s, new %s)" % (where, a_line, b_line))
                    if a_end == b_end == "stalled":
                        print("note: %s: both stalled for %d s" % (where, STALL_SECONDS))
                    if a == b and a_end == b_end and a_up == b_up:
                        agreed = True
                        break
                    differed.append(source)
                    first = first or (a, a_end, a_up, b, b_end, b_up)
                if first is None:
                    continue
                a, a_end, a_up, b, b_end, b_up = first
                if agreed:
                    at = first_difference(a, b)
                    detail = ("answers from byte %d: old %s / new %s" % (at, excerpt(a, at), excerpt(b, at))
                              if at is not None else "ends old %s, new %s; or uploads" % (a_end, b_end))
                    print("unsteady: %s: differed, then agreed when sent again; %s" % (where, detail))
                    self.unsteady += 1
                    self.unsteady_sources.update(differed)
                    continue
                report.add(where + " answer", a, b)
                if a_end != b_end:
                    report.note(where + " end", "old %s, new %s" % (a_end, b_end))
                compare_files(report, where + " upload", a_up, b_up)


RETRIES = 3  # an answer that differs is sent again this many times

# Corpora whose files take longest are sent by several pairs of servers at once.
# The script corpus also holds many notes for the author: in shards of 6 each server
# stays under the note table's size (NOTE_PLACES), so its notes are all compared.
SHARDS = {"connection": 3, "script": 6, "substitute": 2, "form_body": 2, "multipart": 2}


ACCESS_FIELDS = 10  # time, socket, from, port, status, method, target, outcome, ms, bytes


def access_lines(server):
    lines = {}
    others = []
    for line in server.read("stdout.txt").split(b"\n"):
        if not line:
            continue
        cells = line.split(b"\t")
        if len(cells) != ACCESS_FIELDS:
            others.append(line)
            continue
        cells[0] = b"<time>"
        cells[1] = b"<socket>"
        cells[3] = b"<port>"
        cells[8] = b"<ms>"
        key = cells[2].decode("latin-1")
        lines.setdefault(key, []).append(normalise(b"\t".join(cells), server.root.encode()))
    return lines, others


def folder_files(root):
    """Name (normalised) -> sorted contents of the regular files below root."""
    found = {}
    if not os.path.isdir(root):
        return found
    for folder, _, files in os.walk(root):
        for entry in files:
            path = os.path.join(folder, entry)
            relative = os.path.relpath(path, root).encode("utf-8", "surrogateescape")
            try:
                with open(path, "rb") as f:
                    content = f.read()
            except OSError as error:
                content = ("<unreadable: %s>" % error.strerror).encode()
            found.setdefault(normalise(relative, None), []).append(content)
    for contents in found.values():
        contents.sort()
    return found


def compare_files(report, label, a_files, b_files):
    for name in sorted(set(a_files) | set(b_files)):
        a_list, b_list = a_files.get(name), b_files.get(name)
        where = "%s %s" % (label, name.decode("latin-1"))
        if a_list is None or b_list is None or len(a_list) != len(b_list):
            report.note(where, "old has %d such files, new %d" % (len(a_list or []), len(b_list or [])))
            continue
        for i, (a, b) in enumerate(zip(a_list, b_list)):
            report.add("%s [%d]" % (where, i) if len(a_list) > 1 else where, a, b)


# A note to the page author is told once a minute per place (file and line), for at most
# this many places at a time (the server's MaxAuthorNotePlaces); notes wait for standard
# error in a queue of this many lines (AccessLogQueueLines), and those that find it full
# are dropped and counted in a line of their own.
NOTE_PLACES = 4096
DROP_RE = re.compile(rb"^velk-server: \d+ access log lines dropped")


def compare_errors(report, where, a_text, b_text):
    """Standard error as a set of distinct lines. Where either server told as many notes
    as its table of places holds, or dropped some, which ones it told depended on the run's
    pace: then only the notes of the places both told are compared."""
    a_lines, b_lines = set(a_text.split(b"\n")), set(b_text.split(b"\n"))
    dropped = [line for line in a_lines | b_lines if DROP_RE.match(line)]
    if dropped:
        limit = "notes were dropped (%s)" % dropped[0].decode("latin-1")
    elif max(len(a_lines), len(b_lines)) >= NOTE_PLACES:
        limit = "%d and %d notes, the table holds %d places" % (len(a_lines), len(b_lines), NOTE_PLACES)
    else:
        report.add(where + " standard error (distinct lines)", b"\n".join(sorted(a_lines)),
                   b"\n".join(sorted(b_lines)))
        return
    print("note: %s standard error: %s; only the notes of the places both told are compared" % (where, limit))

    def by_place(lines):
        places = {}
        for line in lines:
            if DROP_RE.match(line):
                continue
            places.setdefault(line.split(b": ", 2)[1] if line.count(b": ") >= 2 else line, set()).add(line)
        return places

    a_places, b_places = by_place(a_lines), by_place(b_lines)
    both = set(a_places) & set(b_places)
    report.add(where + " standard error (notes of the places both told)",
               b"\n".join(sorted(line for place in both for line in a_places[place])),
               b"\n".join(sorted(line for place in both for line in b_places[place])))
    one_sided = len(set(a_places) ^ set(b_places))
    if one_sided:
        print("note: %s standard error: %d places told by one server only" % (where, one_sided))


def compare_after(shard, report):
    old, new = shard.servers
    sources = shard.sources
    where = shard.label
    if old.exit_status != new.exit_status:
        report.note(where + " exit status", "old %s, new %s" % (old.exit_status, new.exit_status))
    for history in ("RequestLog.txt", "ResponsenLog.txt"):
        a = normalise(old.read("app/" + history), old.root.encode())
        b = normalise(new.read("app/" + history), new.root.encode())
        if a != b and shard.unsteady_sources:
            # Its entries name no connection, so those of the exchanges that differed
            # cannot be left out.
            print("note: %s %s differs, after %d exchanges that differed and then agreed; not compared"
                  % (where, history, len(shard.unsteady_sources)))
            continue
        report.add("%s %s" % (where, history), a, b)
    a_lines, a_others = access_lines(old)
    b_lines, b_others = access_lines(new)
    for key in sorted(set(a_lines) | set(b_lines)):
        if key in shard.unsteady_sources:
            continue
        label = sources.get(key, key)
        report.add("%s access log of %s" % (where, label), b"\n".join(a_lines.get(key, [])),
                   b"\n".join(b_lines.get(key, [])))
    report.add(where + " other standard output", b"\n".join(a_others), b"\n".join(b_others))
    compare_errors(report, where, old.errors(), new.errors())
    for folder in ("Input", "output"):
        compare_files(report, "%s %s/" % (where, folder), folder_files(os.path.join(old.app, folder)),
                      folder_files(os.path.join(new.app, folder)))


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--old-bin", required=True, help="folder with the old velk-server and its libraries")
    parser.add_argument("--new-bin", required=True)
    parser.add_argument("--old-site", required=True, help="the sample site the old server serves")
    parser.add_argument("--new-site", required=True)
    parser.add_argument("--corpus", action="append", default=[], help="folder holding <target>/ corpora")
    parser.add_argument("--work", required=True, help="an empty folder for the app folders")
    parser.add_argument("--only", default="", help="comma-separated corpora")
    parser.add_argument("--quick", type=int, default=0, help="the first N files of each shard only")
    parser.add_argument("--show", type=int, default=20, help="differences printed in full")
    args = parser.parse_args()

    names = [g for g in GROUPS if not args.only or g in args.only.split(",")]
    shards = []
    for name in names:
        parts = SHARDS.get(name, 1)
        for part in range(parts):
            shards.append(Shard(len(shards), GROUPS[name], part, parts, args.corpus))
    report = Report(args.show)
    started = time.monotonic()
    servers = []
    try:
        for shard in shards:
            # The two folders have paths of the same length ("a/..." and "b/...").
            shard.servers = (Server("a", shard, args.work, args.old_bin, args.old_site),
                             Server("b", shard, args.work, args.new_bin, args.new_site))
            servers.extend(shard.servers)
        for server in servers:
            server.start()
        stop_holding = threading.Event()

        def keep_holding():
            while not stop_holding.wait(HOLD_EVERY_SECONDS):
                for server in servers:
                    server.keep_holding()

        holding = threading.Thread(target=keep_holding, daemon=True)
        holding.start()
        with ThreadPoolExecutor(max_workers=len(shards)) as pool:
            for future in [pool.submit(shard.run, report, args.quick) for shard in shards]:
                future.result()
        stop_holding.set()
        holding.join()
        for server in servers:
            server.stop()
        for shard in shards:
            compare_after(shard, report)
    finally:
        for server in servers:
            server.kill()
    counts = {}
    for shard in shards:
        counts[shard.group.name] = counts.get(shard.group.name, 0) + shard.sent
    print("%s files, each sent whole and in pieces to both servers, in %.0f s; %d unsteady" % (
        ", ".join("%s %d" % item for item in counts.items()), time.monotonic() - started,
        sum(shard.unsteady for shard in shards)))
    if report.differences:
        shown = min(len(report.differences), report.limit)
        print("%d DIFFERENCES (%d shown); the first: %s" % (len(report.differences), shown, report.differences[0]))
        return 1
    print("no difference")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except Exception as error:  # a run that could not be made is not a difference
        print("ab_corpora: %s: %s" % (type(error).__name__, error), file=sys.stderr)
        sys.exit(2)
