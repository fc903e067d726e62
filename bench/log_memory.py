#!/usr/bin/env python3
# Resident memory after many long requests, and the bytes the server writes while idle
# with a full history. Loopback only, bounded in time (about 20 s a run).
#
#   bench/log_memory.py BINARY [gets|posts]
#     gets:  3,000 GETs with 60 KB targets (the history fills with 1,000 long heads)
#     posts: 20 urlencoded POSTs of 15 MiB
import os, shutil, socket, subprocess, sys, tempfile, time

binary = sys.argv[1]
mode = sys.argv[2] if len(sys.argv) > 2 else "gets"

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def request(port, data):
    c = socket.create_connection(("127.0.0.1", port))
    c.sendall(data)
    while c.recv(65536):
        pass
    c.close()

def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])

def wchar(pid):
    for line in open(f"/proc/{pid}/io"):
        if line.startswith("wchar:"):
            return int(line.split()[1])

app = tempfile.mkdtemp(prefix="velk-measure-")
for d in ("HTML", "system", "plugins", "output", "Input"):
    os.makedirs(os.path.join(app, d))
open(os.path.join(app, "HTML", "index.html"), "w").write("hi\n")
shutil.copy(binary, os.path.join(app, "velk-server"))
port = free_port()
env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
env.update(VELK_PORT=str(port), VELK_ADDRESS="127.0.0.1", VELK_HEADLESS="1")
out = open(os.path.join(app, "stdout.txt"), "wb")
err = open(os.path.join(app, "stderr.txt"), "wb")
proc = subprocess.Popen([os.path.join(app, "velk-server")], cwd=app, env=env, stdout=out, stderr=err)
for _ in range(200):
    try:
        socket.create_connection(("127.0.0.1", port)).close(); break
    except OSError:
        time.sleep(0.05)
time.sleep(0.5)
start_rss = rss_kb(proc.pid)
if mode == "gets":
    target = "/" + "a" * 60000
    for i in range(3000):
        request(port, f"GET {target}?{i} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
else:
    body = b"v=" + b"w" * (15 * 1024 * 1024 - 2)
    for i in range(20):
        request(port, b"POST /index.html HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                + f"Content-Length: {len(body)}\r\n\r\n".encode() + body)
time.sleep(3)  # a few ticks write the files
after_rss = rss_kb(proc.pid)
w0 = wchar(proc.pid)
time.sleep(10)
w1 = wchar(proc.pid)
idle_rss = rss_kb(proc.pid)
proc.terminate(); proc.wait()
out.close()
req = os.path.getsize(os.path.join(app, "RequestLog.txt"))
print(f"{mode}: RSS start {start_rss/1024:.1f} MB, after load {after_rss/1024:.1f} MB, after 10 idle s {idle_rss/1024:.1f} MB; "
      f"written in 10 idle s {(w1-w0)/2**20:.1f} MiB; RequestLog.txt {req/2**20:.1f} MiB; stdout {os.path.getsize(os.path.join(app,'stdout.txt'))/2**20:.1f} MiB")
shutil.rmtree(app)
