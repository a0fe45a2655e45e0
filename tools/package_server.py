#!/usr/bin/env python3
"""A local HTTPS package service for the tests, the demo and the benchmarks.

Serves the files of --root under /downloads/Kvr550/Atualizacao/ (packages and
their .minisig signatures, the release index and its signature, the maker's
keys file's versions and their signatures) on a loopback
port, over TLS with a certificate from its own authority (made in --certs when
absent; the server's names are "localhost" and "kvr.localhost", a name
proxies' own rules do not pass straight through, as they do localhost). It prints its port on the first
line of its output and logs every request to --log.

A version is made of words separated by '-'; words starting with these make
the server misbehave, for the tests:
  e404, e500   answer with that status
  reset        send half of the body, then reset the connection
  short        announce more bytes than it sends
  stall        send a few bytes, then nothing for --stall seconds
  redirhttp    redirect to plain http
  noetag       serve without an ETag, with Last-Modified only
  weak         serve with a weak ETag and no Last-Modified
  novalidator  serve with neither ETag nor Last-Modified
  html         answer 200 with a web page instead of the package, as a
               proxy or a captive portal does
  endless      send the package's bytes over and over, with no length, until
               the client hangs up
  excess       send the package, then more bytes than Content-Length announced
  slow         send the body in 64 KiB pieces, 20 ms apart
  cutreset     the first answer for the file stops at 60 % of it: a reset
  cutstall     the first answer for the file stops at 60 % of it: a stall
  changing     like cutreset, and then the file is replaced by <file>.next
  flakyN       every answer stops after N % of the file: a reset
  norange      ignore Range and answer 200 with the whole file
  badrange     answer Range with a Content-Range one byte off
  range416     answer every Range with 416

Range and If-Range are honoured otherwise. The log has one line a request:
method, path, status, the conditional header, range=, if-range= and body=,
the bytes the answer sends (written before the body, so a client that has its
answer can read its line).
"""
import argparse
import email.utils
import hashlib
import http.server
import os
import re
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

PREFIX = "/downloads/Kvr550/Atualizacao/"
INDEX_FILES = ("atualizakvr-index.json", "atualizakvr-index.json.minisig")
KEYS_FILE = re.compile(r"^atualizakvr-chaves-[0-9]+\.json(\.minisig|\.nova-raiz\.minisig)?$")


