#!/usr/bin/python3
"""Update servers for the tests, on 127.0.0.1 with free ports.

  testservers.py start DIR   starts them in the background and returns once they listen
  testservers.py stop DIR    stops what `start DIR` started (by the ids it recorded)

Started:
  - nginx with basic auth, serving DIR/www (the real update server);
  - an FTP server (pyftpdlib) with the same user, password and folder;
  - a scripted HTTP server for faults, see FaultHandler.

DIR/servers.env then holds one key=value per line: the ports, the credentials, and the
Windows forms (Z:\\...) of the web root and of the fault server's request log.
"""
import base64
import json
import os
import random
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import urllib.parse

USER = "orvell"
PASSWORD = "lens-secret"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def write_content(www):
    """The files that every test may fetch: a version file in latest/ and in 2.0/,
    a small text and a multi-MiB binary."""
    rng = random.Random(20261215)
    big = bytes(rng.getrandbits(8) for _ in range(3 * 1024 * 1024 + 123))
    for folder, version in (("latest", "1.2.3.4"), ("2.0", "2.0.0.0")):
        d = os.path.join(www, "transfer", folder)
        os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "version.json"), "w") as f:
            json.dump({"Version": version, "Files": ["small.txt", "big.bin"]}, f)
        with open(os.path.join(d, "small.txt"), "wb") as f:
            f.write(("small file of " + folder + "\n").encode())
        with open(os.path.join(d, "big.bin"), "wb") as f:
            f.write(big)
        open(os.path.join(d, "empty.bin"), "wb").close()


NGINX_CONF = """
worker_processes 1;
daemon off;
{user}
pid {dir}/nginx.pid;
error_log {dir}/nginx-error.log;
events {{ worker_connections 256; }}
http {{
    access_log {dir}/nginx-access.log;
    client_body_temp_path {dir}/nginx-tmp/body;
    proxy_temp_path {dir}/nginx-tmp/proxy;
    fastcgi_temp_path {dir}/nginx-tmp/fastcgi;
    uwsgi_temp_path {dir}/nginx-tmp/uwsgi;
    scgi_temp_path {dir}/nginx-tmp/scgi;
    default_type application/octet-stream;
    sendfile on;
    server {{
        listen 127.0.0.1:{port};
        root {dir}/www;
        auth_basic "updates";
        auth_basic_user_file {dir}/htpasswd;
    }}
}}
"""


class FaultHandler(socketserver.BaseRequestHandler):
    """Scripted answers by path prefix:
      /drop/...      announces 100000 bytes, sends 30000, closes the connection
      /silent/...    reads the request and never answers
      /status/N/...  answers with HTTP status N and a small error page
      /long/...      HEAD announces 100 bytes, GET sends 300
      /halves/...    200 bytes in two halves, 300 ms apart
      /nolength/...  HEAD announces no length; GET sends 50000 bytes until the connection closes
      /headfails/... HEAD answers 500; GET sends 50000 bytes
      /echo/...      answers "ok"
      /files/PATH    the file PATH below the web root (404 when there is none); while a file
                     PATH.hold exists, the answer waits until it is removed (50 s at most)
    Every request head is appended to the log as one JSON line with the raw request target,
    the path it names (percent-decoded) and the decoded basic-auth credentials, all in hex."""

    def handle(self):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.request.recv(65536)
            if not chunk:
                return
            data += chunk
        head = data.split(b"\r\n\r\n", 1)[0]
        lines = head.split(b"\r\n")
        method, target = lines[0].split(b" ")[0:2]
        credentials = b""
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"authorization" and value.strip().startswith(b"Basic "):
                credentials = base64.b64decode(value.strip()[6:])
        with self.server.log_lock:
            with open(self.server.log_path, "a") as log:
                log.write(json.dumps({"method": method.decode("latin-1"), "target": target.hex(),
                                      "path": urllib.parse.unquote_to_bytes(target).hex(),
                                      "credentials": credentials.hex()}) + "\n")
        path = target.decode("latin-1")
        head_only = method == b"HEAD"
        if path.startswith("/drop/"):
            self.answer(200, 100000, b"d" * 30000, head_only)
        elif path.startswith("/silent/"):
            self.request.settimeout(120)
            try:
                self.request.recv(1)
            except OSError:
                pass
        elif path.startswith("/status/"):
            code = int(path.split("/")[2])
            body = b"<html>error page</html>"
            self.answer(code, len(body), body, head_only)
        elif path.startswith("/long/"):
            if head_only:
                self.answer(200, 100, b"", True)
            else:
                self.answer(200, 300, b"L" * 300, False)
        elif path.startswith("/halves/"):
            self.answer(200, 200, b"h" * 100, head_only)
            if not head_only:
                time.sleep(0.3)
                self.request.sendall(b"H" * 100)
        elif path.startswith("/nolength/"):
            head = b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"
            self.request.sendall(head if head_only else head + b"n" * 50000)
        elif path.startswith("/headfails/"):
            if head_only:
                self.answer(500, 0, b"", True)
            else:
                self.answer(200, 50000, b"f" * 50000, False)
        elif path.startswith("/files/"):
            self.serve_file(urllib.parse.unquote(path[len("/files/"):]), head_only)
        else:
            self.answer(200, 2, b"ok", head_only)

    def serve_file(self, relative, head_only):
        www = self.server.www
        target = os.path.normpath(os.path.join(www, relative))
        deadline = time.time() + 50
        while os.path.exists(target + ".hold") and time.time() < deadline:
            time.sleep(0.02)
        if target.startswith(www + os.sep) and os.path.isfile(target):
            with open(target, "rb") as f:
                body = f.read()
            self.answer(200, len(body), body, head_only)
        else:
            body = b"<html>not found</html>"
            self.answer(404, len(body), body, head_only)

    def answer(self, code, length, body, head_only):
        reason = {200: "OK", 404: "Not Found", 500: "Internal Server Error"}.get(code, "Status")
        head = "HTTP/1.1 %d %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % (code, reason, length)
        self.request.sendall(head.encode() + (b"" if head_only else body))


