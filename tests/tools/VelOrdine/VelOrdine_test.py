#!/usr/bin/python3
"""Tests of the function order writer: its reading of callgrind outputs, and the linker's use of the
list it writes (a name the program no longer has must cost nothing)."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "VelOrdine"))
import VelOrdine  # noqa: E402

# A pass of the program: names given once with their number and then by number alone, a call whose
# cost line is the callee's inclusive cost (not the caller's own), a shared library's functions, an
# address with no symbol, and a recursion level ("'2").
PASSO = """# callgrind format
version: 1
creator: callgrind-3.19.0
pid: 7
cmd: /opt/velastro/velastro
positions: line
events: Ir
summary: 1570

ob=(1) /opt/velastro/velastro
fl=(1) ???
fn=(1) _Z5Caldov
0 50
cob=(2) /usr/lib/x86_64-linux-gnu/libc.so.6
cfi=(2) ???
cfn=(3) memcpy
calls=4 0
0 400
cfn=(2) _Z7Tiepidov
calls=3 0
0 900
fn=(2)
0 60
+2 10
ob=(2)
fl=(2)
fn=(3)
0 400
ob=(1)
fl=(1)
fn=(4) _ZN12_GLOBAL__N_14RaroEv'2
0 5
fn=(5) 0x0000000000001234
0 7
fn=(6) _Z8Silenzov
0
"""

# The program's start-up: one function of the pass again, and one of its own.
AVVIO = """# callgrind format
version: 1
events: Ir

ob=(1) /opt/velastro/velastro
fl=(1) ???
fn=(1) _Z5Caldov
0 9000
fn=(2) _Z5Avviov
0 3
ob=(3) /usr/lib/x86_64-linux-gnu/libQt6Core.so.6.4.2
fl=(1)
fn=(3) _ZN7QObjectC1Ev
0 99999
"""


class Lettura(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.passo = os.path.join(self.dir, "passo.out")
        self.avvio = os.path.join(self.dir, "avvio.out")
        for percorso, testo in ((self.passo, PASSO), (self.avvio, AVVIO)):
            with open(percorso, "w") as f:
                f.write(testo)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def test_groups_in_order_each_hottest_first_only_the_program(self):
        self.assertEqual(VelOrdine.Ordine([[self.passo], [self.avvio]]),
                         ["_Z7Tiepidov", "_Z5Caldov", "_ZN12_GLOBAL__N_14RaroEv", "_Z8Silenzov", "_Z5Avviov"])

    def test_files_of_one_group_add_up(self):
        # Caldo's 9000 of the start-up outweighs Tiepido's 70 once both files are one group.
        self.assertEqual(VelOrdine.Ordine([[self.passo, self.avvio]])[:2], ["_Z5Caldov", "_Z7Tiepidov"])

    def test_written_file_is_one_name_a_line(self):
        uscita = os.path.join(self.dir, "ordine.txt")
        self.assertEqual(VelOrdine.main(["VelOrdine.py", "-o", uscita, self.passo + "," + self.avvio]), 0)
        with open(uscita) as f:
            righe = f.read().split("\n")
        self.assertEqual(righe[-1], "")
        self.assertTrue(all(r and " " not in r for r in righe[:-1]))


@unittest.skipUnless(shutil.which("cc") and shutil.which("ld.lld") and shutil.which("nm"), "needs cc, lld and nm")
class Collegamento(unittest.TestCase):
    """The list as the release build hands it to the linker (cmake/VelCollegatore.cmake)."""

    def test_listed_functions_first_a_missing_name_harmless(self):
        with tempfile.TemporaryDirectory() as d:
            sorgente = os.path.join(d, "p.c")
            with open(sorgente, "w") as f:
                f.write("int a(int x) { return x + 1; }\nint b(int x) { return x * 3; }\n"
                        "int c(int x) { return x - 7; }\nint main(void) { return a(1) + b(2) + c(3) - 2; }\n")
            ordine = os.path.join(d, "ordine.txt")
            with open(ordine, "w") as f:
                f.write("c\nfunzione_rinominata_da_tempo\na\n")
            programma = os.path.join(d, "p")
            subprocess.run(["cc", "-O1", "-ffunction-sections", "-fuse-ld=lld", "-Wl,--fatal-warnings",
                            f"-Wl,--symbol-ordering-file={ordine}", "-Wl,--no-warn-symbol-ordering", "-o", programma,
                            sorgente], check=True)
            indirizzi = {}
            for riga in subprocess.run(["nm", programma], capture_output=True, text=True, check=True).stdout.splitlines():
                parti = riga.split()
                if len(parti) == 3 and parti[2] in ("a", "b", "c", "main"):
                    indirizzi[parti[2]] = int(parti[0], 16)
            self.assertLess(indirizzi["c"], indirizzi["a"])
            self.assertLess(indirizzi["a"], indirizzi["b"])
            self.assertLess(indirizzi["a"], indirizzi["main"])
            self.assertEqual(subprocess.run([programma]).returncode, 1 + 1 + 6 + 3 - 7 - 2)


if __name__ == "__main__":
    unittest.main()
