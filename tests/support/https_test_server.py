#!/usr/bin/env python3
"""Loopback HTTPS server for the download tests.

Serves one body file in the ways the tests need (whole, too long, altered, cut, stalled,
redirected). Prints "PORT <n>" once it listens and stops when its standard input ends.
"""
import argparse
import http.server
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--body", required=True)
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *unused):
            pass

        def send_body(self, data, declared=None):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(len(data) if declared is None else declared))
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()

        def redirect(self, location):
            self.send_response(302)
            self.send_header("Location", location)
            self.send_header("Content-Length", "0")
            self.end_headers()

        def do_GET(self):
            port = self.server.server_address[1]
            path = self.path
            if path == "/ok":
                self.send_body(body)
            elif path == "/big":
                self.send_body(body + b"x")
            elif path == "/bad":
                self.send_body(bytes([body[0] ^ 1]) + body[1:])
            elif path == "/ua":
                self.send_body(self.headers.get("User-Agent", "<none>").encode())
            elif path == "/redirect-ok":
                self.redirect("https://127.0.0.1:%d/ok" % port)
            elif path == "/redirect-http":
                self.redirect("http://127.0.0.1:%d/ok" % port)
            elif path.startswith("/loop"):
                self.redirect("/loop%d" % (int(path[5:] or "0") + 1))
            elif path == "/cut":
                self.send_body(body[: len(body) // 2], declared=len(body))
                self.close_connection = True
            elif path == "/stall":
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body[:1000])
                self.wfile.flush()
                time.sleep(120)
            else:
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
