#!/usr/bin/python3
"""Scripted HTTP(S) server for the HTTP client's tests.

Usage: server_http.py PORTFILE [CERT KEY]. Listens on a free port of 127.0.0.1 and writes its number
to PORTFILE once it accepts connections.
"""
import gzip
import os
import http.server
import socketserver
import ssl
import sys
import time

import brotli

import functools
import threading

CONTA = [0, 0]  # requests of /img/conta* running now, and the most at once
CONTA_LOCK = threading.Lock()

BOMBA_BYTE = 64 << 20
CONFIG = """<?xml version="1.0" encoding="UTF-8"?>
<clientConfig version="1.1"><emailProvider id="example.test"><displayName>Prova</displayName>
<incomingServer type="imap"><hostname>imap.HOST</hostname><port>993</port><socketType>SSL</socketType>
<username>%EMAILLOCALPART%</username><authentication>password-cleartext</authentication></incomingServer>
<outgoingServer type="smtp"><hostname>smtp.HOST</hostname><port>587</port><socketType>STARTTLS</socketType>
</outgoingServer></emailProvider></clientConfig>
"""


@functools.lru_cache(maxsize=None)
def bomba(codifica):
    # Made on first use: start-up stays quick on a loaded machine.
    zeri = b"\0" * BOMBA_BYTE
    return gzip.compress(zeri, 6) if codifica == "gzip" else brotli.compress(zeri, quality=5)


class Gestore(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def manda(self, stato, corpo=b"", intestazioni=()):
        self.send_response(stato)
        for k, v in intestazioni:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(corpo)))
        self.end_headers()
        self.wfile.write(corpo)

    def do_GET(self):
        p = self.path
        if p == "/ok":
            self.manda(200, b"ciao", [("X-Prova", "uno")])
        elif p.startswith("/redir/"):
            n = int(p.split("/")[2])
            if n == 0:
                self.manda(200, b"arrivato")
            else:
                self.manda(302, b"", [("Location", "/redir/%d" % (n - 1))])
        elif p == "/altrove":
            porta = self.server.server_address[1]
            self.manda(302, b"", [("Location", "http://127.0.0.2:%d/ok" % porta)])
        elif p == "/gzip":
            self.manda(200, gzip.compress(b"compresso"), [("Content-Encoding", "gzip")])
        elif p == "/bomba-gzip":
            self.manda(200, bomba("gzip"), [("Content-Encoding", "gzip")])
        elif p == "/bomba-br":
            self.manda(200, bomba("br"), [("Content-Encoding", "br")])
        elif p == "/lento":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            for _ in range(600):
                self.wfile.write(b"x" * 10)
                self.wfile.flush()
                time.sleep(0.1)
        elif p == "/intestazioni":
            corpo = "".join("%s: %s\n" % (k, v) for k, v in self.headers.items()).encode()
            self.manda(200, corpo)
        elif p == "/mail/config-v1.1.xml":
            host = self.headers.get("Host", "")
            self.manda(200, CONFIG.replace("HOST", host.split(":")[0]).encode(), [("Content-Type", "text/xml")])
        elif p == "/feed-etag":
            # A feed with an entity tag only (no Last-Modified): 304 when the tag comes back.
            etag = 'W/"rev-7"'
            if self.headers.get("If-None-Match") == etag:
                self.manda(304, b"", [("ETag", etag)])
            else:
                corpo = b"<rss><channel><title>Con ETag</title><item><guid>e1</guid></item></channel></rss>"
                self.manda(200, corpo, [("ETag", etag), ("Content-Type", "application/rss+xml")])
        elif p == "/404":
            self.manda(404, b"no")
        elif p.startswith("/img/"):
            self.immagine(p[5:].split("?")[0])
        else:
            self.manda(500, b"?")

    def immagine(self, nome):
        # Endpoints of the remote image tests.
        png = b"\x89PNG\r\n\x1a\n" + b"\0" * 64
        if nome.startswith("png"):
            self.manda(200, png, [("Content-Type", "IMAGE/PNG")])
        elif nome == "html":
            self.manda(200, b"<html></html>", [("Content-Type", "text/html")])
        elif nome == "404":
            self.manda(404, png, [("Content-Type", "image/png")])
        elif nome == "esatta":
            self.manda(200, b"x" * 5242880, [("Content-Type", "image/png")])
        elif nome in ("dichiarata-grande", "ferma"):
            # Headers only, then nothing for ten minutes: a client that waits for the body hangs.
            self.send_response(200)
            self.send_header("Content-Type", "image/png")
            self.send_header("Content-Length", "5242881" if nome == "dichiarata-grande" else "100")
            self.end_headers()
            self.wfile.flush()
            time.sleep(600)
        elif nome == "cresce":
            self.send_response(200)
            self.send_header("Content-Type", "image/gif")
            self.send_header("Connection", "close")
            self.end_headers()
            try:
                for _ in range(100):
                    self.wfile.write(b"y" * 65536)
            except OSError:
                pass
            self.close_connection = True
        elif nome.startswith("redir-"):
            n = int(nome.split("-")[1])
            if n == 0:
                self.manda(200, png, [("Content-Type", "image/png")])
            else:
                self.manda(302, b"", [("Location", "/img/redir-%d" % (n - 1))])
        elif nome == "altrove":
            porta = self.server.server_address[1]
            self.manda(302, b"", [("Location", "http://127.0.0.2:%d/img/png" % porta)])
        elif nome.startswith("conta"):
            with CONTA_LOCK:
                CONTA[0] += 1
                CONTA[1] = max(CONTA[1], CONTA[0])
            time.sleep(0.2)
            with CONTA_LOCK:
                CONTA[0] -= 1
            self.manda(200, png, [("Content-Type", "image/png")])
        elif nome == "massimo":
            self.manda(200, str(CONTA[1]).encode(), [("Content-Type", "text/plain")])
        else:
            self.manda(404, b"?")

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        corpo = self.rfile.read(n)
        self.manda(200, b"ricevuto:" + corpo)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    s = Server(("127.0.0.1", 0), Gestore)
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        s.socket = ctx.wrap_socket(s.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(s.server_address[1]))
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    s.serve_forever()


if __name__ == "__main__":
    main()
