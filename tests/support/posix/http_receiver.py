#!/usr/bin/env python3
"""A loopback HTTP(S) receiver for tests: records every POST (path, headers in arrival order with
their names as sent, body bytes) as one JSON line and answers with a chosen status, optionally
after a delay. Writes its port to --port-file once it listens."""
import argparse
import http.server
import json
import os
import ssl
import threading
import time

ap = argparse.ArgumentParser()
ap.add_argument("--port-file", required=True)
ap.add_argument("--log", required=True)
ap.add_argument("--status", type=int, default=200)
ap.add_argument("--delay", type=float, default=0.0)
ap.add_argument("--cert")
ap.add_argument("--key")
args = ap.parse_args()

lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        record = {
            "method": "POST",
            "path": self.path,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body_hex": body.hex(),
        }
        with lock, open(args.log, "a", encoding="utf-8") as f:
            f.write(json.dumps(record) + "\n")
        if args.delay:
            time.sleep(args.delay)
        payload = b"ok"
        self.send_response(args.status)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def log_message(self, *a):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if args.cert:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
tmp = args.port_file + ".tmp"
with open(tmp, "w") as f:
    f.write(str(server.server_address[1]))
os.replace(tmp, args.port_file)
server.serve_forever()
