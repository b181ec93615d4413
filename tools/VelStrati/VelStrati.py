#!/usr/bin/python3
"""Checks the layering of the source tree.

Reads the library directories from the root CMakeLists.txt (the `set(VEL_DIRS ...)` list, lowest
layer first, plus app/), each directory's `vel_library(NAME ... DEPS ...)` and every `#include "..."`
of its sources, and reports:
  - an include of a library that the including library does not declare;
  - a declared library dependency that no source of the library includes;
  - a dependency that points up the list, or sideways into a sibling of the same layer;
  - a directory list that is not in layer order;
  - Qt included or linked by any library outside ui/;
  - two global classes of the same name (the program links every library: an ODR violation);
  - an engine family that reaches another family or the engine object. A family's files open with
    "// Engine family: <name>"; the engine object's header opens with "// Engine object:". A family
    may include the core and the narrow interfaces (any other header), never a header of another
    family nor the engine object's: what it needs of a neighbour comes through one interface
    handed to its constructor.

Usage: VelStrati.py [ROOT]   (ROOT defaults to the repository this file is in)
Exit status 0 when the tree is clean, 1 with one line per problem otherwise.
"""

import os
import re
import sys

# The layers, lowest first. Top folders on one row are siblings: neither may use the other.
STRATI = [
    ["foundation"],
    ["net"],
    ["mail"],
    ["security", "groupware", "render"],
    ["engine"],
    ["import", "assistant"],
    ["ui"],
    ["app"],
]
RANGO = {cima: i for i, riga in enumerate(STRATI) for cima in riga}
SORGENTI = (".h", ".hpp", ".cpp", ".cc", ".c", ".in")


def leggi(percorso):
    with open(percorso, encoding="utf-8", errors="replace") as f:
        return f.read()


def senza_commenti_cmake(testo):
    return "\n".join(riga.split("#", 1)[0] for riga in testo.splitlines())


def chiamata(testo, nome):
    """The argument text of the first `nome(...)` call, nested parentheses included."""
    m = re.search(r"\b" + re.escape(nome) + r"\s*\(", testo)
    if not m:
        return None
    profondita, i = 1, m.end()
    while i < len(testo) and profondita:
        if testo[i] == "(":
            profondita += 1
        elif testo[i] == ")":
            profondita -= 1
        i += 1
    return testo[m.end():i - 1]


def cartelle(radice, problemi):
    testo = senza_commenti_cmake(leggi(os.path.join(radice, "CMakeLists.txt")))
    m = re.search(r"\bset\s*\(\s*VEL_DIRS\b([^)]*)\)", testo)
    if not m:
        problemi.append("CMakeLists.txt: manca l'elenco set(VEL_DIRS ...)")
        return []
    elenco = m.group(1).split()
    ranghi = []
    for c in elenco:
        cima = c.split("/")[0]
        if cima not in RANGO:
            problemi.append(f"CMakeLists.txt: {c}: cartella fuori dagli strati noti")
            continue
        if not os.path.isfile(os.path.join(radice, c, "CMakeLists.txt")):
            problemi.append(f"CMakeLists.txt: {c}: cartella elencata senza CMakeLists.txt")
        ranghi.append((RANGO[cima], c))
    for (r1, c1), (r2, c2) in zip(ranghi, ranghi[1:]):
        if r2 < r1:
            problemi.append(f"CMakeLists.txt: {c2} viene dopo {c1} ma sta in uno strato più basso")
    if os.path.isfile(os.path.join(radice, "app", "CMakeLists.txt")):
        elenco.append("app")
    return elenco