def make_certs(folder):
    os.makedirs(folder, exist_ok=True)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    if os.path.exists(cert) and "kvr.localhost" in open(ext).read():
        return ca, cert, key
    run = lambda *args: subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=KVR test authority",
        "-keyout", ca_key, "-out", ca)
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", key, "-out", csr)
    with open(ext, "w") as f:
        f.write("subjectAltName=DNS:localhost,DNS:kvr.localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-days", "2",
        "-extfile", ext, "-out", cert)
    return ca, cert, key


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def handle(self):
        try:
            super().handle()
        except (OSError, ValueError):
            pass  # a connection this server reset, or the client hung up

    def has(self, word):
        return any(piece.startswith(word) for piece in self.version.split("-"))

    def log_request_line(self, status, body=0):
        with self.server.log_lock, open(self.server.log_path, "a") as log:
            log.write("%s %s %d %s range=%s if-range=%s body=%d\n" % (
                self.command, self.path, status,
                self.headers.get("If-None-Match") or self.headers.get("If-Modified-Since") or "-",
                self.headers.get("Range") or "-", self.headers.get("If-Range") or "-", body))

    def answer(self, status, headers=(), body=b""):
        self.log_request_line(status, len(body))
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def requested_start(self, etag, modified, size):
        """Where a Range request the server honours starts, or None for the whole file."""
        asked = self.headers.get("Range")
        if not asked or self.has("norange") or not asked.startswith("bytes=") or "," in asked:
            return None
        condition = self.headers.get("If-Range")
        if condition and condition not in (etag, modified):
            return None
        first = asked[len("bytes="):].split("-")[0]
        return int(first) if first.isdigit() else None

    def cut_at(self, path, size, start):
        """The position where this answer stops early, or None."""
        with self.server.log_lock:
            answers = self.server.answers.get(path, 0)
            self.server.answers[path] = answers + 1
        if answers == 0 and (self.has("cutreset") or self.has("cutstall") or self.has("changing")):
            return max(start, size * 60 // 100)
        for piece in self.version.split("-"):
            if piece.startswith("flaky") and piece[5:].isdigit():
                return min(size, start - (-size * int(piece[5:]) // 100))  # rounded up
        if self.has("reset"):
            return start + (size - start) // 2
        if self.has("stall"):
            return min(size, start + 16)
        return None

    def hang_up(self, stall):
        self.wfile.flush()
        if stall:
            time.sleep(self.server.stall)
        else:
            # Time for the client to read what was sent; then closing the socket
            # with a zero linger time resets the connection.
            time.sleep(0.3)
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.rfile.close()
            self.wfile.close()
            self.connection.close()
        self.close_connection = True

    def do_GET(self):
        name = self.path[len(PREFIX):]
        if self.path.startswith(PREFIX) and (name in INDEX_FILES or KEYS_FILE.match(name)):
            self.version = ""  # the release index: served plainly
        elif not self.path.startswith(PREFIX + "update_kvrv") or not self.path.endswith((".7z", ".7z.minisig")):
            return self.answer(404)
        else:
            self.version = name[len("update_kvrv"):name.rindex(".7z")]
        for word in ("e404", "e500"):
            if self.has(word):
                return self.answer(int(word[1:]))
        if self.has("html"):
            page = b"<html><body>Please sign in to use the network.</body></html>"
            return self.answer(200, [("Content-Type", "text/html")], page)
        if self.has("redirhttp"):
            return self.answer(302, [("Location", "http://localhost:%d%s" % (self.server.server_port, self.path))])
        path = os.path.join(self.server.root, name)
        if not os.path.isfile(path):
            return self.answer(404)
        st = os.stat(path)
        etag = '"%s"' % hashlib.sha1(("%d-%d" % (st.st_size, st.st_mtime_ns)).encode()).hexdigest()[:16]
        modified = email.utils.formatdate(st.st_mtime, usegmt=True)
        if self.has("weak"):
            etag, modified = "W/" + etag, None
        elif self.has("novalidator"):
            etag, modified = None, None
        elif self.has("noetag"):
            etag = None
        if etag and self.headers.get("If-None-Match") == etag:
            return self.answer(304, [("ETag", etag)])
        since = self.headers.get("If-Modified-Since")
        if not etag and modified and since and email.utils.parsedate_to_datetime(since).timestamp() >= int(st.st_mtime):
            return self.answer(304, [("Last-Modified", modified)])
        size = st.st_size
        start = self.requested_start(etag, modified, size)
        if start is not None and (start >= size or self.has("range416")):
            return self.answer(416, [("Content-Range", "bytes */%d" % size)])
        status = 200 if start is None else 206
        start = start or 0
        if status == 206 and self.has("badrange"):
            start += 1
        cut = self.cut_at(path, size, start)
        end = size if cut is None else cut
        self.log_request_line(status, end - start)
        self.send_response(status)
        self.send_header("Content-Type", "application/x-7z-compressed")
        if self.has("endless"):
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(size - start + (1000 if self.has("short") else 0)))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, size - 1, size))
        if modified:
            self.send_header("Last-Modified", modified)
        if etag:
            self.send_header("ETag", etag)
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            piece = (64 << 10) if self.has("slow") else (1 << 20)
            if self.has("endless"):
                body = f.read()
                self.close_connection = True
                try:
                    while True:
                        for offset in range(0, len(body), piece):
                            self.wfile.write(body[offset:offset + piece])
                            if self.has("slow"):
                                self.wfile.flush()
                                time.sleep(0.02)
                except OSError:
                    return
            position = start
            while position < end:
                chunk = f.read(min(piece, end - position))
                if not chunk:
                    break
                self.wfile.write(chunk)
                position += len(chunk)
                if self.has("slow"):
                    self.wfile.flush()
                    time.sleep(0.02)
        if cut is not None:
            if self.has("changing") and os.path.exists(path + ".next"):
                os.replace(path + ".next", path)
            return self.hang_up(stall=self.has("cutstall") or self.has("stall"))
        if self.has("excess"):
            self.wfile.write(b"\0" * (1 << 20))
            self.wfile.flush()
            self.close_connection = True
        if self.has("short"):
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
    server.answers = {}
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
