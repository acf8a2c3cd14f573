"""What strangers, none with a run's certificate, get from the sockets on which
the run's processes listen."""

import concurrent.futures
import contextlib
import gc
import os
import signal
import warnings

from processes import frozen


def what_strangers_get_from_a_run(command, driver, workers, marker):
    """what_strangers_get of every socket of a run under way: the driver's,
    while its `workers` (pids) stand still, then theirs, while it does, so that
    the run cannot end meanwhile; returns (the sockets, what they gave)."""
    addresses = {pid: listening([pid]) for pid in [driver, *workers]}
    with frozen(workers):
        assert command.poll() is None, "the run ended before its sockets were tried"
        got = what_strangers_get(addresses[driver], marker)
        with frozen([driver]):
            for pid in workers:
                os.kill(pid, signal.SIGCONT)
            got.update(what_strangers_get(set().union(*(addresses[pid] for pid in workers)), marker))
    return set().union(*addresses.values()), got


def listening(pids):
    """The TCP addresses, as (host, port), on which any of `pids` listens."""
    import psutil

    found = set()
    for pid in pids:
        with contextlib.suppress(psutil.Error):
            for connection in psutil.Process(pid).net_connections(kind="tcp"):
                if connection.status == psutil.CONN_LISTEN:
                    found.add((connection.laddr.ip, connection.laddr.port))
    return found


def loopback(host):
    return host == "::1" or host.startswith("127.")


def strangers():
    """Who tries each socket, none with the run's certificate: a plain dask
    client, one that speaks TLS without a certificate, and one with a
    certificate of its own, as {name: (scheme, connection arguments)}."""
    import ssl

    import distributed

    bare = ssl.create_default_context(ssl.Purpose.SERVER_AUTH)
    bare.check_hostname = False
    bare.verify_mode = ssl.CERT_NONE
    own = distributed.Security.temporary().get_connection_args("client")
    return {"plain": ("tcp", {}), "no certificate": ("tls", {"ssl_context": bare}), "its own": ("tls", own)}


def what_strangers_get(addresses, marker):
    """What someone without the run's certificate gets from each (host, port),
    by dask's own calls that run code (a worker's and a nanny's `run`, the
    scheduler's `run_function`, which Client.run and run_on_scheduler make)
    and by HTTP: {(address, stranger): what it got}, empty when everything
    refused. Code that runs appends its process id to `marker`."""
    import asyncio
    import urllib.request

    import dask
    from distributed.comm import connect
    from distributed.protocol.pickle import dumps

    def leave_a_mark():
        with open(marker, "a") as f:
            f.write(f"{__import__('os').getpid()}\n")
        return "ran"

    calls = [
        {"op": op, "function": dumps(leave_a_mark), "args": dumps(()), "kwargs": dumps({}), "reply": True}
        for op in ("run", "run_function")
    ]
    got = {}

    async def call(address, name, scheme, arguments):
        for message in calls:
            # dask's connect awaits the peer's handshake without a limit: an
            # HTTP server never sends one.
            try:
                comm = await asyncio.wait_for(connect(f"{scheme}://{address}", **arguments), 5)
            except Exception:
                return  # refused before any message
            try:
                await comm.write(message)
                answer = await asyncio.wait_for(comm.read(), 5)
            except Exception:
                continue
            finally:
                comm.abort()
            if isinstance(answer, dict) and answer.get("status") == "OK":
                got[(address, name)] = f"{message['op']}: {answer.get('result')}"

    async def all_calls():
        with dask.config.set({"distributed.comm.timeouts.connect": "5s"}):
            for host, port in addresses:
                target = {"0.0.0.0": "127.0.0.1", "::": "::1"}.get(host, host)
                address = f"[{target}]:{port}" if ":" in target else f"{target}:{port}"
                for name, (scheme, arguments) in strangers().items():
                    await call(address, name, scheme, arguments)
                for page in ("/health", "/info/main/workers.html", "/metrics"):
                    # Anything but a page: refused, a TLS socket's reset, a comm's bytes.
                    with contextlib.suppress(Exception):
                        with urllib.request.urlopen(f"http://{address}{page}", timeout=5) as answer:
                            got[(address, "http")] = f"{page}: HTTP {answer.status}"

    # In a thread of its own: asyncio.run leaves its thread without an event
    # loop, which later tests of this process would miss.
    with concurrent.futures.ThreadPoolExecutor(1) as thread:
        thread.submit(asyncio.run, all_calls()).result()
    # A connection that the timeout cut short mid-handshake leaves its socket
    # to the collector, whose warning would fail whichever test runs then.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        gc.collect()
    if os.path.exists(marker):
        with open(marker) as f:
            got["code ran in"] = f.read().split()
    return got