def librerie(radice, elenco, problemi):
    """dir -> (name, [declared vel_ deps], [other deps])"""
    esito = {}
    for c in elenco:
        if not os.path.isfile(os.path.join(radice, c, "CMakeLists.txt")):
            continue
        testo = senza_commenti_cmake(leggi(os.path.join(radice, c, "CMakeLists.txt")))
        argomenti = chiamata(testo, "vel_library")
        if argomenti is None:
            problemi.append(f"{c}/CMakeLists.txt: nessuna vel_library")
            continue
        parole = argomenti.split()
        nome, dipendenze, altre, sezione = None, [], [], None
        for p in parole:
            if p in ("NAME", "DEPS", "SOURCES"):
                sezione = p
            elif p == "OTTIMIZZATA":  # an option without values
                sezione = None
            elif sezione == "NAME":
                nome = p
            elif sezione == "DEPS":
                (dipendenze if p.startswith("vel_") else altre).append(p)
        for m in re.finditer(r"target_link_libraries\s*\(([^)]*)\)", testo):
            altre.extend(x for x in m.group(1).split() if x.startswith("Qt"))
        esito[c] = (nome, dipendenze, altre)
    return esito


def sorgenti(radice, cartella):
    base = os.path.join(radice, cartella)
    for nome in sorted(os.listdir(base)):
        if nome.endswith(SORGENTI) and os.path.isfile(os.path.join(base, nome)):
            yield os.path.join(cartella, nome), leggi(os.path.join(base, nome))


def proprietaria(include, elenco):
    """The library directory an include path belongs to (longest prefix), or None."""
    migliore = None
    for c in elenco:
        if include.startswith(c + "/") and os.path.dirname(include) == c:
            if migliore is None or len(c) > len(migliore):
                migliore = c
    return migliore


def strato_permesso(da, a, posizione):
    """True when directory `da` may depend on directory `a`."""
    cima_da, cima_a = da.split("/")[0], a.split("/")[0]
    if RANGO[cima_a] > RANGO[cima_da]:
        return False
    if RANGO[cima_a] == RANGO[cima_da] and cima_a != cima_da:
        return False  # a sibling of the same layer
    return posizione[a] < posizione[da]


def togli_commenti_cpp(testo):
    testo = re.sub(r"/\*.*?\*/", " ", testo, flags=re.S)
    testo = re.sub(r"//[^\n]*", "", testo)
    testo = re.sub(r'R"([^(]*)\((.*?)\)\1"', '""', testo, flags=re.S)
    testo = re.sub(r'"(\\.|[^"\\\n])*"', '""', testo)
    testo = re.sub(r"'(\\.|[^'\\\n])*'", "''", testo)
    return testo


def classi_globali(testo):
    """Names of classes and structs defined at global scope (outside every namespace, function
    and class) in one source text."""
    testo = togli_commenti_cpp(testo)
    nomi = []
    pila = []  # one entry per open brace: True when it opened a named or unnamed namespace
    in_blocco = 0  # braces open that are not namespaces
    for m in re.finditer(r"[{}]|\bnamespace\b[^;{]*\{|\b(?:class|struct)\s+(?:\[\[[^\]]*\]\]\s*)?([A-Za-z_]\w*)(?:\s+final)?\s*(?::(?!:)[^;{]*)?\{", testo):
        t = m.group(0)
        if t == "}":
            if pila:
                if not pila.pop():
                    in_blocco -= 1
            continue
        if t == "{":
            pila.append(False)
            in_blocco += 1
            continue
        if t.startswith("namespace"):
            pila.append(True)
            continue
        # A class or struct definition.
        if in_blocco == 0 and not any(pila):
            prima = testo[max(0, m.start() - 20):m.start()]
            if not re.search(r"\benum\s*$", prima):
                nomi.append(m.group(1))
        pila.append(False)
        in_blocco += 1
    return nomi


def intestazione(testo):
    """The first comment line of a source (after `#pragma once` and blank lines), or ""."""
    for riga in testo.splitlines():
        r = riga.strip()
        if not r or r.startswith("#pragma"):
            continue
        return r if r.startswith("//") else ""
    return ""


