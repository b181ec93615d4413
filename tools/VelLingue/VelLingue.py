#!/usr/bin/python3
"""Writes the Italian master table of the program's texts, resources/lingue/lingue.modello.txt.

Every user-visible text is written in the code as T("Key", "Italian text"), as
P("Key", count, "singular", "plural"[, shown count]) for plurals (keys Key.one and Key.other), or, for a key chosen
at run time, as WTesto{"Key", "Italian text"}. A helper that takes a key and its text as parameters
and hands them on to T(key, text) counts too: the literals its calls pass in those places are texts
like any other. This tool collects them from the program's sources (everything but tests/, tools/
and build folders), in the order of the sorted file paths and of their place in each file, and
writes one "key=text" line each under the master's header.

  VelLingue.py              rewrite the master
  VelLingue.py --controlla  exit 1 when the committed master differs from what the sources give, or
                            when a key of the master is missing from one of the nine tables (a
                            plural key needs the forms its language's plural rules pick)
"""

import os
import re
import sys

RADICE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MASTER = os.path.join("resources", "lingue", "lingue.modello.txt")
INGLESE = os.path.join("resources", "lingue", "lingue.en.txt")
# The languages of the interface besides Italian, each with the plural forms its counts pick
# (WTranslate::CategoriaPer); the Italian master itself carries "one" and "other".
LINGUE = {
    "en": ("one", "other"), "de": ("one", "other"), "fr": ("one", "other"), "es": ("one", "other"),
    "ru": ("one", "few", "many"), "ar": ("zero", "one", "two", "few", "many", "other"),
    "ja": ("other",), "zh-Hans": ("other",),
}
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


RE_T_INOLTRATO = re.compile(r'\bT\(\s*([A-Za-z_]\w*)\s*,\s*([A-Za-z_]\w*)\s*\)')
RE_FIRMA = re.compile(r'(?:\bauto\s+([A-Za-z_]\w*)\s*=\s*\[[^\]]*\]\s*\(|\b([A-Za-z_]\w*)\s*\()')


def nome_parametro(dichiarazione):
    """The name a parameter declaration gives ("const char* chiave = nullptr" gives "chiave")."""
    dichiarazione = dichiarazione.split("=", 1)[0].strip()
    m = re.search(r"([A-Za-z_]\w*)\s*(?:\[\s*\])?$", dichiarazione)
    return m.group(1) if m else ""


def inoltri(testo):
    """{helper name: [(key place, text place)]} for each function or lambda of the file that hands
    two of its parameters on to T(key, text)."""
    trovati = {}
    for m in RE_T_INOLTRATO.finditer(testo):
        chiave, italiano = m.group(1), m.group(2)
        # The nearest signature before the call whose parameters name both.
        for f in reversed(list(RE_FIRMA.finditer(testo, max(0, m.start() - 4000), m.start()))):
            nome = f.group(1) or f.group(2)
            if nome in ("T", "P", "if", "for", "while", "switch", "return", "sizeof", "catch"):
                continue
            args, _ = argomenti(testo, f.end())
            if not args:
                continue
            nomi = [nome_parametro(a) for a in args]
            if chiave in nomi and italiano in nomi:
                posto = (nomi.index(chiave), nomi.index(italiano))
                if posto not in trovati.setdefault(nome, []):
                    trovati[nome].append(posto)
                break
    return trovati


def voci_di(testo, aiutanti=None):
    """(position, key, Italian text) of every text of one source file."""
    testo = senza_commenti(testo)
    voci = []
    aiutanti = dict(aiutanti or {})
    for nome, posti in inoltri(testo).items():
        aiutanti.setdefault(nome, [])
        aiutanti[nome] = aiutanti[nome] + [p for p in posti if p not in aiutanti[nome]]
    for nome, posti in aiutanti.items():
        for m in re.finditer(r"(?<![\w.>:])%s\s*\(" % re.escape(nome), testo):
            args, _ = argomenti(testo, m.end())
            if not args:
                continue
            for k, t in posti:
                if max(k, t) >= len(args):
                    continue
                if re.fullmatch(LETTERALE, args[k]) and re.fullmatch(LETTERALI, args[t] + " "):
                    voci.append((m.start() + k, decodifica(args[k]), decodifica(args[t])))
    for m in RE_T.finditer(testo):
        voci.append((m.start(), decodifica(m.group(1)), decodifica(m.group(2))))
    for m in RE_TESTO.finditer(testo):
        voci.append((m.start(), decodifica(m.group(1)), decodifica(m.group(2))))
    for m in RE_P.finditer(testo):
        args, _ = argomenti(testo, m.end())
        # key, count, singular, plural and, optionally, the count as shown
        if not args or len(args) not in (3, 4):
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
    percorsi = sorted(sorgenti(radice), key=lambda p: os.path.relpath(p, radice))
    testi = {}
    for percorso in percorsi:
        with open(percorso, encoding="utf-8") as f:
            testi[percorso] = f.read()
    # Helpers declared in headers serve every file; those of a .cpp only that file.
    comuni = {}
    for percorso in percorsi:
        if percorso.endswith((".h", ".hpp")):
            for nome, posti in inoltri(senza_commenti(testi[percorso])).items():
                comuni.setdefault(nome, [])
                comuni[nome] += [p for p in posti if p not in comuni[nome]]
    for percorso in percorsi:
        for _, chiave, italiano in voci_di(testi[percorso], comuni):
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


def chiavi_richieste(chiavi, forme):
    """The keys a table must hold: each plain key, and for each plural text (Key.one and Key.other
    in the master) the forms its language picks."""
    insieme = set(chiavi)
    richieste = []
    for k in chiavi:
        base, _, forma = k.rpartition(".")
        if base and forma in ("one", "other") and base + ".one" in insieme and base + ".other" in insieme:
            if forma == "one":
                richieste += ["%s.%s" % (base, f) for f in forme]
            continue
        richieste.append(k)
    return richieste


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
    cartella = os.path.dirname(os.path.join(radice, INGLESE))
    for codice, forme in LINGUE.items():
        nome = "lingue.%s.txt" % codice
        try:
            with open(os.path.join(cartella, nome), encoding="utf-8-sig", newline="") as f:
                presenti = chiavi_tabella(f.read())
        except FileNotFoundError:
            errori.append("%s manca" % nome)
            continue
        for k in chiavi_richieste(chiavi, forme):
            if k not in presenti:
                errori.append("%s: manca la chiave %s" % (nome, k))
    # Every table: CRLF line ends only, and no key twice (a merge that joins two copies of a table
    # leaves both, and the later text silently wins).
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
        print("VelLingue: %d chiavi, tutte le %d tabelle complete" % (len(chiavi), len(LINGUE)))
    return 1 if errori else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
