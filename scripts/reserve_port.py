#!/usr/bin/env python3
"""Holds a loopback TCP port for a script until it is ended, and prints the port once.

The socket is bound to 127.0.0.1 with SO_REUSEADDR and never listens: connections to the port
are refused, no search for a port (a bind to port 0, the local end of a connection) hands it to
anyone else, and a server that binds with SO_REUSEADDR may listen on it beside this one. So a
port is never picked free and bound later, when another program may have been handed it.
"""
import signal
import socket

s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
while True:
    signal.pause()  # until a signal ends it