def famiglia_di(testo):
    """The engine family a source belongs to, "" for the engine object, None for anything else."""
    r = intestazione(testo)
    m = re.match(r"//\s*Engine family:\s*([^.(:]+)", r)
    if m:
        return m.group(1).strip()
    if re.match(r"//\s*Engine object:", r):
        return ""
    return None


def controlla_famiglie(radice, elenco, problemi):
    """Engine families include neither another family's header nor the engine object's."""
    di = {}  # source path -> family ("" for the engine object)
    testi = {}
    for c in elenco:
        if not os.path.isdir(os.path.join(radice, c)):
            continue
        for file, testo in sorgenti(radice, c):
            f = famiglia_di(testo)
            if f is not None:
                di[file] = f
                testi[file] = testo
    for file, f in sorted(di.items()):
        if f == "":
            continue
        for n, riga in enumerate(testi[file].splitlines(), 1):
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', riga)
            if not m or m.group(1) not in di:
                continue
            altra = di[m.group(1)]
            if altra == "":
                problemi.append(f"{file}:{n}: la famiglia {f} include l'oggetto del motore ({m.group(1)})")
            elif altra != f:
                problemi.append(f"{file}:{n}: la famiglia {f} include {m.group(1)} della famiglia {altra}")


def controlla(radice):
    problemi = []
    elenco = cartelle(radice, problemi)
    libs = librerie(radice, elenco, problemi)
    posizione = {c: i for i, c in enumerate(elenco)}
    per_nome = {v[0]: c for c, v in libs.items()}
    classi = {}
    for c, (nome, dichiarate, altre) in libs.items():
        cartelle_dichiarate = set()
        for d in dichiarate:
            if d not in per_nome:
                problemi.append(f"{c}: dipende da {d}, che non è una libreria dell'elenco")
                continue
            a = per_nome[d]
            cartelle_dichiarate.add(a)
            if not strato_permesso(c, a, posizione):
                problemi.append(f"{c}: la dipendenza {d} ({a}) va verso l'alto o di lato")
        if not c.startswith("ui/") and any(x.startswith("Qt") for x in altre):
            problemi.append(f"{c}: collega Qt fuori da ui/")
        usate = set()
        for file, testo in sorgenti(radice, c):
            for n, riga in enumerate(testo.splitlines(), 1):
                m = re.match(r'\s*#\s*include\s*([<"])([^>"]+)[>"]', riga)
                if not m:
                    continue
                inc = m.group(2)
                if not c.startswith("ui/") and m.group(1) == "<" and re.match(r"Q[A-Za-z]", inc):
                    problemi.append(f"{file}:{n}: include Qt ({inc}) fuori da ui/")
                    continue
                if m.group(1) != '"':
                    continue
                a = proprietaria(inc, elenco)
                if a is None or a == c:
                    continue
                usate.add(a)
                if a not in cartelle_dichiarate:
                    problemi.append(f"{file}:{n}: include {inc} di {a}, che {nome} non dichiara tra le dipendenze")
            if file.endswith((".h", ".hpp", ".cpp", ".cc")):
                for k in classi_globali(testo):
                    classi.setdefault(k, []).append(file)
        for a in sorted(cartelle_dichiarate - usate):
            problemi.append(f"{c}: dichiara {libs[a][0]} ({a}) ma non ne include nulla")
    controlla_famiglie(radice, elenco, problemi)
    for k, dove in sorted(classi.items()):
        file_distinti = sorted(set(dove))
        if len(file_distinti) > 1:
            problemi.append(f"classe globale {k} definita in più file: {', '.join(file_distinti)}")
    return problemi


def main():
    radice = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    problemi = controlla(radice)
    for p in problemi:
        print(p)
    if problemi:
        print(f"VelStrati: {len(problemi)} problemi")
        return 1
    print("VelStrati: strati in ordine")
    return 0


if __name__ == "__main__":
    sys.exit(main())
