#!/usr/bin/python3
"""Writes the order in which the linker lays out the program's functions (cmake/ordine-funzioni.txt).

A long mail pass runs a small part of the program's code, but the kernel maps a program's pages 64 KB
at a time around each one touched: code spread over the whole text keeps nearly all of it resident.
Listing the functions a pass runs, hottest first, lets lld place them side by side
(--symbol-ordering-file), so the pass touches a few dense blocks instead. The list is a hint only:
a function renamed or gone since the profile is skipped by the linker, a new one goes where it
would go without the list.

The profiles are callgrind outputs of release builds (run with --demangle=no, so the names are the
symbols the linker sees). The committed list comes from three groups, in this order:

  # 1. the pull bench's passes (1 and 4 connections, nothing new), each child (the engine's own
  #    program, bench_engine_posta_giro_passo) under callgrind
  VELASTRO_BENCH_PROFILO="valgrind --tool=callgrind --demangle=no --callgrind-out-file=/tmp/cg/giro.%p" \\
    build/rel/bench/engine/posta/bench_engine_posta_giro 20000 5 senza-mbsync
  # 2. the same with the bench's memory sampler on (VELASTRO_BENCH_MAPPE=1), 2000 messages
  # 3. the program's start-up up to the window, on an empty profile
  HOME=/tmp/vuoto QT_QPA_PLATFORM=offscreen VELASTRO_CHIUDI_DOPO_AVVIO=1 \\
    valgrind --tool=callgrind --demangle=no --callgrind-out-file=/tmp/cg/avvio.%p build/rel/app/velastro
  tools/VelOrdine/VelOrdine.py $(ls /tmp/cg/giro.* | paste -sd,) ... $(ls /tmp/cg/avvio.* | paste -sd,)

A profile of 2,000 messages misses about 20 of the functions one of 20,000 runs (the term table and
the index snapshot on disk), and each function left out keeps a 64 KB stretch of the text resident
on its own: profile group 1 at 20,000. The list need not be remade for every change, only when the
pass's code has moved on (--controlla tells how much of it a build still finds). The files of one
group must come from one program file: a group lists the functions of the program that ran the most
of them, so profiles of another build of the same program go in a group of their own.

When only the pull has moved on, the start-up group need not be profiled again: --dopo LIST puts
the functions of an earlier list that the new profiles do not name after them, in that list's order.
The pull the user runs is the window's: its list, folder tree and archive watcher run code of their
own beside the engine's, which the engine's profiles never name (about 650 functions, each left to
lie where the linker puts it). The committed list of this turn was made from the engine's pull at
20,000 messages, then the window's (the pulling child of bench_engine_posta_finestra under
callgrind, 5,000 messages), then the sampler's group, then the list before it:

  VELASTRO_BENCH_PROFILO="valgrind --tool=callgrind --demangle=no --callgrind-out-file=/tmp/cg/fin.%p" \\
    build/rel/bench/engine/posta/bench_engine_posta_finestra 5000 5 senza-mbsync
  tools/VelOrdine/VelOrdine.py --dopo cmake/ordine-funzioni.txt $(ls /tmp/cg/giro.* | paste -sd,) \\
    $(ls /tmp/cg/fin.* | paste -sd,) $(ls /tmp/cg/mappe.* | paste -sd,)

Usage:
  VelOrdine.py [-o FILE] [--dopo LIST] GROUP [GROUP...]     GROUP: callgrind files joined by commas
  VelOrdine.py --controlla FILE PROGRAM       how many listed functions PROGRAM still defines

Each group's functions come after those of the groups before it (the first group is the one whose
pages matter most), each group hottest first. Only the functions of the profiled program itself are
listed (never those of shared libraries), and only symbols defined by the project's own code or the
static libraries it links.
"""

import collections
import os
import re
import subprocess
import sys

RIGA_NOME = re.compile(r"^(c?)(ob|fn|fl|fi|fe)=(?:\((\d+)\))?\s*(.*)$")


