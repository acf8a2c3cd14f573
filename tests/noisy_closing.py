"""A dask preload that makes a cluster's scheduler and each of its workers
log, as a client leaves and as each closes, what dask may log while a cluster
closes under load: an error with a CancelledError traceback, through each
logger that keeps a level or a handler of its own. The dask settings
distributed.scheduler.preload and distributed.worker.preload name this file."""

import asyncio
import logging

import distributed

LOGGERS = (
    "distributed.scheduler",
    "distributed.worker",
    "distributed.client",
    "tornado.application",
    "asyncio",
)


def log_closing(what):
    try:
        raise asyncio.CancelledError()
    except asyncio.CancelledError:
        for name in LOGGERS:
            logging.getLogger(name).exception("%s, noisily", what)


class ClientLeaves(distributed.diagnostics.plugin.SchedulerPlugin):
    def remove_client(self, scheduler, client):
        log_closing("a client left")


def dask_setup(server):
    if isinstance(server, distributed.Scheduler):
        server.add_plugin(ClientLeaves())


def dask_teardown(server):
    log_closing(f"{type(server).__name__} closing")
