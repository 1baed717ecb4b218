#!/usr/bin/env python3
"""TCP probes for the end-to-end test. "listen PORT..." serves every port on IPv4 and IPv6
until killed; "connect ADDRESS PORT" exits 0 when a connection is made within two seconds."""
import socket
import sys
import threading

if sys.argv[1] == "listen":
    def serve(family, port):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.bind(("::" if family == socket.AF_INET6 else "0.0.0.0", port))
        s.listen(16)
        while True:
            conn, _ = s.accept()
            conn.close()
    for port in map(int, sys.argv[2:]):
        for family in (socket.AF_INET, socket.AF_INET6):
            threading.Thread(target=serve, args=(family, port), daemon=True).start()
    threading.Event().wait()
else:
    address, port = sys.argv[2], int(sys.argv[3])
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(2)
    try:
        s.connect((address, port))
    except OSError:
        sys.exit(1)
    sys.exit(0)