def Costi(percorso):
    """{(object, function): self instructions} of one callgrind output."""
    nomi = {"ob": {}, "fn": {}, "fl": {}}
    ob = fn = None
    costi = collections.Counter()
    chiamata = False
    with open(percorso, errors="replace") as f:
        for riga in f:
            riga = riga.rstrip("\n")
            m = RIGA_NOME.match(riga)
            if m:
                chiamato, tipo, numero, nome = m.groups()
                tipo = "fl" if tipo in ("fi", "fe") else tipo
                if numero is not None:
                    if nome:
                        nomi[tipo][numero] = nome
                    else:
                        nome = nomi[tipo].get(numero, "")
                if not chiamato:
                    if tipo == "ob":
                        ob = nome
                    elif tipo == "fn":
                        fn = nome
                continue
            if riga.startswith("calls="):
                # The next cost line is the call's inclusive cost, not the caller's own.
                chiamata = True
                continue
            if riga[:1].isdigit() or riga[:1] in "+-*":
                if chiamata:
                    chiamata = False
                    continue
                parti = riga.split()
                if len(parti) >= 2 and fn and ob:
                    try:
                        costi[(ob, fn)] += int(parti[1])
                    except ValueError:
                        pass
                elif len(parti) == 1 and fn and ob:
                    costi[(ob, fn)] += 0
    return costi


def Simbolo(nome):
    """The symbol behind a callgrind function name, or None (addresses, unknowns)."""
    nome = nome.split("'")[0]  # "name'2": a recursion level
    if not nome or nome.startswith("0x") or nome == "???" or " " in nome:
        return None
    return nome


def Ordine(gruppi):
    visti = set()
    righe = []
    for gruppo in gruppi:
        costi = collections.Counter()
        for percorso in gruppo:
            costi.update(Costi(percorso))
        # The profiled program: the object that ran the most of the functions of any object whose
        # name is not a shared library's.
        programmi = collections.Counter(ob for (ob, _fn) in costi if ".so" not in os.path.basename(ob) and ob != "???")
        if not programmi:
            continue
        programma = programmi.most_common(1)[0][0]
        per_simbolo = collections.Counter()
        for (ob, fn), c in costi.items():
            s = Simbolo(fn)
            if ob == programma and s:
                per_simbolo[s] += c
        for s, _c in sorted(per_simbolo.items(), key=lambda v: (-v[1], v[0])):
            if s not in visti:
                visti.add(s)
                righe.append(s)
    return righe


def Controlla(elenco, programma):
    with open(elenco) as f:
        voluti = [r.strip() for r in f if r.strip() and not r.startswith("#")]
    definiti = set()
    uscita = subprocess.run(["nm", "--defined-only", programma], capture_output=True, text=True, check=True).stdout
    for riga in uscita.splitlines():
        parti = riga.split()
        if len(parti) == 3:
            definiti.add(parti[2])
    mancanti = [s for s in voluti if s not in definiti]
    print(f"{len(voluti) - len(mancanti)} of {len(voluti)} listed functions defined in {programma}")
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == "--controlla":
        return Controlla(argv[2], argv[3])
    uscita = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "cmake", "ordine-funzioni.txt"))
    args = argv[1:]
    dopo = None
    while len(args) >= 2 and args[0] in ("-o", "--dopo"):
        if args[0] == "-o":
            uscita = args[1]
        else:
            dopo = args[1]
        args = args[2:]
    if not args:
        print(__doc__, file=sys.stderr)
        return 2
    righe = Ordine([g.split(",") for g in args])
    if dopo:
        # Read whole before the list is written again (LIST may be the output file itself).
        with open(dopo) as f:
            prima = [r.strip() for r in f if r.strip() and not r.startswith("#")]
        nuove = set(righe)
        righe += [r for r in prima if r not in nuove]
    with open(uscita, "w") as f:
        for r in righe:
            f.write(r + "\n")
    print(f"{len(righe)} functions written to {uscita}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
