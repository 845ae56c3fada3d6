#!/usr/bin/env python3
"""Loopback HTTPS server for the download tests.

Makes, in its folder and with the openssl tool, a certificate authority for this run
("ca.pem"), a second authority that signs nothing ("other-ca.pem"), a server certificate for
127.0.0.1 and localhost signed by the first, and one for another host name. Serves the body
file in the ways the tests need (whole, on a connection then closed, too long, altered, cut, stalled, redirected) on one
port, and the body under the other host name's certificate on a second port. Two tunnelling
proxies listen as well, the second asking for the credentials "kelvo:proxy secret".

Writes "PORT <n>", "OTHER_NAME_PORT <m>", "PROXY_PORT <p>" and "AUTH_PROXY_PORT <q>" to its
standard output and to the file "ports" of its folder (complete once it exists). Stops when
its standard input ends (--stdin) or when its folder disappears: a Windows test under Wine
starts it as a host program and cannot hand it a pipe.
"""
import argparse
import base64
import http.server
import os
import select
import shutil
import socket
import socketserver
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

    # RSA: Wine's crypt32 now and then rejects a valid ECDSA signature of a certificate.
    key = ["-newkey", "rsa:2048", "-nodes"]
    for name, subject in (("ca", "Kelvo Test Authority"), ("other-ca", "Kelvo Other Authority")):
        run("req", "-x509", *key, "-keyout", name + ".key", "-out", name + ".pem", "-days", "2",
            "-subj", "/CN=" + subject)
    for name, names in (("server", "IP:127.0.0.1,DNS:localhost"), ("other-name", "DNS:other.invalid")):
        run("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name)
        with open(os.path.join(folder, name + ".cnf"), "w") as f:
            f.write("subjectAltName=%s\n" % names)
        run("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", name + ".pem", "-days", "2", "-extfile", name + ".cnf")
        # The server sends its authority along, as servers send their chains: a client that
        # does not trust that authority then sees an untrusted root, not a missing issuer.
        with open(os.path.join(folder, name + ".pem"), "a") as chain, \
                open(os.path.join(folder, "ca.pem")) as authority:
            chain.write(authority.read())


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
            if path.startswith("https://"):
                # The absolute form, which servers must accept (Wine sends it through a tunnel).
                path = "/" + path.split("/", 3)[3] if path.count("/") >= 3 else "/"
            if path == "/ok":
                self.send_body(body)
            elif path == "/ok-close":
                # Not kept for another request: the next one opens a new connection (or tunnel).
                self.close_connection = True
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(body)
                self.wfile.flush()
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


PROXY_CREDENTIALS = "kelvo:proxy secret"


def make_proxy_handler(folder, credentials):
    """A plain HTTP proxy that only tunnels (CONNECT) and writes each tunnel's target to the
    file "proxy.log" of its folder; with credentials it asks for them (Basic) first."""
    expected = "Basic " + base64.b64encode(credentials.encode()).decode() if credentials else None
    lock = threading.Lock()

    class ProxyHandler(socketserver.StreamRequestHandler):
        rbufsize = 0  # nothing of the tunnelled bytes may stay behind in a buffer

        def handle(self):
            while True:
                line = self.rfile.readline(65537).decode("latin-1")
                if not line:
                    return
                headers = {}
                while True:
                    header = self.rfile.readline(65537).decode("latin-1")
                    if header in ("\r\n", "\n", ""):
                        break
                    name, _, value = header.partition(":")
                    headers[name.strip().lower()] = value.strip()
                method, target = (line.split() + ["", ""])[:2]
                if method != "CONNECT":
                    self.wfile.write(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
                    return
                if expected and headers.get("proxy-authorization") != expected:
                    self.wfile.write(b"HTTP/1.1 407 Proxy Authentication Required\r\n"
                                     b"Proxy-Authenticate: Basic realm=\"kelvo\"\r\nContent-Length: 0\r\n\r\n")
                    self.wfile.flush()
                    continue
                host, _, port = target.rpartition(":")
                with lock, open(os.path.join(folder, "proxy.log"), "a") as log:
                    log.write("CONNECT %s\n" % target)
                try:
                    upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
                except OSError:
                    self.wfile.write(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
                    return
                self.wfile.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
                self.wfile.flush()
                self.relay(upstream)
                return

        def relay(self, upstream):
            client = self.connection
            sockets = [client, upstream]
            try:
                while True:
                    ready, _, _ = select.select(sockets, [], [], 300)
                    if not ready:
                        return
                    for sock in ready:
                        data = sock.recv(65536)
                        if not data:
                            return
                        (upstream if sock is client else client).sendall(data)
            except OSError:
                pass
            finally:
                upstream.close()

    return ProxyHandler


class QuietProxy(socketserver.ThreadingTCPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)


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
    proxies = [QuietProxy(("127.0.0.1", 0), make_proxy_handler(args.dir, None)),
               QuietProxy(("127.0.0.1", 0), make_proxy_handler(args.dir, PROXY_CREDENTIALS))]
    for proxy in proxies:
        threading.Thread(target=proxy.serve_forever, daemon=True).start()
    text = "PORT %d\nOTHER_NAME_PORT %d\nPROXY_PORT %d\nAUTH_PROXY_PORT %d\n" % (
        servers[0].server_address[1], servers[1].server_address[1],
        proxies[0].server_address[1], proxies[1].server_address[1])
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
    for server in servers + proxies:
        server.shutdown()


if __name__ == "__main__":
    main()
