#!/usr/bin/env python3
"""Loopback HTTPS server for the download tests.

Makes, in its folder and with the openssl tool, a certificate authority for this run
("ca.pem"), a second authority that signs nothing ("other-ca.pem"), a server certificate for
127.0.0.1 and localhost signed by the first, and one for another host name. Serves the body
file in the ways the tests need (whole, too long, altered, cut, stalled, redirected) on one
port, and the body under the other host name's certificate on a second port.

Writes "PORT <n>" and "OTHER_NAME_PORT <m>" to its standard output and to the file "ports"
of its folder (complete once it exists). Stops when its standard input ends (--stdin) or when
its folder disappears: a Windows test under Wine starts it as a host program and cannot hand
it a pipe.
"""
import argparse
import http.server
import os
import shutil
import ssl
import subprocess
import sys
import threading
import time

LIFETIME_LIMIT = 30 * 60


def make_certificates(folder):
    openssl = shutil.which("openssl")
    if not openssl:
        sys.exit("openssl is not installed")

    def run(*args):
        subprocess.run([openssl, *args], check=True, cwd=folder, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for name, subject in (("ca", "Kelvo Test Authority"), ("other-ca", "Kelvo Other Authority")):
        run("req", "-x509", *key, "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=" + subject)
    for name, names in (("server", "IP:127.0.0.1,DNS:localhost"), ("other-name", "DNS:other.invalid")):
        run("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(folder, name + ".cnf"), "w") as f:
            f.write("subjectAltName=%s\n" % names)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".cnf")


def make_handler(body, ports):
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
                self.redirect("https://%s/ok" % self.headers["Host"])
            elif path == "/redirect-relative":
                self.redirect("sub/../ok")
            elif path == "/redirect-to-other-name":
                host = self.headers["Host"].rsplit(":", 1)[0]
                self.redirect("https://%s:%d/ok" % (host, ports["other-name"]))
            elif path == "/redirect-http":
                self.redirect("http://127.0.0.1:%d/ok" % port)
            elif path.startswith("/loop"):
                self.redirect("/loop%d" % (int(path[5:] or "0") + 1))
            elif path.startswith("/hops/"):
                # /hops/<n> redirects n times before it serves the body.
                left = int(path[6:])
                if left == 0:
                    self.send_body(body)
                else:
                    self.redirect("/hops/%d" % (left - 1))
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

    return Handler


class QuietServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # The tests' clients hang up on purpose (refused certificates, cancelled transfers).
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


def serve(handler, folder, name):
    server = QuietServer(("127.0.0.1", 0), handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--body", required=True)
    parser.add_argument("--stdin", action="store_true", help="also stop when standard input ends")
    args = parser.parse_args()
    with open(args.body, "rb") as f:
        body = f.read()
    make_certificates(args.dir)
    ports = {}
    handler = make_handler(body, ports)
    servers = [serve(handler, args.dir, "server"), serve(handler, args.dir, "other-name")]
    ports["other-name"] = servers[1].server_address[1]
    text = "PORT %d\nOTHER_NAME_PORT %d\n" % (servers[0].server_address[1], servers[1].server_address[1])
    ports_file = os.path.join(args.dir, "ports")
    with open(ports_file + ".tmp", "w") as f:
        f.write(text)
    os.replace(ports_file + ".tmp", ports_file)
    sys.stdout.write(text)
    sys.stdout.flush()

    stop = threading.Event()
    if args.stdin:
        def wait_for_stdin():
            sys.stdin.read()
            stop.set()
        threading.Thread(target=wait_for_stdin, daemon=True).start()
    started = time.monotonic()
    while not stop.wait(0.2):
        if not os.path.isdir(args.dir) or time.monotonic() - started > LIFETIME_LIMIT:
            break
    for server in servers:
        server.shutdown()


if __name__ == "__main__":
    main()
