#!/usr/bin/env python3
"""Hostile clients against a real headless velk-server, one vector at a time.

Each vector gets a fresh app folder (the sample site plus a big file) and a fresh
server on a free loopback port, then up to 16 attackers at once, a probe client that
fetches a small page every 0.5 s, and a sampler that reads the server's memory every
20 ms (and kills it past the memory ceiling, so the machine stays safe). Afterwards
it prints one markdown table with a PASS or FAIL per vector against the targets below.

Loopback only; every vector has its own time limit and ends its attackers; the temp
folders are removed. Run it through bench/attacks.sh, which builds the server.
"""
import argparse
import os
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

MiB = 1 << 20
PEAK_MANY = 16 * 64 * MiB + 16 * MiB   # the worst vector, 16 attackers
PEAK_ONE = 64 * MiB                    # any vector with one attacker
AFTER_SLACK = 10 * MiB                 # RSS back near the start ...
LOG_TEXT_MAX = 32 * MiB                # ... beyond what each history file and each log keeps
LOG_CELL_MAX = 4 * 1024                # a log cell or system log line
PROBE_MAX = 2.0                        # seconds for the probe's answer
RSS_CEILING = 3 * 1024 * MiB           # the server is killed past this
READ_TIMEOUT = 100.0                   # the server's read time-out (its constant) ...
SEND_TIMEOUT = 100.0                   # ... and the one its sends are expected to get
HOLD_SPARE = 30.0                      # a slot-holding vector's limit: its time-out and this
QUICK_HOLD = 10.0                      # ... and in a quick run, where attackers leave
PROBE_PATH = "/static.htm"
# Disk, for the vectors that aim at it: what the history may write in 10 idle seconds
# (one rewrite of both files at their cap). Uploads are stored for any target as pages
# expect; what bounds them is the server's floor of free room and inodes on the file
# system of Input, which a test shows at a small size: here they are shown, not judged,
# unless they ate into that floor.
IDLE_WRITE_MAX = 2 * LOG_TEXT_MAX
UPLOAD_FLOOR_BYTES = 512 * MiB
# The stdout and history vectors (and the heads of 60 KB) aim at what the server does with each request, not at
# its listener: they keep 16 attackers under the rate at which it takes connections (one
# a millisecond, a listen queue of 5). A flood above that rate keeps any newcomer waiting
# for the kernel's connection retries, which the README gives as a limit.
PACED = 40
BIG_FILE = 32 * MiB                    # HTML/big.bin: more than loopback buffers hold


