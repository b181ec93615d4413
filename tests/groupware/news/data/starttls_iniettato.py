#!/usr/bin/python3
"""A news server that answers STARTTLS with 382 and, in the same packet, a forged GROUP reply in
clear text; then speaks TLS and answers GROUP truthfully.

Usage: starttls_iniettato.py PORTFILE CERT KEY
"""
import os
import socket
import ssl
import sys

s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
with open(sys.argv[1] + ".tmp", "w") as f:
    f.write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
c, _ = s.accept()
c.sendall(b"200 pronto\r\n")
riga = b""
while not riga.endswith(b"\n"):
    riga += c.recv(1)
c.sendall(b"382 avanti\r\n211 1 1 1 falso\r\n")
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
t = ctx.wrap_socket(c, server_side=True)
f = t.makefile("rb")
for riga in f:
    if riga.startswith(b"GROUP "):
        t.sendall(b"211 5 1 5 vero\r\n")
    elif riga.startswith(b"QUIT"):
        t.sendall(b"205 ciao\r\n")
        break
t.close()