class FaultServer(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(directory, ready_file):
    """Body of the background process: runs nginx as a child, the FTP and fault servers in threads."""
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import ThreadedFTPServer
    import logging
    logging.basicConfig(filename=os.path.join(directory, "ftp.log"), level=logging.WARNING)

    www = os.path.join(directory, "www")
    http_port = free_port()
    os.makedirs(os.path.join(directory, "nginx-tmp"), exist_ok=True)
    hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], check=True,
                            capture_output=True, text=True).stdout.strip()
    with open(os.path.join(directory, "htpasswd"), "w") as f:
        f.write("%s:%s\n" % (USER, hashed))
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write(NGINX_CONF.format(dir=directory, port=http_port,
                                  user="user root;" if os.geteuid() == 0 else ""))
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", directory, "-c", conf],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    authorizer = DummyAuthorizer()
    authorizer.add_user(USER, PASSWORD, www, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0  # a wrong password fails at once
    ftp = ThreadedFTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=ftp.serve_forever, daemon=True).start()

    fault = FaultServer(("127.0.0.1", 0), FaultHandler)
    fault.log_path = os.path.join(directory, "fault-requests.log")
    fault.log_lock = threading.Lock()
    fault.www = os.path.abspath(www)
    open(fault.log_path, "w").close()
    threading.Thread(target=fault.serve_forever, daemon=True).start()

    def stop(*_):
        nginx.terminate()
        try:
            nginx.wait(10)
        except subprocess.TimeoutExpired:
            nginx.kill()
        os._exit(0)
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    # nginx is ready once its port accepts connections
    deadline = time.time() + 20
    while time.time() < deadline:
        if nginx.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", http_port), 0.5).close()
            break
        except OSError:
            time.sleep(0.05)
    if nginx.poll() is not None:
        sys.exit("nginx did not start, see %s/nginx-error.log" % directory)

    values = {
        "http_port": http_port,
        "ftp_port": ftp.address[1],
        "fault_port": fault.server_address[1],
        "user": USER,
        "password": PASSWORD,
        "www": windows_path(www),
        "fault_log": windows_path(fault.log_path),
        "http_log": windows_path(os.path.join(directory, "nginx-access.log")),
    }
    with open(ready_file + ".tmp", "w") as f:
        f.writelines("%s=%s\n" % item for item in values.items())
    os.rename(ready_file + ".tmp", ready_file)
    while True:
        if nginx.poll() is not None:
            sys.exit("nginx ended")
        time.sleep(1)


def start(directory):
    directory = os.path.abspath(directory)
    stop(directory)
    os.makedirs(directory, exist_ok=True)
    write_content(os.path.join(directory, "www"))
    ready = os.path.join(directory, "servers.env")
    if os.path.exists(ready):
        os.remove(ready)
    log = open(os.path.join(directory, "servers.log"), "w")
    proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "serve", directory],
                            stdin=subprocess.DEVNULL, stdout=log, stderr=log, start_new_session=True)
    with open(os.path.join(directory, "servers.pid"), "w") as f:
        f.write(str(proc.pid))
    deadline = time.time() + 30
    while not os.path.exists(ready):
        if proc.poll() is not None or time.time() > deadline:
            sys.exit("test servers did not start:\n" + open(log.name).read())
        time.sleep(0.05)
    print(open(ready).read(), end="")


def stop(directory):
    pid_file = os.path.join(os.path.abspath(directory), "servers.pid")
    if not os.path.exists(pid_file):
        return
    pid = int(open(pid_file).read())
    os.remove(pid_file)
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(200):
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "stop", "serve"):
        sys.exit(__doc__)
    command, folder = sys.argv[1], sys.argv[2]
    if command == "start":
        start(folder)
    elif command == "stop":
        stop(folder)
    else:
        serve(folder, os.path.join(folder, "servers.env"))
