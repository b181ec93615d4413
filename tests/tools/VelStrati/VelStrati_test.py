#!/usr/bin/python3
"""Tests of the layering check on small trees made in a temporary folder."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "VelStrati"))
import VelStrati  # noqa: E402

# A clean tree: directory -> (CMakeLists.txt, {file: text}).
ALBERO = {
    "foundation/base": ("vel_library(NAME vel_foundation_base DEPS Threads::Threads)",
                        {"WBase.h": "#pragma once\n#include <string>\nclass WBase {\n public:\n  int x;\n};\n"}),
    "mail/model": ("vel_library(NAME vel_mail_model\n  DEPS vel_foundation_base ICU::uc)",
                   {"WModello.h": '#pragma once\n#include "foundation/base/WBase.h"\nstruct WModello : WBase {};\n',
                    "WModello.cpp": '#include "mail/model/WModello.h"\nnamespace {\nclass Aiuto {};\n}\n'}),
    "security/pgp": ("vel_library(NAME vel_pgp DEPS vel_mail_model vel_foundation_base)",
                     {"WPgp.h": '#pragma once\n#include "mail/model/WModello.h"\n#include "foundation/base/WBase.h"\n'
                                'class WPgp {\n  struct Interno {};\n};\n'}),
    "render/pdf": ("vel_library(NAME vel_pdf DEPS vel_foundation_base)",
                   {"WPdf.h": '#pragma once\n#include "foundation/base/WBase.h"\n// class WPgp { };\n'
                              'const char* t = "class WPgp {";\nclass WPdf;\nclass WPdf final : public WBase {};\n'}),
    "ui/kit": ("vel_library(NAME vel_ui_kit DEPS vel_pdf Qt6::Widgets)",
               {"VelKit.h": '#pragma once\n#include <QWidget>\n#include "render/pdf/WPdf.h"\n'}),
}
ELENCO = ["foundation/base", "mail/model", "security/pgp", "render/pdf", "ui/kit"]


def scrivi(radice, albero, elenco):
    with open(os.path.join(radice, "CMakeLists.txt"), "w") as f:
        f.write("project(X)\n# set(VEL_DIRS wrong)\nset(VEL_DIRS\n  " + "\n  ".join(elenco) + "\n)\nvel_add_dirs(${VEL_DIRS})\n")
    for cartella, (cmake, file) in albero.items():
        os.makedirs(os.path.join(radice, cartella), exist_ok=True)
        with open(os.path.join(radice, cartella, "CMakeLists.txt"), "w") as f:
            f.write(cmake + "\n")
        for nome, testo in file.items():
            with open(os.path.join(radice, cartella, nome), "w") as f:
                f.write(testo)


def problemi(modifica=None, elenco=None):
    albero = {k: (v[0], dict(v[1])) for k, v in ALBERO.items()}
    if modifica:
        modifica(albero)
    with tempfile.TemporaryDirectory() as radice:
        scrivi(radice, albero, elenco or ELENCO)
        return VelStrati.controlla(radice)


def aggiungi(cartella, nome, testo):
    def f(albero):
        albero[cartella][1][nome] = testo
    return f


def cmake(cartella, testo):
    def f(albero):
        albero[cartella] = (testo, albero[cartella][1])
    return f


class ProveStrati(unittest.TestCase):
    def test_albero_pulito(self):
        self.assertEqual(problemi(), [])

    def test_casi(self):
        casi = [
            ("include verso l'alto", aggiungi("foundation/base", "X.cpp", '#include "mail/model/WModello.h"\n'),
             "foundation/base/X.cpp:1: include mail/model/WModello.h di mail/model, che vel_foundation_base non dichiara"),
            ("include non dichiarato", aggiungi("render/pdf", "Y.cpp", '  #  include "mail/model/WModello.h"\n'),
             "render/pdf/Y.cpp:1: include mail/model/WModello.h di mail/model, che vel_pdf non dichiara"),
            ("dipendenza di lato", cmake("render/pdf", "vel_library(NAME vel_pdf DEPS vel_pgp vel_foundation_base)"),
             "render/pdf: la dipendenza vel_pgp (security/pgp) va verso l'alto o di lato"),
            ("dipendenza verso l'alto", cmake("mail/model", "vel_library(NAME vel_mail_model DEPS vel_pdf vel_foundation_base)"),
             "mail/model: la dipendenza vel_pdf (render/pdf) va verso l'alto o di lato"),
            ("dipendenza inutile", cmake("render/pdf", "vel_library(NAME vel_pdf DEPS vel_mail_model vel_foundation_base)"),
             "render/pdf: dichiara vel_mail_model (mail/model) ma non ne include nulla"),
            ("dipendenza sconosciuta", cmake("render/pdf", "vel_library(NAME vel_pdf DEPS vel_niente vel_foundation_base)"),
             "render/pdf: dipende da vel_niente, che non è una libreria dell'elenco"),
            ("Qt incluso fuori da ui", aggiungi("render/pdf", "Z.cpp", "#include <QString>\n"),
             "render/pdf/Z.cpp:1: include Qt (QString) fuori da ui/"),
            ("Qt collegato fuori da ui", cmake("render/pdf", "vel_library(NAME vel_pdf DEPS vel_foundation_base Qt6::Core)"),
             "render/pdf: collega Qt fuori da ui/"),
            ("classe globale doppia", aggiungi("render/pdf", "Doppia.cpp", "class WPgp : public Base {\n};\n"),
             "classe globale WPgp definita in più file: render/pdf/Doppia.cpp, security/pgp/WPgp.h"),
        ]
        for nome, modifica, atteso in casi:
            with self.subTest(nome):
                trovati = problemi(modifica)
                self.assertTrue(any(p.startswith(atteso) for p in trovati), f"atteso {atteso!r}, trovati {trovati!r}")

    def test_famiglie_del_motore(self):
        # Two families beside the engine object and a narrow interface, in one library.
        motore = {
            "VelMotore.h": '#pragma once\n// Engine object: composes the families.\n#include "security/pgp/IVelVicini.h"\n',
            "VelMotore.cpp": '#include "security/pgp/VelMotore.h"\n#include "security/pgp/VelUna.h"\n'
                             '#include "security/pgp/VelAltra.h"\n',
            "IVelVicini.h": "#pragma once\n// What the first family asks of its neighbours.\n",
            "VelUna.h": '#pragma once\n// Engine family: una.\n// Owns ...\n#include "security/pgp/IVelVicini.h"\n',
            "VelUna.cpp": '// Engine family: una (the contract is in the header).\n#include "security/pgp/VelUna.h"\n',
            "VelAltra.h": "#pragma once\n\n// Engine family: altra.\n",
        }

        def con(nuovi):
            def f(albero):
                albero["security/pgp"][1].update(motore)
                albero["security/pgp"][1].update(nuovi)
            return f

        self.assertEqual(problemi(con({})), [])
        casi = [
            ("una famiglia ne include un'altra",
             {"VelUna.cpp": '// Engine family: una.\n#include "security/pgp/VelUna.h"\n#include "security/pgp/VelAltra.h"\n'},
             "security/pgp/VelUna.cpp:3: la famiglia una include security/pgp/VelAltra.h della famiglia altra"),
            ("una famiglia include l'oggetto del motore",
             {"VelAltra.h": '#pragma once\n// Engine family: altra.\n#include "security/pgp/VelMotore.h"\n'},
             "security/pgp/VelAltra.h:3: la famiglia altra include l'oggetto del motore (security/pgp/VelMotore.h)"),
        ]
        for nome, nuovi, atteso in casi:
            with self.subTest(nome):
                self.assertEqual(problemi(con(nuovi)), [atteso])

    def test_opzione_della_libreria(self):
        # OTTIMIZZATA takes no values: the name before it and the dependencies after it still count.
        for testo in ("vel_library(NAME vel_mail_model OTTIMIZZATA DEPS vel_foundation_base ICU::uc)",
                      "vel_library(NAME vel_mail_model DEPS vel_foundation_base ICU::uc OTTIMIZZATA)"):
            with self.subTest(testo):
                self.assertEqual(problemi(cmake("mail/model", testo)), [])
        trovati = problemi(cmake("mail/model", "vel_library(NAME vel_mail_model OTTIMIZZATA DEPS vel_pdf vel_foundation_base)"))
        self.assertIn("mail/model: la dipendenza vel_pdf (render/pdf) va verso l'alto o di lato", trovati)

    def test_elenco_fuori_ordine(self):
        trovati = problemi(elenco=["mail/model", "foundation/base", "security/pgp", "render/pdf", "ui/kit"])
        self.assertIn("CMakeLists.txt: foundation/base viene dopo mail/model ma sta in uno strato più basso", trovati)

    def test_classi_locali_non_contano(self):
        testo = ('namespace {\nclass WPgp {};\n}\nnamespace detail {\nstruct WPgp : X {};\n}\n'
                 'void f() {\n  struct WPgp {};\n}\nstruct WPdf::Impl {};\nenum class WPgp { A };\n')
        self.assertEqual(problemi(aggiungi("render/pdf", "Locali.cpp", testo)), [])


if __name__ == "__main__":
    unittest.main()
