#!/usr/bin/env python3
"""A local HTTPS package service for the tests, the demo and the benchmarks.

Serves the files of --root under /downloads/Kvr550/Atualizacao/ (packages and
their .minisig signatures) on a loopback
port, over TLS with a certificate from its own authority (made in --certs when
absent; the server's name is "localhost"). It prints its port on the first
line of its output and logs every request to --log.

Versions starting with these words make the server misbehave, for the tests:
  e404, e500   answer with that status
  reset        send half of the body, then reset the connection
  short        announce more bytes than it sends
  stall        send a few bytes, then nothing for --stall seconds
  redirhttp    redirect to plain http
  noetag       serve without an ETag, with Last-Modified only
  html         answer 200 with a web page instead of the package, as a
               proxy or a captive portal does
  endless      send the package's bytes over and over, with no length, until
               the client hangs up
  excess       send the package, then more bytes than Content-Length announced
"""
import argparse
import email.utils
import hashlib
import http.server
import os
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

PREFIX = "/downloads/Kvr550/Atualizacao/"


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(cert):
        return ca, cert, key
    run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=KVR test authority",
        "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    return ca, cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def log_request_line(self, status):
        with self.server.log_lock, open(self.server.log_path, "a") as log:
            log.write("%s %s %d %s\n" % (self.command, self.path, status,
                                         self.headers.get("If-None-Match") or self.headers.get("If-Modified-Since")
                                         or "-"))

    def answer(self, status, headers=(), body=b""):
        self.log_request_line(status)
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if not self.path.startswith(PREFIX + "update_kvrv") or not self.path.endswith((".7z", ".7z.minisig")):
            return self.answer(404)
        name = self.path[len(PREFIX):]
        version = name[len("update_kvrv"):name.rindex(".7z")]
        for word in ("e404", "e500"):
            if version.startswith(word):
                return self.answer(int(word[1:]))
        if version.startswith("html"):
            page = b"<html><body>Please sign in to use the network.</body></html>"
            return self.answer(200, [("Content-Type", "text/html")], page)
        if version.startswith("redirhttp"):
            return self.answer(302, [("Location", "http://localhost:%d%s" % (self.server.server_port, self.path))])
        path = os.path.join(self.server.root, name)
        if not os.path.isfile(path):
            return self.answer(404)
        st = os.stat(path)
        etag = '"%s"' % hashlib.sha1(("%d-%d" % (st.st_size, st.st_mtime_ns)).encode()).hexdigest()[:16]
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        with_etag = not version.startswith("noetag")
        if with_etag and self.headers.get("If-None-Match") == etag:
            return self.answer(304, [("ETag", etag)])
        since = self.headers.get("If-Modified-Since")
        if not with_etag and since and email.utils.parsedate_to_datetime(since).timestamp() >= int(st.st_mtime):
            return self.answer(304, [("Last-Modified", modified)])
        size = st.st_size
        self.log_request_line(200)
        self.send_response(200)
        self.send_header("Content-Type", "application/x-7z-compressed")
        if version.startswith("endless"):
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(size + (1000 if version.startswith("short") else 0)))
        self.send_header("Last-Modified", modified)
        if with_etag:
            self.send_header("ETag", etag)
        self.end_headers()
        with open(path, "rb") as f:
            if version.startswith("reset"):
                self.wfile.write(f.read(size // 2))
                self.wfile.flush()
                # Closing the socket with a zero linger time resets the connection.
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.rfile.close()
                self.wfile.close()
                self.connection.close()
                self.close_connection = True
                return
            if version.startswith("stall"):
                self.wfile.write(f.read(16))
                self.wfile.flush()
                time.sleep(self.server.stall)
                self.close_connection = True
                return
            if version.startswith("endless"):
                body = f.read()
                self.close_connection = True
                try:
                    while True:
                        self.wfile.write(body)
                except OSError:
                    return
            while True:
                chunk = f.read(1 << 20)
                if not chunk:
                    break
                self.wfile.write(chunk)
        if version.startswith("excess"):
            self.wfile.write(b"\0" * (1 << 20))
            self.wfile.flush()
            self.close_connection = True
        if version.startswith("short"):
            self.close_connection = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--stall", type=float, default=10.0)
    args = parser.parse_args()
    ca, cert, key = make_certs(args.certs)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    server.root, server.log_path, server.log_lock, server.stall = args.root, args.log, threading.Lock(), args.stall
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(server.server_port, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
