"""The servers that the remote-input tests read from (a test module imports
the fixtures, named NAME_server and s3_filesystem, to use them by NAME), each a process of its
own on 127.0.0.1 and a free port, stopped by its process id: an S3-compatible
server (moto's), one that refuses every login, a plain HTTP server over a
folder, and one that fails part-way (run as this file: `python servers.py
FOLDER PORT FAILING MODE`, where every request whose path ends in FAILING
answers 500 (MODE 500, or later: all but the first) or 403 (403), or has its
connection dropped (drop), and every other is served)."""

import contextlib
import functools
import http.server
import os
import socket
import subprocess
import sys
import time

import pytest

HOST = "127.0.0.1"
# What the tests' S3 clients sign with: moto takes any key unless it checks logins.
KEY, SECRET = "tarvex-test-key", "tarvex-test-secret-never-shown"


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


@contextlib.contextmanager
def serving(argv, port, env=None):
    """`argv` started, until it listens on `port`; stopped by its process id after."""
    process = subprocess.Popen(
        argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True
    )
    try:
        deadline = time.monotonic() + 60
        while True:
            with contextlib.suppress(OSError), socket.create_connection((HOST, port), 0.2):
                break
            assert process.poll() is None, f"{argv} ended with {process.returncode} before it listened"
            assert time.monotonic() < deadline, f"{argv} did not listen on port {port} within 60 s"
            time.sleep(0.05)
        yield f"http://{HOST}:{port}"
    finally:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def s3_environment(endpoint, key=KEY, secret=SECRET):
    """What a client of the S3 server at `endpoint` is given, as botocore reads it;
    no lookup of an instance's credentials beyond this machine."""
    return {
        "AWS_ACCESS_KEY_ID": key,
        "AWS_SECRET_ACCESS_KEY": secret,
        "AWS_ENDPOINT_URL": endpoint,
        "AWS_DEFAULT_REGION": "us-east-1",
        "AWS_EC2_METADATA_DISABLED": "true",
        "AWS_CONFIG_FILE": os.devnull,
        "AWS_SHARED_CREDENTIALS_FILE": os.devnull,
    }


def moto(port, **env):
    return serving(
        [sys.executable, "-m", "moto.server", "-H", HOST, "-p", str(port)], port, {**os.environ, **env}
    )


@pytest.fixture(scope="session", name="s3_endpoint")
def s3_endpoint_server():
    """An S3 server for the session, its address."""
    with moto(free_port()) as endpoint:
        yield endpoint


@pytest.fixture(scope="session", name="s3_refusing_endpoint")
def s3_refusing_endpoint_server():
    """An S3 server that checks every login, and knows of no key: each is refused."""
    with moto(free_port(), INITIAL_NO_AUTH_ACTION_COUNT="0") as endpoint:
        yield endpoint


@pytest.fixture(name="s3")
def s3_filesystem(s3_endpoint, monkeypatch):
    """An s3fs filesystem on the session's server, this process's environment set for it."""
    import s3fs

    for name, value in s3_environment(s3_endpoint).items():
        monkeypatch.setenv(name, value)
    return s3fs.S3FileSystem(skip_instance_cache=True)


def http_folder(folder):
    """`folder` served over HTTP, as python -m http.server serves one."""
    port = free_port()
    argv = [sys.executable, "-m", "http.server", "--bind", HOST, "--directory", str(folder), str(port)]
    return serving(argv, port)


def failing_http_folder(folder, failing, mode):
    """`folder` served over HTTP, but requests for paths ending in `failing` fail as `mode` says."""
    port = free_port()
    return serving([sys.executable, __file__, str(folder), str(port), failing, mode], port)


class Failing(http.server.SimpleHTTPRequestHandler):
    failing, mode, served = "", "500", 0

    def do_GET(self):
        # "later": the first request served, as a whole-input read (a fingerprint) would be.
        if self.path.endswith(self.failing) and self.mode == "later" and not Failing.served:
            Failing.served += 1
        elif self.path.endswith(self.failing):
            if self.mode == "403":
                self.send_error(403, "no login here")
                return
            if self.mode == "drop":
                self.close_connection = True
                self.connection.shutdown(socket.SHUT_RDWR)
                return
            self.send_error(500, "failing on purpose")
            return
        super().do_GET()

    def log_message(self, *args):
        pass


if __name__ == "__main__":
    folder, port, Failing.failing, Failing.mode = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    handler = functools.partial(Failing, directory=folder)
    with http.server.ThreadingHTTPServer((HOST, port), handler) as server:
        server.serve_forever()
