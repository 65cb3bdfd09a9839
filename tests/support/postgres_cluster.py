#!/usr/bin/env python3
"""A throw-away PostgreSQL cluster for stack scripts, made the way the C++ tests make theirs
(tests/support/postgres_cluster.cpp): initdb into a folder of the caller's, trust authentication on a Unix socket in
that folder and no TCP listener, a free port naming the socket, `pg_ctl start -w`. The machine's own clusters are
never touched. Run as root, the server programs run as the "postgres" account (PostgreSQL refuses root).

    postgres_cluster.py start DIR [DBNAME]   prints the libpq key=value text that reaches DBNAME (made if missing)
    postgres_cluster.py stop DIR             stops the cluster at once; the folder is the caller's to remove
Exit code 77 when PostgreSQL is not installed."""

import os
import pwd
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "py"))
from stacktest import free_port  # noqa: E402

SUPERUSER = "zulvas"


def bin_dir():
    """$ZULVAS_PG_BIN, else the newest /usr/lib/postgresql/<major>/bin with the server programs; None without."""
    if os.environ.get("ZULVAS_PG_BIN"):
        candidates = [os.environ["ZULVAS_PG_BIN"]]
    else:
        root = "/usr/lib/postgresql"
        majors = sorted((d for d in os.listdir(root) if d.isdigit()), key=int, reverse=True) if os.path.isdir(root) else []
        candidates = [os.path.join(root, d, "bin") for d in majors]
    for c in candidates:
        if all(os.access(os.path.join(c, p), os.X_OK) for p in ("initdb", "pg_ctl", "postgres", "psql")):
            return c
    return None


def clean_env():
    env = {k: v for k, v in os.environ.items() if not k.startswith("PG")}
    env["LC_ALL"] = "C"
    return env


def as_server_account(args):
    """initdb and pg_ctl refuse root: as root they run as "postgres"."""
    if os.geteuid() == 0:
        account = pwd.getpwnam("postgres")
        return ["setpriv", f"--reuid={account.pw_uid}", f"--regid={account.pw_gid}", "--clear-groups"] + args
    return args


def run_server_program(args, cwd):
    subprocess.run(as_server_account(args), cwd=cwd, env=clean_env(), check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.STDOUT)


def quoted(value):
    return "'" + value.replace("\\", "\\\\").replace("'", "\\'") + "'"


def connection(folder, port, dbname):
    return f"host={quoted(folder)} port={port} dbname={quoted(dbname)} user={SUPERUSER}"


def start(folder, dbname):
    pg = bin_dir()
    folder = os.path.abspath(folder)
    os.makedirs(folder, mode=0o700, exist_ok=True)
    if os.geteuid() == 0:
        account = pwd.getpwnam("postgres")
        os.chown(folder, account.pw_uid, account.pw_gid)
    data = os.path.join(folder, "data")
    if not os.path.isdir(data):
        run_server_program([os.path.join(pg, "initdb"), "-D", data, "-U", SUPERUSER, "--auth=trust",
                            "--encoding=UTF8", "--locale=C", "--no-sync"], folder)
    port_file = os.path.join(folder, "port")
    status = subprocess.run(as_server_account([os.path.join(pg, "pg_ctl"), "-D", data, "status"]), cwd=folder,
                            env=clean_env(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if status.returncode == 0 and os.path.exists(port_file):
        with open(port_file) as f:
            port = int(f.read())
    else:
        port = free_port()
        with open(port_file, "w") as f:
            f.write(f"{port}\n")
        run_server_program([os.path.join(pg, "pg_ctl"), "-D", data, "-l", os.path.join(folder, "server.log"), "-w",
                            "-t", "60", "-o",
                            f"-c listen_addresses='' -c unix_socket_directories='{folder}' -p {port}", "start"],
                           folder)
    psql = [os.path.join(pg, "psql"), "-X", "-q", "-At", "-h", folder, "-p", str(port), "-U", SUPERUSER, "-d",
            "postgres", "-v", "ON_ERROR_STOP=1"]
    literal = "'" + dbname.replace("'", "''") + "'"
    exists = subprocess.run(psql + ["-c", f"SELECT 1 FROM pg_database WHERE datname = {literal}"], env=clean_env(),
                            check=True, capture_output=True, text=True)
    if not exists.stdout.strip():
        identifier = '"' + dbname.replace('"', '""') + '"'
        subprocess.run(psql + ["-c", f"CREATE DATABASE {identifier}"], env=clean_env(), check=True,
                       capture_output=True)
    print(connection(folder, port, dbname))


def stop(folder):
    pg = bin_dir()
    folder = os.path.abspath(folder)
    data = os.path.join(folder, "data")
    if os.path.exists(os.path.join(data, "postmaster.pid")):
        run_server_program([os.path.join(pg, "pg_ctl"), "-D", data, "-m", "immediate", "-w", "stop"], folder)


def main(argv):
    if len(argv) < 3 or argv[1] not in ("start", "stop"):
        print(__doc__, file=sys.stderr)
        return 2
    if bin_dir() is None:
        print("PostgreSQL's server programs are not installed; scripts/install-deps.sh installs them",
              file=sys.stderr)
        return 77
    try:
        if argv[1] == "start":
            start(argv[2], argv[3] if len(argv) > 3 else "zulvas")
        else:
            stop(argv[2])
    except subprocess.CalledProcessError as e:
        output = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        print(f"{' '.join(map(str, e.cmd[:1]))} failed ({e.returncode}): {output.strip()}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
