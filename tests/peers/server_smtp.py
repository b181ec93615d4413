#!/usr/bin/python3
"""SMTP submission server for the SMTP client's tests, on aiosmtpd.

Usage: server_smtp.py PORT MAILDIR [--tls CERT KEY] [--implicit] [--auth] [--size N] [--mail-auth]
                      [--max-rcpt N] [--utente LOGIN]
Recipients starting with "rifiuta" get 550, those starting with "inoltra" get 251, those starting
with "occupato" get 451. A message for a recipient starting with "respinto" gets 554 after DATA, one
for "rimandato" 451 after DATA (nothing is stored for either). Every accepted
message is written to MAILDIR as <n>.eml with its envelope in <n>.env (MAIL FROM, options, RCPT,
and "AUTH <login>" when the client signed in with a user name).
--mail-auth accepts (and ignores) the AUTH= parameter of MAIL FROM (RFC 4954), which relaying
servers send when AUTH is announced, as it always is here.
--max-rcpt N takes at most N recipients in one transaction and answers "452 4.5.3 troppi destinatari"
to the next ones; then the replies to RCPT and to the message name the transaction of the
connection they belong to, "(giro K)" with K from 1, so a test can break the line in a chosen one.
AUTH accepts user "mario" (--utente names another) with password "segreta" (PLAIN, LOGIN) or bearer
token "tok" (XOAUTH2).
"""
import argparse
import asyncio
import base64
import os
import ssl
import sys

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


class Gestore:
    def __init__(self, cartella, max_rcpt=0):
        self.cartella = cartella
        self.n = 0
        self.max_rcpt = max_rcpt

    def giro(self, session):
        return " (giro %d)" % (getattr(session, "giri", 0) + 1) if self.max_rcpt else ""

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith("rifiuta"):
            return "550 5.1.1 utente sconosciuto"
        if address.startswith("occupato"):
            return "451 4.3.0 riprova piu' tardi"
        if self.max_rcpt and len(envelope.rcpt_tos) >= self.max_rcpt:
            return "452 4.5.3 troppi destinatari"
        envelope.rcpt_tos.append(address)
        if address.startswith("inoltra"):
            return "251 2.1.5 inoltrato"
        return "250 OK" + self.giro(session)

    async def handle_DATA(self, server, session, envelope):
        if any(r.startswith("respinto") for r in envelope.rcpt_tos):
            return "554 5.6.0 messaggio respinto"
        if any(r.startswith("rimandato") for r in envelope.rcpt_tos):
            return "451 4.3.0 riprova"
        self.n += 1
        base = os.path.join(self.cartella, str(self.n))
        # Tests count the ".eml" files and then read them: the envelope is written first and the
        # message appears under its name only once it is complete.
        with open(base + ".env", "w") as f:
            f.write("FROM %s %s\n" % (envelope.mail_from, " ".join(envelope.mail_options)))
            for r in envelope.rcpt_tos:
                f.write("TO %s\n" % r)
            login = getattr(session.auth_data, "login", None)
            if login is not None:
                f.write("AUTH %s\n" % login.decode("utf-8", "replace"))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".eml.part", base + ".eml")
        risposta = "250 2.0.0 messaggio accettato" + self.giro(session)
        session.giri = getattr(session, "giri", 0) + 1
        return risposta

    async def auth_XOAUTH2(self, server, args):
        if len(args) < 2:
            return AuthResult(success=False, handled=False)
        dati = base64.b64decode(args[1]).decode()
        parti = dict(p.split("=", 1) for p in dati.split("\x01") if "=" in p)
        if parti.get("auth") == "Bearer tok":
            return AuthResult(success=True, auth_data=parti.get("user"))
        await server.push('334 eyJzdGF0dXMiOiI0MDEifQ==')
        await server._reader.readline()
        return AuthResult(success=False, handled=False, message="535 5.7.8 token rifiutato")


UTENTE = b"mario"


def autentica(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        ok = auth_data.login == UTENTE and auth_data.password == b"segreta"
        return AuthResult(success=ok, auth_data=auth_data if ok else None)
    return AuthResult(success=False, handled=False)


class ServerSmtp(SMTP):
    accetta_auth = False

    async def smtp_MAIL(self, arg):
        if self.accetta_auth and arg:
            arg = " ".join(p for p in arg.split(" ") if not p.upper().startswith("AUTH="))
        return await super().smtp_MAIL(arg)


class ControllerSmtp(Controller):
    def factory(self):
        return ServerSmtp(self.handler, **self.SMTP_kwargs)


def main():
    a = argparse.ArgumentParser()
    a.add_argument("porta", type=int)
    a.add_argument("cartella")
    a.add_argument("--tls", nargs=2)
    a.add_argument("--implicit", action="store_true")
    a.add_argument("--auth", action="store_true")
    a.add_argument("--size", type=int, default=33554432)
    a.add_argument("--mail-auth", action="store_true")
    a.add_argument("--max-rcpt", type=int, default=0)
    a.add_argument("--utente", default="mario")
    o = a.parse_args()
    global UTENTE
    UTENTE = o.utente.encode("utf-8")
    ctx = None
    if o.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(o.tls[0], o.tls[1])
    gestore = Gestore(o.cartella, o.max_rcpt)
    kwargs = dict(
        hostname="127.0.0.1", port=o.porta, enable_SMTPUTF8=True, data_size_limit=o.size,
        auth_require_tls=False, authenticator=autentica if o.auth else None, auth_exclude_mechanism=[] if o.auth else None)
    if o.implicit:
        kwargs["ssl_context"] = ctx
    elif ctx is not None:
        kwargs["tls_context"] = ctx
    if not o.auth:
        kwargs.pop("authenticator")
        kwargs.pop("auth_exclude_mechanism")
    ServerSmtp.accetta_auth = o.mail_auth
    c = ControllerSmtp(gestore, **kwargs)
    c.start()
    print("pronto", flush=True)
    try:
        asyncio.get_event_loop().run_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
