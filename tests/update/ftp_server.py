#!/usr/bin/env python3
# Serves one folder read-only over FTP on 127.0.0.1 for the update tests, with faults on demand.
# usage: ftp_server.py ROOT USER PASSWORD [--cut NAME]... [--stall NAME]... [--silent]
#   --cut NAME    sends the first half of NAME, then ends the transfer as if it were complete
#   --stall NAME  sends the first half of NAME, then nothing more, keeping the connection open
#   --silent      accepts connections and never answers (not even the greeting)
# Prints the port it listens on, then serves until killed or until its stdin closes (so that a
# test that dies does not leave a server behind).
import argparse
import logging
import os
import socket
import sys
import threading
import time

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import ThreadedFTPServer


class HalfFile:
    """The first half of a file; then the end (cut) or a wait that never ends (stall)."""

    def __init__(self, f, stall):
        self.f = f
        self.name = f.name
        self.left = os.fstat(f.fileno()).st_size // 2
        self.stall = stall

    @property
    def closed(self):
        return self.f.closed

    def read(self, size=-1):
        if self.left <= 0:
            while self.stall:
                time.sleep(3600)
            return b""
        data = self.f.read(self.left if size < 0 else min(size, self.left))
        self.left -= len(data)
        return data

    def seek(self, *args):
        return self.f.seek(*args)

    def close(self):
        self.f.close()


def faulty_filesystem(cut, stall):
    class FaultyFS(AbstractedFS):
        def open(self, filename, mode):
            f = super().open(filename, mode)
            name = os.path.basename(filename)
            if name in cut or name in stall:
                return HalfFile(f, name in stall)
            return f

    return FaultyFS


def watch_stdin():
    sys.stdin.read()
    os._exit(0)


def serve_silently():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print(listener.getsockname()[1], flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("user")
    parser.add_argument("password")
    parser.add_argument("--cut", action="append", default=[])
    parser.add_argument("--stall", action="append", default=[])
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    threading.Thread(target=watch_stdin, daemon=True).start()
    if args.silent:
        serve_silently()
        return

    logging.basicConfig(level=logging.DEBUG if os.environ.get("VELMORA_FTP_LOG") else logging.WARNING)
    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root, perm="elr")
    handler = FTPHandler
    handler.authorizer = authorizer
    handler.passive_ports = None
    # Faults go through file reads, which sendfile would bypass.
    handler.use_sendfile = False
    handler.abstracted_fs = faulty_filesystem(set(args.cut), set(args.stall))
    # One thread per connection, so that a stalled transfer stalls only its own.
    server = ThreadedFTPServer(("127.0.0.1", 0), handler)
    print(server.socket.getsockname()[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
