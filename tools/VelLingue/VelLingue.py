#!/usr/bin/python3
"""Writes the Italian master table of the program's texts, resources/lingue/lingue.modello.txt.

Every user-visible text is written in the code as T("Key", "Italian text"), as
P("Key", count, "singular", "plural") for plurals (keys Key.one and Key.other), or, for a key chosen
at run time, as WTesto{"Key", "Italian text"}. This tool collects them from the program's sources
(everything but tests/, tools/ and build folders), in the order of the sorted file paths and of their
place in each file, and writes one "key=text" line each under the master's header.

  VelLingue.py              rewrite the master
  VelLingue.py --controlla  exit 1 when the committed master differs from what the sources give, or
                            when a key of the master is missing from the English table
"""

import os
import re
import sys

RADICE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MASTER = os.path.join("resources", "lingue", "lingue.modello.txt")
INGLESE = os.path.join("resources", "lingue", "lingue.en.txt")
INTESTAZIONE = "# Tutti i testi di Velastro in italiano (generato da tools/VelLingue: non modificare a mano)"
ESCLUSE = {"tests", "tools", "bench", ".git", "resources", "deps", "scripts", "cmake"}

LETTERALE = r'"(?:[^"\\\n]|\\.)*"'
LETTERALI = r'(?:%s\s*)+' % LETTERALE
RE_T = re.compile(r'\bT\(\s*(%s)\s*,\s*(%s)\)' % (LETTERALE, LETTERALI))
RE_TESTO = re.compile(r'\bWTesto\s*\{\s*(%s)\s*,\s*(%s)\}' % (LETTERALE, LETTERALI))
RE_P = re.compile(r'\bP\(\s*(%s)\s*,' % LETTERALE)
RE_UN_LETTERALE = re.compile(LETTERALE)


def decodifica(sorgente):
    """The bytes of adjacent C++ string literals, decoded as UTF-8."""
    dati = bytearray()
    for lett in RE_UN_LETTERALE.findall(sorgente):
        s = lett[1:-1]
        i = 0
        while i < len(s):
            c = s[i]
            if c != "\\":
                dati += c.encode("utf-8")
                i += 1
                continue
            e = s[i + 1]
            i += 2
            if e == "x":
                m = re.match(r"[0-9a-fA-F]+", s[i:])
                dati.append(int(m.group(0), 16) & 0xFF)
                i += len(m.group(0))
            elif e in "01234567":
                m = re.match(r"[0-7]{1,3}", s[i - 1:])
                dati.append(int(m.group(0), 8) & 0xFF)
                i += len(m.group(0)) - 1
            else:
                dati += {"n": b"\n", "r": b"\r", "t": b"\t", "\\": b"\\", '"': b'"', "'": b"'",
                         "?": b"?", "a": b"\a", "b": b"\b", "f": b"\f", "v": b"\v"}[e]
    return dati.decode("utf-8")


def argomenti(testo, inizio):
    """Top-level arguments of a call whose '(' has just been passed, and the end position."""
    args, attuale, livello, i = [], [], 0, inizio
    while i < len(testo):
        c = testo[i]
        if c == '"' or c == "'":
            m = re.compile(r"%s(?:[^%s\\\n]|\\.)*%s" % (c, c, c)).match(testo, i)
            if not m:
                return None, i
            attuale.append(m.group(0))
            i = m.end()
            continue
        if c in "([{":
            livello += 1
        elif c in ")]}":
            if livello == 0:
                args.append("".join(attuale).strip())
                return args, i + 1
            livello -= 1
        elif c == "," and livello == 0:
            args.append("".join(attuale).strip())
            attuale = []
            i += 1
            continue
        attuale.append(c)
        i += 1
    return None, i


def senza_commenti(testo):
    """The source with comments blanked out (string literals kept)."""
    out, i = [], 0
    while i < len(testo):
        if testo.startswith("//", i):
            j = testo.find("\n", i)
            j = len(testo) if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif testo.startswith("/*", i):
            j = testo.find("*/", i + 2)
            j = len(testo) if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", testo[i:j]))
            i = j
        elif testo[i] == '"':
            m = re.compile(LETTERALE).match(testo, i)
            j = m.end() if m else i + 1
            out.append(testo[i:j])
            i = j
        else:
            out.append(testo[i])
            i += 1
    return "".join(out)


def voci_di(testo):
    """(position, key, Italian text) of every text of one source file."""
    testo = senza_commenti(testo)
    voci = []
    for m in RE_T.finditer(testo):
        voci.append((m.start(), decodifica(m.group(1)), decodifica(m.group(2))))
    for m in RE_TESTO.finditer(testo):
        voci.append((m.start(), decodifica(m.group(1)), decodifica(m.group(2))))
    for m in RE_P.finditer(testo):
        args, _ = argomenti(testo, m.end())
        if not args or len(args) != 3:
            continue
        uno, altri = args[1], args[2]
        if not re.fullmatch(LETTERALI, uno + " ") or not re.fullmatch(LETTERALI, altri + " "):
            continue
        chiave = decodifica(m.group(1))
        voci.append((m.start(), chiave + ".one", decodifica(uno)))
        voci.append((m.start() + 1, chiave + ".other", decodifica(altri)))
    voci.sort(key=lambda v: v[0])
    return voci


