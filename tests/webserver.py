"""A real nginx serving a folder on a free port of 127.0.0.1, run without root.

    with Nginx(folder) as server:
        server.url("file.laz")              # range requests served
        server.url("file.laz", "norange")   # Range ignored: 200 and the whole file
        server.url("file.laz", "slow")      # sent at `slow_rate` bytes a second
        server.bytes_served()               # body bytes sent, from the access log

Found on PATH or in /usr/sbin (Debian's nginx-light); `find_nginx()` is None
where it is absent.
"""

import os
import pathlib
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time

CONF = """
{user}
daemon off;
master_process on;
worker_processes 2;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log;
events {{ worker_connections 512; }}
http {{
    log_format bytes '$request_uri $status $body_bytes_sent';
    access_log {prefix}/access.log bytes;
    client_body_temp_path {prefix}/tmp;
    proxy_temp_path {prefix}/tmp;
    fastcgi_temp_path {prefix}/tmp;
    uwsgi_temp_path {prefix}/tmp;
    scgi_temp_path {prefix}/tmp;
    keepalive_requests 100000;
    server {{
        listen 127.0.0.1:{port};
        root {root};
        location /norange/ {{ alias {root}/; max_ranges 0; }}
        location /slow/ {{ alias {root}/; limit_rate {slow_rate}; }}
    }}
}}
"""


def find_nginx():
    return shutil.which("nginx") or (
        "/usr/sbin/nginx" if os.access("/usr/sbin/nginx", os.X_OK) else None
    )


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Nginx:
    def __init__(self, root, slow_rate=200_000):
        self.root = pathlib.Path(root)
        self.slow_rate = slow_rate
        self.process = None

    def __enter__(self):
        binary = find_nginx()
        assert binary is not None, "no nginx"
        self._prefix = tempfile.TemporaryDirectory(prefix="vantorix-nginx-")
        self.prefix = pathlib.Path(self._prefix.name)
        (self.prefix / "tmp").mkdir()
        for _ in range(5):
            self.port = _free_port()
            conf = self.prefix / "nginx.conf"
            conf.write_text(
                CONF.format(
                    # Run by root, nginx's workers would become nobody, who
                    # cannot read a private temporary folder.
                    user=f"user {pwd.getpwuid(os.geteuid()).pw_name};"
                    if os.geteuid() == 0
                    else "",
                    prefix=self.prefix,
                    port=self.port,
                    root=self.root,
                    slow_rate=self.slow_rate,
                )
            )
            self.process = subprocess.Popen(
                [
                    binary,
                    "-c",
                    str(conf),
                    "-p",
                    str(self.prefix),
                    "-e",
                    str(self.prefix / "error.log"),
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            if self._wait_until_listening():
                return self
            self.process.wait()
        raise RuntimeError(f"nginx did not start: {(self.prefix / 'error.log').read_text()}")

    def _wait_until_listening(self):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                return False
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return True
            except OSError:
                time.sleep(0.02)
        return False

    def url(self, name, location=""):
        return f"http://127.0.0.1:{self.port}/{location + '/' if location else ''}{name}"

    def log(self):
        """(request URI, status, body bytes sent) of every request logged so far."""
        path = self.prefix / "access.log"
        # nginx writes a request's line when it ends: give the last ones a moment.
        time.sleep(0.05)
        if not path.exists():
            return []
        lines = [line.split() for line in path.read_text().splitlines() if line]
        return [(uri, int(status), int(sent)) for uri, status, sent in lines]

    def bytes_served(self, name=None):
        return sum(sent for uri, _, sent in self.log() if name is None or uri.endswith(name))

    def stop(self):
        """Ends nginx at once (its fast shutdown): open connections are cut."""
        if self.process is not None and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def __exit__(self, *exc):
        self.stop()
        self._prefix.cleanup()
