#!/usr/bin/python3
"""IMAP helper of the Cyrus peer (tests/peers/Cyrus.cpp).

Usage: cyrus_imap.py PORT USER PASSWORD prepara
       cyrus_imap.py PORT USER PASSWORD aggiungi FOLDER FILE
       cyrus_imap.py PORT USER PASSWORD riempi FOLDER N [FIRST]

prepara  signs in once (Cyrus creates the INBOX then) and makes Drafts, Sent and Trash with their
         special-use flags, so that JMAP gives them their roles.
aggiungi appends the message in FILE to FOLDER, as mail arriving from outside.
riempi   appends N generated messages of about 2 KB each to FOLDER (MULTIAPPEND, LITERAL+),
         numbered from FIRST (0 when not given): Cyrus names an email by its content, so calls
         with different numbers add different emails.
"""
import base64
import imaplib
import sys


def accedi(porta, utente, password):
    m = imaplib.IMAP4("127.0.0.1", porta)
    pieno = b"\0" + utente.encode() + b"\0" + password.encode()
    m.authenticate("PLAIN", lambda _: pieno)
    return m


def controlla(esito, cosa):
    if esito[0] != "OK":
        sys.exit("%s: %r" % (cosa, esito))


def messaggio(i):
    corpo = ("Riga %d del messaggio numero %d, scritta per la prova.\r\n" % (0, i)) * 30
    return (
        "From: Mittente %d <mittente%d@example.org>\r\n"
        "To: utente@example.org\r\n"
        "Subject: Messaggio di prova %d\r\n"
        "Date: Mon, 01 Jan 2024 %02d:%02d:%02d +0000\r\n"
        "Message-ID: <prova-%d@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "\r\n" % (i, i % 97, i, (i // 3600) % 24, (i // 60) % 60, i % 60, i) + corpo
    ).encode()


def riempi(m, cartella, n, primo=0):
    # MULTIAPPEND: one command (one mailbox transaction) per batch of messages.
    lotto = 500
    for inizio in range(primo, primo + n, lotto):
        fine = min(primo + n, inizio + lotto)
        dati = bytearray(b"R%d APPEND %s" % (inizio, cartella.encode()))
        for i in range(inizio, fine):
            msg = messaggio(i)
            dati += b" {%d+}\r\n" % len(msg) + msg
        dati += b"\r\n"
        m.send(bytes(dati))
        while True:
            riga = m.readline()
            if not riga:
                sys.exit("connection closed")
            if riga.startswith(b"R%d " % inizio):
                if b" OK " not in riga:
                    sys.exit(riga.decode(errors="replace"))
                break


def main():
    porta, utente, password, comando = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    m = accedi(porta, utente, password)
    if comando == "prepara":
        for nome, uso in (("Drafts", "\\Drafts"), ("Sent", "\\Sent"), ("Trash", "\\Trash")):
            controlla(m._simple_command("CREATE", nome, "(USE (%s))" % uso), "CREATE " + nome)
    elif comando == "aggiungi":
        with open(sys.argv[6], "rb") as f:
            controlla(m.append(sys.argv[5], None, None, f.read()), "APPEND")
    elif comando == "riempi":
        riempi(m, sys.argv[5], int(sys.argv[6]), int(sys.argv[7]) if len(sys.argv) > 7 else 0)
    else:
        sys.exit("unknown command " + comando)
    m.logout()


if __name__ == "__main__":
    main()
