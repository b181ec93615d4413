#!/usr/bin/python3
"""Reads every message file given on the command line with Python's email package and prints, for
each one, what the differential test compares: the leaves of the MIME tree (media type, file name,
decoded bytes as length and FNV-1a 64 hash), the From and To addresses and the date.

Output, one record a line, fields separated by tabs, texts as hex of their UTF-8 bytes:
  M <file>
  A <header> <hex address> <hex name>
  D <utc seconds> <offset minutes> | D -
  L <media type> <hex file name | -> <length | -1> <fnv hex | -> <text fnv | ->
    (the text is given for text/plain and text/html leaves whose charset Python knows, or "us-ascii"
    when none is named, undecodable bytes replaced)
  E
"""
import email
import email.utils
import sys


def fnv(b):
    h = 0xcbf29ce484222325
    for c in b:
        h ^= c
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "%016x" % h


def testo(s):
    """Header text as the model reads 8-bit bytes: UTF-8 when valid, else Windows-1252."""
    if s is None:
        return None
    s = str(s)
    b = s.encode("utf-8", "surrogateescape")
    try:
        return b.decode("utf-8")
    except UnicodeDecodeError:
        return b.decode("cp1252", "replace")


def h(s):
    return s.encode("utf-8", "surrogateescape").hex() if s else "-"


def foglie(m, out):
    tipo = m.get_content_type()
    if m.is_multipart() and tipo.startswith("multipart/") and m.get_payload():
        for p in m.get_payload():
            foglie(p, out)
        return
    if tipo == "message/rfc822" or m.is_multipart():
        out.append((tipo, testo(m.get_filename()), None, None))
        return
    try:
        dati = m.get_payload(decode=True)
    except Exception:
        dati = None
    t = None
    if dati is not None and tipo in ("text/plain", "text/html"):
        try:
            t = dati.decode(m.get_content_charset() or "us-ascii", "replace")
        except LookupError:
            t = None
    out.append((tipo, testo(m.get_filename()), dati, t))


def main():
    for percorso in sys.argv[1:]:
        with open(percorso, "rb") as f:
            m = email.message_from_bytes(f.read())
        print("M\t" + percorso.rsplit("/", 1)[-1])
        for nome in ("from", "to"):
            valori = [testo(v) for v in m.get_all(nome, [])]
            for n, a in email.utils.getaddresses(valori):
                if a:
                    print("A\t%s\t%s\t%s" % (nome, h(a), h(n)))
        d = m.get("date")
        t = email.utils.parsedate_tz(testo(d)) if d is not None else None
        if t is None:
            print("D\t-")
        else:
            try:
                print("D\t%d\t%d" % (email.utils.mktime_tz(t), (t[9] or 0) // 60))
            except (OverflowError, ValueError):
                print("D\t-")
        out = []
        foglie(m, out)
        for tipo, nome, dati, t in out:
            ft = fnv(t.encode("utf-8", "surrogatepass")) if t is not None else "-"
            if dati is None:
                print("L\t%s\t%s\t-1\t-\t-" % (tipo, h(nome)))
            else:
                print("L\t%s\t%s\t%d\t%s\t%s" % (tipo, h(nome), len(dati), fnv(dati), ft))
        print("E")


main()
