#!/usr/bin/python3
"""Test-time helpers for the update tests: a P-256 key pair and detached P1363 signatures made with
python3-cryptography, and update packages (tar.gz and zip) with good and hostile entries.

  strumenti_aggiornamento.py chiave PRIVATA.pem        -> prints the public key (base64 DER SPKI)
  strumenti_aggiornamento.py firma PRIVATA.pem FILE    -> prints base64(r || s) of FILE's bytes
  strumenti_aggiornamento.py pacchetto TIPO USCITA     -> writes a package (see PACCHETTI)
"""
import base64
import io
import sys
import tarfile
import zipfile

from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, utils

ESEGUIBILE = b"#!/bin/sh\necho nuova\n"


def chiave(percorso):
    k = ec.generate_private_key(ec.SECP256R1())
    with open(percorso, "wb") as f:
        f.write(k.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption()))
    der = k.public_key().public_bytes(serialization.Encoding.DER,
                                      serialization.PublicFormat.SubjectPublicKeyInfo)
    print(base64.b64encode(der).decode())


def firma(percorso, file):
    with open(percorso, "rb") as f:
        k = serialization.load_pem_private_key(f.read(), None)
    dati = open(file, "rb").read()
    r, s = utils.decode_dss_signature(k.sign(dati, ec.ECDSA(hashes.SHA256())))
    print(base64.b64encode(r.to_bytes(32, "big") + s.to_bytes(32, "big")).decode())


def voce_tar(t, nome, dati=b"", modo=0o644, tipo=tarfile.REGTYPE, collegamento=""):
    i = tarfile.TarInfo(nome)
    i.type = tipo
    i.mode = modo
    i.linkname = collegamento
    i.size = len(dati) if tipo == tarfile.REGTYPE else 0
    t.addfile(i, io.BytesIO(dati) if tipo == tarfile.REGTYPE else None)


def tar(uscita, voci):
    with tarfile.open(uscita, "w:gz") as t:
        for v in voci:
            voce_tar(t, *v)


def buone():
    return [("Velastro", b"", 0o755, tarfile.DIRTYPE),
            ("Velastro/Velastro", ESEGUIBILE, 0o755),
            ("Velastro/lib/dati.txt", b"dati\n", 0o644),
            ("Velastro/lib/collegamento", b"", 0o777, tarfile.SYMTYPE, "dati.txt")]


PACCHETTI = {
    "buono": lambda u: tar(u, buone()),
    "suid": lambda u: tar(u, buone() + [("Velastro/suid", ESEGUIBILE, 0o6755)]),
    "risalita": lambda u: tar(u, buone() + [("Velastro/../../fuori", b"x")]),
    "assoluto": lambda u: tar(u, buone() + [("/tmp/velastro-assoluto", b"x")]),
    "link-fuori": lambda u: tar(u, buone() + [("Velastro/esce", b"", 0o777, tarfile.SYMTYPE, "../../../etc")]),
    "link-assoluto": lambda u: tar(u, buone() + [("Velastro/esce", b"", 0o777, tarfile.SYMTYPE, "/etc")]),
    "fifo": lambda u: tar(u, buone() + [("Velastro/fifo", b"", 0o644, tarfile.FIFOTYPE)]),
    "senza-cartella": lambda u: tar(u, [("Altro/Velastro", ESEGUIBILE, 0o755)]),
}


def zip_buono(uscita):
    with zipfile.ZipFile(uscita, "w", zipfile.ZIP_DEFLATED) as z:
        for nome, dati, modo in [("Velastro/Velastro", ESEGUIBILE, 0o755), ("Velastro/lib/dati.txt", b"dati\n", 0o644)]:
            i = zipfile.ZipInfo(nome)
            i.external_attr = (0o100000 | modo) << 16
            i.create_system = 3
            z.writestr(i, dati)


def zip_risalita(uscita):
    with zipfile.ZipFile(uscita, "w") as z:
        z.writestr("Velastro/Velastro", ESEGUIBILE)
        z.writestr("../fuori", b"x")


PACCHETTI["zip"] = zip_buono
PACCHETTI["zip-risalita"] = zip_risalita

if __name__ == "__main__":
    comando = sys.argv[1]
    if comando == "chiave":
        chiave(sys.argv[2])
    elif comando == "firma":
        firma(sys.argv[2], sys.argv[3])
    elif comando == "pacchetto":
        PACCHETTI[sys.argv[2]](sys.argv[3])
    else:
        sys.exit("comando sconosciuto: " + comando)
