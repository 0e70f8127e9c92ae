#!/usr/bin/env python3
"""A small update server for the tests: serves a folder on 127.0.0.1 over HTTPS (or plain
HTTP without --cert) on a port the OS picks, printed as "PORT <n>" on the first line.

Paths starting with a fault name misbehave on purpose:
  /_hang/...       accepts the request and never answers
  /_truncate/X     announces more bytes than file X has, sends X and closes
  /_redirect/URL   answers 302 with Location URL (the rest of the path, "://" kept)
Every request path is appended to --log. The server ends when its standard input closes, so
it never outlives the test that started it.
"""
import argparse
import http.server
import os
import ssl
import sys
import threading
import time


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--log")
    a = p.parse_args()
    root = os.path.realpath(a.root)
    log_lock = threading.Lock()

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kw):
            super().__init__(*args, directory=root, **kw)

        def log_message(self, fmt, *args):
            pass

        def do_GET(self):
            if a.log:
                with log_lock, open(a.log, "a") as f:
                    f.write(self.path + "\n")
            if self.path.startswith("/_hang/"):
                time.sleep(120)
                return
            if self.path.startswith("/_redirect/"):
                self.send_response(302)
                self.send_header("Location", self.path[len("/_redirect/"):])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            if self.path.startswith("/_truncate/"):
                name = os.path.join(root, self.path[len("/_truncate/"):])
                with open(name, "rb") as f:
                    body = f.read()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body) + 100))
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
                self.close_connection = True
                return
            super().do_GET()

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # clients that give up early are part of the tests

    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if a.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.cert, a.key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)

    def watch_parent():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=watch_parent, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