def sorgenti(radice):
    for cartella, sotto, file in os.walk(radice):
        rel = os.path.relpath(cartella, radice)
        if rel == ".":
            sotto[:] = [s for s in sotto if s not in ESCLUSE and not s.startswith("build")]
        sotto.sort()
        for f in sorted(file):
            if f.endswith((".cpp", ".h", ".hpp", ".cc")):
                yield os.path.join(cartella, f)


def sfuggi(testo):
    return testo.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def master(radice):
    visti, righe, avvisi = {}, [INTESTAZIONE], []
    for percorso in sorted(sorgenti(radice), key=lambda p: os.path.relpath(p, radice)):
        with open(percorso, encoding="utf-8") as f:
            testo = f.read()
        for _, chiave, italiano in voci_di(testo):
            if chiave in visti:
                if visti[chiave] != italiano:
                    avvisi.append("%s: la chiave %s ha due testi: %r e %r" % (
                        os.path.relpath(percorso, radice), chiave, visti[chiave], italiano))
                continue
            if not chiave.strip() or "=" in chiave or chiave != chiave.strip():
                avvisi.append("%s: chiave non valida %r" % (os.path.relpath(percorso, radice), chiave))
                continue
            visti[chiave] = italiano
            righe.append("%s=%s" % (chiave, sfuggi(italiano)))
    return "\n".join(righe) + "\n", list(visti), avvisi


def chiavi_tabella(testo):
    """The keys of a table file, by the program's own reading rules."""
    chiavi = set()
    for riga in testo.replace("\r\n", "\n").split("\n"):
        while riga.startswith("\ufeff"):
            riga = riga[1:]
        if not riga or riga.startswith("#") or "=" not in riga or riga.startswith("="):
            continue
        k = riga.split("=", 1)[0].strip()
        if k:
            chiavi.add(k)
    return chiavi


def main(argv):
    radice = RADICE
    controlla = "--controlla" in argv
    for a in argv:
        if a.startswith("--radice="):
            radice = a.split("=", 1)[1]
    testo, chiavi, avvisi = master(radice)
    for a in avvisi:
        print("VelLingue: " + a, file=sys.stderr)
    percorso = os.path.join(radice, MASTER)
    if not controlla:
        os.makedirs(os.path.dirname(percorso), exist_ok=True)
        with open(percorso, "w", encoding="utf-8", newline="") as f:
            f.write(testo)
        print("VelLingue: %d chiavi in %s" % (len(chiavi), MASTER))
        return 0
    errori = []
    try:
        with open(percorso, encoding="utf-8", newline="") as f:
            if f.read() != testo:
                errori.append("%s non corrisponde ai testi del programma: rigeneralo con tools/VelLingue/VelLingue.py" % MASTER)
    except FileNotFoundError:
        errori.append("%s manca" % MASTER)
    try:
        with open(os.path.join(radice, INGLESE), encoding="utf-8-sig", newline="") as f:
            inglesi = chiavi_tabella(f.read())
        for k in chiavi:
            if k not in inglesi:
                errori.append("%s: manca la chiave %s" % (INGLESE, k))
    except FileNotFoundError:
        errori.append("%s manca" % INGLESE)
    # Every table: CRLF line ends only, and no key twice (a merge that joins two copies of a table
    # leaves both, and the later text silently wins).
    cartella = os.path.dirname(os.path.join(radice, INGLESE))
    for nome in sorted(os.listdir(cartella)):
        if not (nome.startswith("lingue.") and nome.endswith(".txt")) or nome == os.path.basename(MASTER):
            continue
        with open(os.path.join(cartella, nome), encoding="utf-8-sig", newline="") as f:
            contenuto = f.read()
        if "\n" in contenuto.replace("\r\n", ""):
            errori.append("%s: righe che non finiscono con CRLF" % nome)
        viste = set()
        for riga in contenuto.replace("\r\n", "\n").split("\n"):
            if not riga or riga.startswith("#") or "=" not in riga or riga.startswith("="):
                continue
            k = riga.split("=", 1)[0].strip()
            if k in viste:
                errori.append("%s: la chiave %s compare due volte" % (nome, k))
            viste.add(k)
    if avvisi:
        errori.extend(avvisi)
    for e in errori:
        print("VelLingue: " + e, file=sys.stderr)
    if not errori:
        print("VelLingue: %d chiavi, tabella inglese completa" % len(chiavi))
    return 1 if errori else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