def log(text):
    print("attacks: " + text, file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def proc_field(pid, name):
    """A field of /proc/PID/status in bytes (VmRSS, VmHWM); None once the process is gone."""
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        return None
    return None


def proc_cpu(pid):
    """utime + stime in seconds."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return None


def proc_write_bytes(pid):
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("write_bytes:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def file_sizes(root):
    sizes = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            try:
                sizes[path] = os.lstat(path).st_size
            except OSError:
                pass
    return sizes


class Server:
    """velk-server in its own app folder, headless, on a free port."""

    def __init__(self, binary, site, run_dir, stdout_pipe=False):
        self.app = tempfile.mkdtemp(prefix="app.", dir=run_dir)
        for entry in os.listdir(site):
            src = os.path.join(site, entry)
            if os.path.isdir(src):
                shutil.copytree(src, os.path.join(self.app, entry))
        os.makedirs(os.path.join(self.app, "Input"), exist_ok=True)
        shutil.copy2(binary, os.path.join(self.app, "velk-server"))
        with open(os.path.join(self.app, "HTML", "big.bin"), "wb") as f:
            f.truncate(BIG_FILE)
        with open(os.path.join(self.app, "HTML", "static.htm"), "rb") as f:
            self.probe_size = len(f.read())
        self.port = free_port()
        self.stdout_pipe = stdout_pipe
        self.stdout_path = os.path.join(run_dir, f"stdout.{self.port}")
        self.stderr_path = os.path.join(run_dir, f"stderr.{self.port}")
        self.proc = None
        self.pipe_read = None
        self.killed = False

    def start(self):
        env = dict(os.environ, VELK_HEADLESS="1", VELK_ADDRESS="127.0.0.1", VELK_PORT=str(self.port))
        env.pop("DISPLAY", None)
        env.pop("WAYLAND_DISPLAY", None)
        if self.stdout_pipe:
            # A pipe whose reading end stays open and is never read.
            self.pipe_read, write_end = os.pipe()
            out = write_end
        else:
            out = open(self.stdout_path, "wb")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([os.path.join(self.app, "velk-server")], cwd=self.app, env=env,
                                         stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        if self.stdout_pipe:
            os.close(out)
        else:
            out.close()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("velk-server ended at start: " + open(self.stderr_path).read())
            if probe_once(self.port, 1.0, self.probe_size)[0]:
                return
            time.sleep(0.05)
        raise RuntimeError("velk-server does not answer on port %d" % self.port)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait()

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(3)
            except subprocess.TimeoutExpired:
                self.kill()
        if self.pipe_read is not None:
            os.close(self.pipe_read)
            self.pipe_read = None

    def ended_ports(self):
        """Client ports of the connections the server reported ended on its stdout."""
        ports = set()
        if self.stdout_pipe:
            return ports
        try:
            with open(self.stdout_path, "rb") as f:
                for line in f:
                    cells = line.split(b"\t")
                    # time, socket, address, client port, ...
                    if len(cells) > 3 and cells[3].isdigit():
                        ports.add(int(cells[3]))
        except OSError:
            pass
        return ports


def status_of(first):
    """What an answer said: its status code and phrase, or "none" when nothing came."""
    if not first:
        return "none"
    line = bytes(first).split(b"\r\n", 1)[0]
    if not line.startswith(b"HTTP/1.1 "):
        return "no status line"
    return line[9:].decode("latin-1").strip()


def read_until_close(sock, stop, limit=None, first=None):
    """Reads and discards until the peer closes; the byte count. Stops on `stop`. The
    answer's first bytes go into `first` (a bytearray) when it is given."""
    total = 0
    buffer = bytearray(1 << 20)
    while not stop.is_set():
        ready, _, _ = select.select([sock], [], [], 0.2)
        if not ready:
            continue
        try:
            n = sock.recv_into(buffer)
        except OSError:
            break
        if n == 0:
            break
        if first is not None and len(first) < 200:
            first += buffer[:min(n, 200 - len(first))]
        total += n
        if limit is not None and total >= limit:
            break
    return total


def probe_once(port, timeout, expect_body, stop=None):
    """One GET of the probe page: (answered in full, seconds)."""
    start = time.monotonic()
    stop = stop or threading.Event()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(b"GET " + PROBE_PATH.encode() + b" HTTP/1.1\r\nHost: probe\r\n\r\n")
            data = b""
            while not stop.is_set() and time.monotonic() - start < timeout:
                ready, _, _ = select.select([s], [], [], 0.1)
                if not ready:
                    continue
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    except OSError:
        return False, time.monotonic() - start
    head_end = data.find(b"\r\n\r\n")
    ok = data.startswith(b"HTTP/1.1 200 OK\r\n") and head_end >= 0 and len(data) - head_end - 4 == expect_body
    return ok, time.monotonic() - start


class Probe(threading.Thread):
    """The probe client: a GET of a small page every 0.5 s; (sent, answered) per probe."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stop = threading.Event()
        self.records = []   # (sent, answered or None)
        self.inflight = None
        self.paused = threading.Event()  # an idle stretch: no request at all

    def run(self):
        while not self.stop.is_set():
            if self.paused.is_set():
                self.stop.wait(0.1)
                continue
            sent = time.monotonic()
            self.inflight = sent
            ok, _ = probe_once(self.server.port, 1e9, self.server.probe_size, self.stop)
            self.inflight = None
            self.records.append((sent, time.monotonic() if ok else None))
            self.stop.wait(0.5)

    def finish(self):
        self.stop.set()
        self.join(5)
        now = time.monotonic()
        if self.inflight is not None:
            self.records.append((self.inflight, None))
        # An unanswered probe counts for the whole time it waited.
        return [(s, a if a is not None else now, a is not None) for s, a in self.records]


class Sampler(threading.Thread):
    """Resident memory every 20 ms; kills the server past the ceiling."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.stop = threading.Event()
        self.peak = 0
        self.samples = []

    def run(self):
        last = 0
        while not self.stop.is_set():
            rss = proc_field(self.server.pid, "VmRSS")
            if rss is None:
                return
            self.peak = max(self.peak, rss)
            now = time.monotonic()
            if now - last >= 1:
                self.samples.append((now, rss))
                last = now
            if rss > RSS_CEILING:
                self.server.killed = True
                self.server.kill()
                return
            self.stop.wait(0.02)


class Attack:
    """What the attackers share: the server, the stop flag, their sockets, counters."""

    def __init__(self, server):
        self.server = server
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.sockets = set()
        self.requests = 0
        self.ended_at = {}      # attacker socket id -> when the server ended it
        self.local_ports = {}   # attacker socket id -> its local port
        self.answer_max = 0
        self.answers = {}       # what the answers said (status_of) -> how many

    def connect(self, source=None, rcvbuf=None, timeout=None):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if source:
            s.bind((source, 0))
        s.settimeout(timeout if timeout is not None else 10)
        s.connect(("127.0.0.1", self.server.port))
        s.settimeout(timeout)
        with self.lock:
            self.sockets.add(s)
            self.local_ports[id(s)] = s.getsockname()[1]
        return s

    def close(self, s, reset=False):
        with self.lock:
            self.sockets.discard(s)
        try:
            if reset:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            s.close()
        except OSError:
            pass

    def count(self, n=1):
        with self.lock:
            self.requests += n

    def send(self, s, data):
        """Sends bytes or an iterable of byte pieces; False once stopped or refused."""
        pieces = [data] if isinstance(data, (bytes, bytearray, memoryview)) else data
        try:
            for piece in pieces:
                view = memoryview(piece)
                while view:
                    if self.stop.is_set():
                        return False
                    _, writable, _ = select.select([], [s], [], 0.2)
                    if not writable:
                        continue
                    n = s.send(view)
                    view = view[n:]
        except OSError:
            return False
        return True

    def answered(self, first):
        with self.lock:
            status = status_of(first)
            self.answers[status] = self.answers.get(status, 0) + 1

    def exchange(self, data, source=None, read=True):
        """One request: connect, send, read the answer whole (discarded); records what
        it said."""
        try:
            s = self.connect(source)
        except OSError:
            return 0
        try:
            self.count()
            first = bytearray()
            got = read_until_close(s, self.stop, first=first) if self.send(s, data) and read else 0
            with self.lock:
                self.answer_max = max(self.answer_max, got)
            if read:
                self.answered(first)
            return got
        finally:
            self.close(s)

    def end_all(self):
        self.stop.set()
        with self.lock:
            for s in list(self.sockets):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass


# ---- requests -------------------------------------------------------------------

def get(target, headers=b""):
    return b"GET " + target + b" HTTP/1.1\r\nHost: attack\r\n" + headers + b"\r\n"


def post_head(target, kind, length):
    return (b"POST " + target + b" HTTP/1.1\r\nHost: attack\r\nContent-Type: " + kind +
            b"\r\nContent-Length: " + str(length).encode() + b"\r\n\r\n")


def post(target, kind, body):
    return post_head(target, kind, len(body)) + body


URLENC = b"application/x-www-form-urlencoded"
BOUNDARY = b"----VelkAttackBoundary"
MULTIPART = b"multipart/form-data; boundary=" + BOUNDARY

# The 404 page's "#PATH/#FILE" line: #PATH holds 6,400 "#FILE", each then becomes the
# 32 KB file name: 205 MB from a 64 KB request.
AMPLIFY_GET = get(b"/no-such-page/" + b"#FILE" * 6400 + b"/" + b"Y" * 32000 + b".htm")
# The same shape in a 2 MB url-encoded body, which the server puts behind the path.
AMPLIFY_POST = post(b"/no-such-page/", URLENC, b"a=" + b"#FILE" * 200000 + b"/" + b"Y" * 999990 + b".htm")


def hello_amplified():
    # hello.velk keeps #P1 in the visitor's variable "who" (#SET who=#P1) for 180 s.
    return get(b"/hello.velk?name=" + b"#FILE" * 6400 + b"/" + b"Y" * 32000 + b".htm")


def quadratic_ip():
    return post(b"/hello.velk", URLENC, b"name=" + b"#IP" * 1200000)


def chained_params():
    # #P1 is 8 MB followed by "#P2"; #P2 is "#P3", and so on to 15.6 MB of body.
    parts = [b"a=" + b"X" * 8000000 + b"#P2"]
    size = len(parts[0])
    n = 2
    while True:
        piece = b"&a=#P%d" % (n + 1)
        if size + len(piece) > 15600000:
            break
        parts.append(piece)
        size += len(piece)
        n += 1
    return post(b"/hello.velk", URLENC, b"".join(parts))


def multipart_file_body(size):
    """A multipart body with one file part of `size` bytes, in pieces of 1 MiB."""
    head = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + BOUNDARY + b"--\r\n"
    piece = (b"0123456789abcdef" * 65536)[:MiB]

    def pieces():
        yield post_head(b"/nosuch.htm", MULTIPART, len(head) + size + len(tail)) + head
        left = size
        while left > 0:
            yield piece[:min(left, MiB)]
            left -= MiB
        yield tail
    return pieces()


def empty_file_parts(count):
    part = (b"--" + BOUNDARY + b"\r\nContent-Disposition: form-data; name=\"f\"; filename=\"e.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n\r\n")
    return post(b"/nosuch.htm", MULTIPART, part * count + b"--" + BOUNDARY + b"--\r\n")


# ---- attackers ------------------------------------------------------------------

def split(total, attackers, index):
    return total // attackers + (1 if index < total % attackers else 0)


def paced(attack, index, attackers, total, per_second):
    """The turns of one attacker, at most per_second a second when it is given."""
    next_start = time.monotonic()
    for _ in range(split(total, attackers, index)):
        if attack.stop.is_set():
            return
        if per_second:
            next_start += 1.0 / per_second
            attack.stop.wait(max(0.0, next_start - time.monotonic()))
        yield


def repeat(data, total, per_second=None):
    def work(attack, index, attackers):
        for _ in paced(attack, index, attackers, total, per_second):
            attack.exchange(data)
    return work


def from_addresses(make, per_attacker):
    """Each attacker sends from its own 127.0.0.x addresses, one request each."""
    def work(attack, index, attackers):
        data = make()
        for k in range(per_attacker):
            if attack.stop.is_set():
                return
            attack.exchange(data, source="127.0.%d.%d" % (1 + k, 2 + index))
    return work


def streamed(make):
    def work(attack, index, attackers):
        attack.exchange(make())
    return work


def until_stopped(data, total, per_second=None):
    """Short requests, each given 5 s, until the count or the vector's limit; at most
    per_second requests a second from each attacker when it is given."""
    def work(attack, index, attackers):
        for _ in paced(attack, index, attackers, total, per_second):
            try:
                s = attack.connect(timeout=5)
            except OSError:
                continue
            attack.count()
            first = bytearray()
            try:
                if attack.send(s, data):
                    deadline = time.monotonic() + 5
                    while not attack.stop.is_set() and time.monotonic() < deadline:
                        ready, _, _ = select.select([s], [], [], 0.2)
                        if not ready:
                            continue
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        if len(first) < 200:
                            first += chunk[:200 - len(first)]
                    attack.answered(first)
            except OSError:
                pass
            finally:
                attack.close(s)
    return work


def held(attack, s, hold, trickle=None, stall_after_trickle=False):
    """Keeps a connection until the server ends it or the hold is over; the time it ended."""
    deadline = time.monotonic() + hold
    poller = select.poll()
    poller.register(s, select.POLLRDHUP | select.POLLHUP | select.POLLERR | (select.POLLIN if trickle else 0))
    port = s.getsockname()[1]
    next_byte = time.monotonic()
    sent = 0
    while not attack.stop.is_set() and time.monotonic() < deadline:
        if poller.poll(100):
            return time.monotonic()
        if port in attack.ended_ports:
            return time.monotonic()
        if trickle and time.monotonic() >= next_byte:
            try:
                s.send(trickle[sent % len(trickle):sent % len(trickle) + 1])
            except OSError:
                return time.monotonic()
            sent += 1
            next_byte += 3.0
            if sent == len(trickle) and stall_after_trickle:
                trickle = None
    return None


def stop_reading(hold):
    def work(attack, index, attackers):
        try:
            s = attack.connect(rcvbuf=4096)
        except OSError:
            return
        attack.count()
        attack.send(s, get(b"/big.bin"))
        ended = held(attack, s, hold)
        with attack.lock:
            attack.ended_at[index] = ended
        attack.close(s, reset=True)
    return work


def slow_head(hold):
    def work(attack, index, attackers):
        try:
            s = attack.connect()
        except OSError:
            return
        attack.count()
        # A byte every 3 s, then silence: each wait for a byte may take the read
        # time-out, so the server ends the head 100 s after its last byte. (A trickle that
        # never stops is held for as long as it keeps within the head's size: a documented
        # limit, see the README.)
        ended = held(attack, s, hold, trickle=b"GET /st", stall_after_trickle=True)
        with attack.lock:
            attack.ended_at[index] = ended
        attack.close(s, reset=True)
    return work


# ---- the vectors ------------------------------------------------------------------

class Vector:
    def __init__(self, key, label, attackers, work, limit=60.0, hold=False, setup=None, idle=0.0,
                 stdout_pipe=False, check=None, disk=False, figure=None):
        self.key, self.label, self.attackers, self.work = key, label, attackers, work
        self.limit, self.hold, self.setup, self.idle = limit, hold, setup, idle
        self.stdout_pipe, self.check, self.disk = stdout_pipe, check, disk
        # figure(attack, result): notes of the vector's own, and whether they meet its target
        self.figure = figure


# ---- plug-ins, uploads and the server's own files ------------------------------------

def write_program(app, name, body):
    path = os.path.join(app, "plugins", name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


def write_page(app, name, text):
    with open(os.path.join(app, "HTML", name), "w") as f:
        f.write(text)


def fetch(port, data, timeout=120.0):
    """One request; the whole answer (b"" when none)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(data)
        chunks = []
        while True:
            piece = s.recv(1 << 16)
            if not piece:
                return b"".join(chunks)
            chunks.append(piece)
    except OSError:
        return b"".join(chunks) if "chunks" in locals() else b""
    finally:
        s.close()


def late_setup(app):
    # Visitor A's run leaves a child that writes A's output file a second after the run;
    # the runs of the visitors after it write nothing and take two seconds.
    write_program(app, "late", "case $2 in A) ( sleep 1; printf 'private of A\\n' > \"$1\" ) & ;; *) sleep 2 ;; esac\n")
    write_page(app, "late.velk", "#RUN late #P1\n")


def late_work(attack, index, attackers):
    port = attack.server.port
    attack.count()
    fetch(port, get(b"/late.velk?v=A"))
    answers = [None] * 16

    def visitor(i):
        answers[i] = fetch(port, get(b"/late.velk?v=B"))
    threads = [threading.Thread(target=visitor, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    attack.count(16)
    attack.leaks = sum(1 for a in answers if a and b"private of A" in a)


def late_figure(attack, result):
    leaks = getattr(attack, "leaks", None)
    result.notes.append("later visitors served A's line: %s of 16" % ("-" if leaks is None else leaks))
    return leaks == 0


def big_output_setup(app):
    write_program(app, "big", "yes 'a line of output from the plug-in' | head -c %d > \"$1\"\n" % (64 * MiB))
    write_page(app, "big-output.velk", "#RUN big\n")


PART_COUNT = 5000


def parts_setup(app):
    pass


def parts_work(attack, index, attackers):
    port = attack.server.port
    for _ in range(2):
        attack.count()
        fetch(port, b"".join(parts_request(PART_COUNT)))
    inputs = os.path.join(attack.server.app, "Input")
    attack.files_made = len(os.listdir(inputs))
    began = time.monotonic()
    attack.count()
    fetch(port, get(b"/plugins/files.velk"), timeout=70.0)
    attack.files_get = time.monotonic() - began
    # 16 visitors ask for the listing and hang up at once: how long their slots stay held.
    before = attack.server.ended_ports()
    ports = []
    for _ in range(16):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(get(b"/plugins/files.velk"))
        ports.append(s.getsockname()[1])
        s.close()
    attack.count(16)
    began = time.monotonic()
    while time.monotonic() - began < 60 and not attack.stop.is_set():
        if set(ports) <= attack.server.ended_ports() - before:
            break
        time.sleep(0.05)
    attack.slots_held = time.monotonic() - began


def parts_request(count):
    # The files.velk listing counts what lands in Input; 2 x 5,000 parts of 585 KB as filed.
    yield empty_file_parts(count)


def parts_figure(attack, result):
    made = getattr(attack, "files_made", None)
    get_s = getattr(attack, "files_get", None)
    held = getattr(attack, "slots_held", None)
    result.notes.append("files made by 2 x %d parts: %s" % (PART_COUNT, made))
    result.notes.append("GET files.velk: %s s" % ("-" if get_s is None else "%.1f" % get_s))
    result.notes.append("16 hung-up listings held their slots: %s s" % ("-" if held is None else "%.1f" % held))
    return made is not None and made <= 2 * 256 and get_s is not None and get_s < 5 and held is not None and held < 5


HISTORY_HEADS = 1000


def history_work(attack, index, attackers):
    port = attack.server.port
    pad = b"X-Pad: " + b"h" * 16500 + b"\r\n"
    for _ in range(HISTORY_HEADS):
        attack.exchange(get(b"/static.htm", pad))
    time.sleep(2.0)  # the tick after them writes what they added
    start = proc_write_bytes(attack.server.pid)
    for _ in range(20):
        if attack.stop.is_set():
            break
        attack.exchange(get(b"/static.htm"))
        time.sleep(1.0)
    end = proc_write_bytes(attack.server.pid)
    attack.history_written = None if start is None or end is None else end - start


def history_figure(attack, result):
    written = getattr(attack, "history_written", None)
    result.notes.append("written in 20 s of one GET a second: %s MiB" % mib(written))
    return written is not None and written <= 64 * MiB


def overflow_setup(app):
    write_page(app, "set-who.velk", "#SET who=#P1\n")
    write_page(app, "eight.velk", "#VAR:who#\n" * 8)


def overflow_work(attack, index, attackers):
    port = attack.server.port
    if index == 0:
        attack.count()
        fetch(port, post(b"/set-who.velk", URLENC, b"v=" + b"w" * (MiB - 256)))
        attack.who_set.set()
    attack.who_set.wait(30)
    try:
        s = attack.connect(rcvbuf=4096)
    except OSError:
        return
    attack.count()
    attack.send(s, get(b"/eight.velk"))
    attack.stop.wait(10.0)
    if index == 0:
        attack.unlinked_held = deleted_bytes(attack.server.pid)
    attack.stop.wait(2.0)
    attack.close(s)


def deleted_bytes(pid):
    total = 0
    folder = "/proc/%d/fd" % pid
    try:
        for fd in os.listdir(folder):
            try:
                if os.readlink(os.path.join(folder, fd)).endswith("(deleted)"):
                    total += os.stat(os.path.join(folder, fd)).st_size
            except OSError:
                pass
    except OSError:
        return None
    return total


def overflow_figure(attack, result):
    held = getattr(attack, "unlinked_held", None)
    result.notes.append("unlinked answer files held: %s MiB" % mib(held))
    return True


def request_log_folder(app):
    # The history file is a folder from the first tick on.
    os.makedirs(os.path.join(app, "RequestLog.txt"), exist_ok=True)


def vectors(quick):
    read_hold = QUICK_HOLD if quick else READ_TIMEOUT + HOLD_SPARE
    send_hold = QUICK_HOLD if quick else SEND_TIMEOUT + HOLD_SPARE
    pad = b"X-Pad: " + b"p" * 60000 + b"\r\n"
    return [
        Vector("amp-get-1", "1.  404 #PATH/#FILE, 64 KB GET", 1, repeat(AMPLIFY_GET, 1)),
        Vector("amp-get-16", "1.  404 #PATH/#FILE, 64 KB GET", 16, repeat(AMPLIFY_GET, 32)),
        Vector("amp-post-1", "1.  404 #PATH/#FILE, 2 MB url-encoded POST", 1, repeat(AMPLIFY_POST, 1)),
        Vector("amp-hello-16", "1.  hello.velk #SET who=#P1, 32 addresses", 16, from_addresses(hello_amplified, 2)),
        Vector("quad-ip-1", "2.  #P1 = \"#IP\" x 1.2 M", 1, streamed(quadratic_ip)),
        Vector("chain-1", "2.  #P2 -> #P3 ... behind 8 MB, 15.6 MB body", 1, streamed(chained_params)),
        Vector("targets-16", "3.  3,000 GETs, 60 KB targets", 16,
               repeat(get(b"/static.htm?q=" + b"t" * 60000), 3000)),
        Vector("posts-16", "3.  20 url-encoded POSTs of 15 MiB", 16,
               repeat(post(b"/static.htm", URLENC, b"a=" + b"b" * (15 * MiB - 2)), 20)),
        Vector("plain-1", "3.  text/plain body, 50 MiB of short lines", 1,
               streamed(lambda: post(b"/static.htm", b"text/plain", b"a=bcdefgh\r\n" * (50 * MiB // 11)))),
        Vector("heads-16", "4.  1,000 heads of 60 KB, then 10 s idle", 16,
               repeat(get(b"/static.htm", pad), 1000, PACED), idle=10.0, disk=True),
        Vector("upload-1", "5.  1 GiB multipart upload to /nosuch.htm", 1,
               streamed(lambda: multipart_file_body(1024 * MiB)), disk=True),
        Vector("parts-1", "5.  415 KB, 5,000 empty file parts", 1, streamed(lambda: empty_file_parts(5000)), disk=True),
        Vector("noread-16", "6.  big file, never read (SO_RCVBUF 4 KB)", 16, stop_reading(send_hold),
               limit=send_hold + 5, hold=True),
        Vector("stdout-16", "7.  stdout a pipe nobody reads", 16,
               until_stopped(get(b"/static.htm?q=" + b"o" * 1000), 4000, PACED), limit=30.0, stdout_pipe=True),
        Vector("history-16", "8.  RequestLog.txt is a folder", 16,
               until_stopped(get(b"/static.htm", b"X-Pad: " + b"h" * 8000 + b"\r\n"), 8000, PACED), limit=20.0,
               setup=request_log_folder, check="responses"),
        Vector("slow-16", "9.  slow heads, a byte every 3 s, then silence", 16, slow_head(read_hold), limit=read_hold + 5,
               hold=True),
        Vector("late-write-1", "10. a late plug-in write, 16 visitors after", 1, late_work, limit=30.0, setup=late_setup,
               figure=late_figure),
        Vector("plugin-64m-1", "11. a plug-in's 64 MiB output", 1, repeat(get(b"/big-output.velk"), 1), limit=60.0,
               setup=big_output_setup),
        Vector("parts-files-1", "12. 2 x 5,000 empty file parts, files.velk, 16 hang-ups", 1, parts_work, limit=200.0,
               setup=parts_setup, figure=parts_figure, disk=True),
        Vector("history-rate-1", "13. 1,000 heads of 16.5 KB, then a GET a second", 1, history_work, limit=90.0,
               figure=history_figure),
        Vector("overflow-15", "14. 15 slow readers of eight #VAR:who# of 1 MiB", 15, overflow_work, limit=40.0,
               setup=overflow_setup, figure=overflow_figure),
    ]


class Result:
    pass


def run_vector(vector, binary, site, run_dir, quick):
    server = Server(binary, site, run_dir, stdout_pipe=vector.stdout_pipe)
    result = Result()
    result.vector = vector
    result.notes = []
    result.free_after = None
    try:
        if vector.setup:
            vector.setup(server.app)
        server.start()
        time.sleep(1.0)
        rss_start = proc_field(server.pid, "VmRSS")
        cpu_start = proc_cpu(server.pid)
        io_start = proc_write_bytes(server.pid)
        files_start = file_sizes(server.app)
        responses_path = os.path.join(server.app, "ResponsenLog.txt")
        responses_mtime = os.path.getmtime(responses_path) if os.path.exists(responses_path) else 0
        sampler = Sampler(server)
        sampler.start()
        probe = Probe(server)
        probe.start()
        attack = Attack(server)
        attack.ended_ports = set()
        attack.who_set = threading.Event()
        threads = [threading.Thread(target=vector.work, args=(attack, i, vector.attackers), daemon=True)
                   for i in range(vector.attackers)]
        began = time.monotonic()
        for t in threads:
            t.start()
        deadline = began + vector.limit
        while any(t.is_alive() for t in threads) and time.monotonic() < deadline and not server.killed:
            if vector.hold:
                attack.ended_ports = server.ended_ports()
            time.sleep(0.2)
        result.timed_out = any(t.is_alive() for t in threads) and not server.killed
        attack.end_all()
        for t in threads:
            t.join(10)
        attack_end = time.monotonic()
        result.attack_seconds = attack_end - began
        cpu_attack = proc_cpu(server.pid)
        io_attack = proc_write_bytes(server.pid)
        if vector.idle and server.alive():
            # Idle means no requests, the probe's neither; one tick first writes what the
            # attack left.
            probe.paused.set()
            time.sleep(2.0)
            io_attack = proc_write_bytes(server.pid)
            time.sleep(vector.idle)
            probe.paused.clear()
        io_idle = proc_write_bytes(server.pid)
        # Attackers gone: two ticks for the server to let go of what it held.
        time.sleep(3.0)
        result.rss_after = proc_field(server.pid, "VmRSS")
        hwm = proc_field(server.pid, "VmHWM")
        sampler.stop.set()
        sampler.join(2)
        probes = probe.finish()
        result.peak = max(sampler.peak, hwm or 0)
        result.rss_start = rss_start
        result.killed = server.killed
        result.attackers = vector.attackers
        result.requests = attack.requests
        result.cpu_ms = None
        if cpu_attack is not None and attack.requests:
            result.cpu_ms = (cpu_attack - cpu_start) * 1000 / attack.requests
        result.io = (io_idle if io_idle is not None else io_attack or 0) - (io_start or 0)
        result.idle_io = (io_idle - io_attack) if vector.idle and io_idle is not None and io_attack is not None else None
        files_end = file_sizes(server.app)
        # The history files (and their replacements under way) count against the RSS
        # allowance below, not as new files.
        new_files = {p: s for p, s in files_end.items() if p not in files_start and
                     not os.path.basename(p).startswith(("RequestLog.txt", "ResponsenLog.txt"))}
        result.new_files = len(new_files)
        result.new_bytes = sum(new_files.values())
        disk = os.statvfs(server.app)
        result.free_after = disk.f_bavail * disk.f_frsize
        logs = 0
        for name in ("RequestLog.txt", "ResponsenLog.txt"):
            size = files_end.get(os.path.join(server.app, name), 0)
            if size > LOG_TEXT_MAX:
                result.notes.append("%s %.0f MiB" % (name, size / MiB))
            logs += min(size, LOG_TEXT_MAX)
        # The connection log and the system log keep each request's row and line, the
        # target cut to 4 KiB in both, up to 32 MiB of text each.
        result.log_allowance = logs + min(2 * LOG_TEXT_MAX, attack.requests * 2 * LOG_CELL_MAX)
        if vector.check == "responses":
            written = os.path.exists(responses_path) and os.path.getmtime(responses_path) > responses_mtime
            result.notes.append("ResponsenLog.txt %s" % ("written" if written else "NOT written"))
            if len(sampler.samples) >= 2:
                (t0, r0), (t1, r1) = sampler.samples[0], sampler.samples[-1]
                result.notes.append("RSS %+.1f MiB over %.0f s" % ((r1 - r0) / MiB, t1 - t0))
        # The probe: the longest wait; for slot-holding vectors, counted from the moment
        # the last attacker was ended (by the server's time-out, or in a quick run by
        # the attackers leaving).
        result.probe_max = max((a - s for s, a, _ in probes), default=0.0)
        result.probe_unanswered = sum(1 for _, _, ok in probes if not ok)
        result.release = None
        if vector.hold:
            ended = [attack.ended_at.get(i) for i in range(vector.attackers)]
            if quick:
                result.release = attack_end if all(e is None for e in ended) else \
                    max(e if e is not None else attack_end for e in ended)
                result.notes.append("quick: attackers left after %.0f s" % QUICK_HOLD)
            elif all(e is not None for e in ended):
                result.release = max(ended)
                result.notes.append("server ended them after %.0f s" % (result.release - began))
            else:
                result.notes.append("%d of %d still held after %.0f s" %
                                    (sum(e is None for e in ended), vector.attackers, vector.limit))
            if result.release is not None:
                result.probe_after_release = max(
                    (a - max(s, result.release) for s, a, _ in probes), default=0.0)
        result.figure_ok = vector.figure(attack, result) if vector.figure else True
        # What each vector was answered, most frequent first.
        result.answers = sorted(attack.answers.items(), key=lambda item: -item[1])
        if attack.answer_max >= MiB:
            result.notes.append("largest answer %.0f MiB" % (attack.answer_max / MiB))
        if result.timed_out and not vector.hold:
            result.notes.append("attack cut at its %.0f s limit" % vector.limit)
        if result.killed:
            result.notes.append("killed >3 GiB")
        if not server.alive() and not server.killed:
            result.notes.append("server died: " + open(server.stderr_path, errors="replace").read()[-200:])
    finally:
        server.stop()
        shutil.rmtree(server.app, ignore_errors=True)
        for path in (server.stdout_path, server.stderr_path):
            if os.path.exists(path):
                os.remove(path)
    return result


def verdicts(r):
    peak_limit = PEAK_ONE if r.attackers == 1 else PEAK_MANY
    peak_ok = not r.killed and r.peak < peak_limit
    after_ok = r.rss_after is not None and not r.killed and \
        r.rss_after - r.rss_start <= AFTER_SLACK + r.log_allowance
    if r.vector.hold:
        probe_ok = r.release is not None and r.probe_after_release <= PROBE_MAX and r.probe_unanswered == 0
    else:
        probe_ok = r.probe_max <= PROBE_MAX and r.probe_unanswered == 0
    disk_ok = True
    if r.vector.disk:
        disk_ok = (r.idle_io is None or r.idle_io <= IDLE_WRITE_MAX) and \
            (r.free_after is None or r.free_after >= UPLOAD_FLOOR_BYTES)
    return peak_ok, after_ok, probe_ok, disk_ok, getattr(r, "figure_ok", True)


def mib(value):
    return "-" if value is None else "%.1f" % (value / MiB)


def table(results):
    lines = ["| vector | attackers | answered | peak RSS MiB | RSS start -> after MiB | CPU ms/req | probe max s | disk MiB (io + new files) | verdict | notes |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    passed = 0
    for r in results:
        peak_ok, after_ok, probe_ok, disk_ok, figure_ok = verdicts(r)
        failed = [name for name, ok in (("peak", peak_ok), ("after", after_ok), ("probe", probe_ok), ("disk", disk_ok),
                                        ("figure", figure_ok)) if not ok]
        passed += not failed
        peak = ("killed >3 GiB" if r.killed else mib(r.peak))
        after = "%s -> %s" % (mib(r.rss_start), "-" if r.killed else mib(r.rss_after))
        probe = "%.1f" % r.probe_max
        if r.vector.hold:
            probe += " (%s)" % ("%.1f after release" % r.probe_after_release if r.release is not None else "not released")
        if r.probe_unanswered:
            probe += ", %d unanswered" % r.probe_unanswered
        disk = "%s + %s" % (mib(r.io), mib(r.new_bytes))
        if r.new_files:
            disk += " (%d files)" % r.new_files
        if r.idle_io is not None:
            disk += "; idle 10 s: %s" % mib(r.idle_io)
        cpu = "-" if r.cpu_ms is None else "%.0f" % r.cpu_ms
        verdict = "PASS" if not failed else "FAIL (" + ", ".join(failed) + ")"
        answered = ", ".join("%s x%d" % item for item in getattr(r, "answers", [])) or "-"
        lines.append("| %s | %d | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r.vector.label, r.attackers, answered, peak, after, cpu, probe, disk, verdict, "; ".join(r.notes)))
    return "\n".join(lines), passed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True, help="the velk-server to attack")
    parser.add_argument("--site", required=True, help="the sample site folder")
    parser.add_argument("--quick", action="store_true",
                        help="slot-holding vectors hold %d s and leave, not the server's %d s time-out"
                        % (QUICK_HOLD, READ_TIMEOUT))
    parser.add_argument("--only", default="", help="comma-separated vector keys")
    parser.add_argument("--list", action="store_true", help="list the vector keys")
    args = parser.parse_args()
    all_vectors = vectors(args.quick)
    if args.list:
        for v in all_vectors:
            print("%-14s %s (%d)" % (v.key, v.label, v.attackers))
        return 0
    chosen = [v for v in all_vectors if not args.only or v.key in args.only.split(",")]
    run_dir = tempfile.mkdtemp(prefix="velk-attacks.")
    started = time.monotonic()
    results = []
    try:
        for v in chosen:
            log("%s: %s, %d attacker(s)" % (v.key, v.label, v.attackers))
            r = run_vector(v, args.binary, args.site, run_dir, args.quick)
            log("%s: done in %.0f s" % (v.key, r.attack_seconds))
            results.append(r)
    finally:
        shutil.rmtree(run_dir, ignore_errors=True)
    text, passed = table(results)
    print(text)
    print()
    print("%d of %d vectors met every target; %.0f s in all%s." % (
        passed, len(results), time.monotonic() - started, " (quick)" if args.quick else ""))
    return 0 if passed == len(results) else 1


if __name__ == "__main__":
    sys.exit(main())
