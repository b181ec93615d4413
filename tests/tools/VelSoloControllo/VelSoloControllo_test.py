#!/usr/bin/python3
"""Tests of the programs no test runs (cmake/Velastro.cmake, vel_strumento) in a build that only
checks them: a small project built with the project's own CMake helpers and Ninja. The check must
fail on an error in the source or in a header it includes, run again when either changes and only
then, and with the programs turned on the same source must give a program that runs."""

import os
import shutil
import subprocess
import tempfile
import unittest

RADICE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))

PROGETTO = """cmake_minimum_required(VERSION 3.25)
project(Prova CXX)
set(CMAKE_CXX_STANDARD 20)
set(VELASTRO_PCH OFF CACHE BOOL "")
include("{radice}/cmake/Velastro.cmake")
vel_strumento(prova prova.cpp)
target_compile_options(prova PRIVATE ${{VEL_WARNINGS}} -Werror)
"""

SORGENTE = '#include "misura.h"\nint main() { return Misura() == 3 ? 0 : 1; }\n'
BUONO = "inline int Misura() { return 3; }\n"
# Errors only the compiler's checks of the source find (no code is generated).
SBAGLIATI = [
    ("a type", 'inline int Misura() { return "tre"; }\n'),
    ("an unknown name", "inline int Misura() { return Tre(); }\n"),
    ("a template used wrongly", "template <class T> int Conta(T t) { return t.size(); }\n"
                                "inline int Misura() { return Conta(3); }\n"),
    ("a warning", "inline int Misura() { int x = 3; int y; return x; }\n"),
]


class Strumenti(unittest.TestCase):
    def setUp(self):
        self.cartella = tempfile.mkdtemp(prefix="vel-strumenti-")
        self.addCleanup(shutil.rmtree, self.cartella, ignore_errors=True)
        self.scrivi("CMakeLists.txt", PROGETTO.format(radice=RADICE))
        self.scrivi("prova.cpp", SORGENTE)
        self.scrivi("misura.h", BUONO)

    def scrivi(self, nome, testo):
        with open(os.path.join(self.cartella, nome), "w", encoding="utf-8") as f:
            f.write(testo)

    def configura(self, programmi):
        self.build = os.path.join(self.cartella, "build")
        r = subprocess.run(["cmake", "-S", self.cartella, "-B", self.build, "-G", "Ninja",
                            f"-DVELASTRO_STRUMENTI_PROGRAMMI={programmi}"],
                           capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def costruisci(self):
        return subprocess.run(["cmake", "--build", self.build], capture_output=True, text=True)

    def oggetto(self):
        trovati = []
        for base, _, file in os.walk(os.path.join(self.build, "CMakeFiles", "prova.dir")):
            trovati += [os.path.join(base, f) for f in file if f.endswith(".o")]
        return trovati

    def test_only_checked_fails_on_every_error_and_runs_again_only_on_a_change(self):
        self.configura("OFF")
        r = self.costruisci()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        oggetti = self.oggetto()
        self.assertEqual(len(oggetti), 1)
        self.assertEqual(os.path.getsize(oggetti[0]), 0)
        self.assertFalse(os.path.exists(os.path.join(self.build, "prova")))
        r = self.costruisci()
        self.assertIn("no work to do", r.stdout)
        for nome, testo in SBAGLIATI:
            with self.subTest(nome):
                self.scrivi("misura.h", testo)
                r = self.costruisci()
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("misura.h", r.stdout)
                # Still failing when built again: a failed check leaves nothing that counts as done.
                self.assertNotEqual(self.costruisci().returncode, 0)
        self.scrivi("misura.h", BUONO)
        r = self.costruisci()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.scrivi("prova.cpp", SORGENTE.replace("return Misura()", "return Misura(1)"))
        r = self.costruisci()
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("prova.cpp", r.stdout)

    def test_programs_on_give_a_program_that_runs(self):
        self.configura("ON")
        r = self.costruisci()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(subprocess.run([os.path.join(self.build, "prova")]).returncode, 0)


if __name__ == "__main__":
    unittest.main()
