"""A private PostgreSQL cluster for the JDBC tests: initdb in a temporary directory, started on
a free loopback port with password authentication, stopped and removed afterwards."""

import contextlib
import glob
import os
import secrets
import shutil
import socket
import subprocess
import tempfile
import time

JDBC_JAR = "/usr/share/java/postgresql.jar"


def _bin_dir():
    found = sorted(glob.glob("/usr/lib/postgresql/*/bin/initdb"))
    if found:
        return os.path.dirname(found[-1])
    initdb = shutil.which("initdb")
    return os.path.dirname(initdb) if initdb else None


def available():
    return _bin_dir() is not None and os.path.exists(JDBC_JAR)


def _free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class Server:
    def __init__(self, bin_dir, base, port, user, password):
        self.bin_dir, self.base, self.port = bin_dir, base, port
        self.user, self.password = user, password

    @property
    def url(self):
        return "jdbc:postgresql://127.0.0.1:{}".format(self.port)

    def psql(self, sql, database="postgres", stdin=None):
        env = dict(os.environ, PGPASSWORD=self.password)
        cmd = [
            os.path.join(self.bin_dir, "psql"),
            "-X",
            "-q",
            "-A",
            "-t",
            "-v",
            "ON_ERROR_STOP=1",
            "-h",
            "127.0.0.1",
            "-p",
            str(self.port),
            "-U",
            self.user,
            "-d",
            database,
            "-c",
            sql,
        ]
        return subprocess.run(
            cmd, input=stdin, env=env, check=True, capture_output=True, text=True, timeout=60
        ).stdout


@contextlib.contextmanager
def server():
    bin_dir = _bin_dir()
    base = tempfile.mkdtemp(prefix="vmp-jobs-pg-")
    as_root = os.geteuid() == 0
    prefix = ["runuser", "-u", "postgres", "--"] if as_root else []
    user, password = "vmp_jobs", secrets.token_hex(16)
    data = os.path.join(base, "data")
    pwfile = os.path.join(base, "pw")
    with open(pwfile, "w") as handle:
        handle.write(password)
    if as_root:
        shutil.chown(base, "postgres")
        shutil.chown(pwfile, "postgres")
        os.chmod(base, 0o700)
    port = _free_port()
    log = os.path.join(base, "server.log")
    pg_ctl = os.path.join(bin_dir, "pg_ctl")
    started = False
    try:
        subprocess.run(
            prefix
            + [
                os.path.join(bin_dir, "initdb"),
                "-D",
                data,
                "-U",
                user,
                "--auth=scram-sha-256",
                "--pwfile=" + pwfile,
                "-E",
                "UTF8",
            ],
            check=True,
            capture_output=True,
            timeout=120,
        )
        options = "-p {} -k {} -c listen_addresses=127.0.0.1".format(port, base)
        subprocess.run(
            prefix + [pg_ctl, "-D", data, "-o", options, "-l", log, "-w", "-t", "60", "start"],
            check=True,
            capture_output=True,
            timeout=90,
        )
        started = True
        srv = Server(bin_dir, base, port, user, password)
        for _ in range(50):
            try:
                srv.psql("SELECT 1")
                break
            except subprocess.CalledProcessError:
                time.sleep(0.2)
        yield srv
    finally:
        if started:
            subprocess.run(
                prefix + [pg_ctl, "-D", data, "-m", "fast", "-w", "stop"],
                capture_output=True,
                timeout=60,
            )
        shutil.rmtree(base, ignore_errors=True)
