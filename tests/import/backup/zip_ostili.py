#!/usr/bin/python3
"""Builds one hostile backup file: zip_ostili.py <case> <out.zip>.

Every file starts with a valid description, so only the case's own entry is at fault.
"""
import io
import struct
import sys
import zipfile

DESCRIZIONE = (
    '{"Programma": "Velastro", "Versione": "1.0.0", "Creato": "2026-01-02T03:04:05+01:00",'
    ' "Computer": "altro", "Mail": 1, "Account": 1, "Byte": 10}'
)


def base(z):
    z.writestr("velastro-backup.json", DESCRIZIONE)


def simbolico(z, nome, bersaglio):
    info = zipfile.ZipInfo(nome)
    info.create_system = 3
    info.external_attr = (0o120777 << 16)
    z.writestr(info, bersaglio)


def patch_dimensione(dati, nome, nuova):
    """Rewrites the uncompressed size of `nome` in its local header and central directory."""
    nome_b = nome.encode()
    out = bytearray(dati)
    pos = 0
    while True:
        i = out.find(b"PK\x03\x04", pos)
        if i < 0:
            break
        n = struct.unpack_from("<H", out, i + 26)[0]
        if out[i + 30:i + 30 + n] == nome_b:
            struct.pack_into("<I", out, i + 22, nuova)
        pos = i + 4
    pos = 0
    while True:
        i = out.find(b"PK\x01\x02", pos)
        if i < 0:
            break
        n = struct.unpack_from("<H", out, i + 28)[0]
        if out[i + 46:i + 46 + n] == nome_b:
            struct.pack_into("<I", out, i + 24, nuova)
        pos = i + 4
    return bytes(out)


def main():
    caso, uscita = sys.argv[1], sys.argv[2]
    buf = io.BytesIO()
    dopo = None
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        if caso == "risale":
            base(z)
            z.writestr("posta/../../fuori.txt", "x")
        elif caso == "risale-in-fondo":
            base(z)
            z.writestr("posta/a/../../../canarino/fuori.txt", "x")
        elif caso == "assoluto":
            base(z)
            z.writestr("/tmp/velastro-assoluto-fuori.txt", "x")
            z.writestr("posta/ok.eml", "ok")
        elif caso == "simbolico":
            base(z)
            simbolico(z, "posta/link", "../../canarino")
            z.writestr("posta/link/fuori.txt", "x")
        elif caso == "simbolico-file":
            base(z)
            simbolico(z, "config/settings.json", "/etc/passwd")
        elif caso == "doppio":
            base(z)
            z.writestr("posta/a.eml", "prima")
            z.writestr("posta/a.eml", "seconda")
        elif caso == "dimensione-minore":
            base(z)
            z.writestr("posta/bugia.eml", "A" * 100000)
            dopo = lambda d: patch_dimensione(d, "posta/bugia.eml", 100)
        elif caso == "dimensione-maggiore":
            base(z)
            z.writestr("posta/bugia.eml", "A" * 1000)
            dopo = lambda d: patch_dimensione(d, "posta/bugia.eml", 5000)
        elif caso == "bomba":
            base(z)
            with z.open("posta/bomba.eml", "w") as f:
                blocco = b"\0" * (1 << 20)
                for _ in range(200):
                    f.write(blocco)
        elif caso == "descrizione-enorme":
            z.writestr("velastro-backup.json", DESCRIZIONE[:-1] + ', "X": "' + " " * (3 << 20) + '"}')
        elif caso == "nessuna-descrizione":
            z.writestr("posta/a.eml", "x")
        elif caso == "descrizione-nulla":
            z.writestr("velastro-backup.json", "null")
        elif caso == "descrizione-rotta":
            z.writestr("velastro-backup.json", "{\"Programma\": ")
        elif caso == "estranee":
            base(z)
            z.writestr("extra/x.txt", "x")
            z.writestr("config/altro.json", "x")
            z.writestr("posta/", "")
            z.writestr("posta/buona.eml", "buona")
        elif caso == "zip64":
            base(z)
            # More than 65,535 entries need the ZIP64 end records; only a few are mail, so the
            # test writes few files.
            for i in range(70000):
                z.writestr("extra/%05d" % i, "")
            for i in range(3):
                z.writestr("posta/m/%d.eml" % i, "m%d" % i)
        else:
            raise SystemExit("unknown case " + caso)
    dati = buf.getvalue()
    if dopo:
        dati = dopo(dati)
    with open(uscita, "wb") as f:
        f.write(dati)


if __name__ == "__main__":
    main()
