#!/usr/bin/python3
"""Writes vCards with python3-vobject and, beside them, what each card holds.

Usage: vcard_vobject.py SEED COUNT. Prints one JSON object: "vcf", the cards as vobject serialises
them (vCard 3.0, CR LF, lines folded at 75 characters), and "attesi", per card the values the cards
were built from: fn, nome, cognome, soprannome, org (components joined by one space), note, email
(best preference first, later repeats ignoring case, one character at a time, left out), tel and uid.
"""
import json
import random
import sys

import vobject

LETTERE = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZàèéìòùÀÉçñßøÅœŁžЖжΩω中文日本語🎉"
SEGNI = " ,;:\\\"'.-_/()&@#"


def parola(r, n):
    return "".join(r.choice(LETTERE) for _ in range(n))


def testo(r, lungo=False):
    parti = [parola(r, r.randint(1, 12)) for _ in range(r.randint(1, 14 if lungo else 3))]
    t = parti[0]
    for p in parti[1:]:
        t += r.choice(SEGNI) + p
    return t


def indirizzo(r):
    locale = "".join(r.choice("abcdefghijklmnopqrstuvwxyz0123456789._+") for _ in range(r.randint(1, 12)))
    return "%s@%s.example" % (locale or "x", parola(r, 5).lower())


def chiave(a):
    # Equal ignoring case as a simple one-to-one mapping per character ("ß" is not "SS").
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in a)


def carta(r, i):
    c = vobject.vCard()
    atteso = {"fn": "", "nome": "", "cognome": "", "soprannome": "", "org": "", "note": "",
              "email": [], "tel": [], "uid": None}
    cognome, nome = testo(r), testo(r)
    c.add("n").value = vobject.vcard.Name(family=cognome, given=nome, additional=testo(r))
    atteso["cognome"], atteso["nome"] = cognome, nome
    fn = testo(r, lungo=r.random() < 0.3)
    c.add("fn").value = fn
    atteso["fn"] = fn
    if r.random() < 0.5:
        org = [testo(r) for _ in range(r.randint(1, 3))]
        c.add("org").value = org
        atteso["org"] = " ".join(org)
    if r.random() < 0.5:
        note = testo(r, lungo=True) + "\n" + testo(r, lungo=True)
        c.add("note").value = note
        atteso["note"] = note
    if r.random() < 0.4:
        sopr = testo(r)
        c.add("nickname").value = sopr
        atteso["soprannome"] = sopr
    preferiti, altri = [], []
    for _ in range(r.randint(0, 4)):
        a = indirizzo(r)
        if r.random() < 0.2 and (preferiti or altri):
            a = r.choice(preferiti + altri).upper()
        e = c.add("email")
        e.value = a
        if r.random() < 0.3:
            e.type_paramlist = ["INTERNET", "PREF"]
            preferiti.append(a)
        else:
            e.type_paramlist = ["INTERNET"]
            altri.append(a)
    visti = set()
    for a in preferiti + altri:
        if chiave(a) not in visti:
            visti.add(chiave(a))
            atteso["email"].append(a)
    for _ in range(r.randint(0, 3)):
        t = "+39 " + "".join(r.choice("0123456789 ") for _ in range(r.randint(3, 12))).strip() + "1"
        tel = c.add("tel")
        tel.value = t
        tel.type_param = r.choice(["CELL", "WORK", "HOME"])
        atteso["tel"].append(t)
    if r.random() < 0.8:
        uid = "urn:uuid:%032x-%d" % (r.getrandbits(128), i)
        c.add("uid").value = uid
        atteso["uid"] = uid
    if r.random() < 0.3:
        foto = c.add("photo")
        foto.encoding_param = "b"
        foto.type_param = "JPEG"
        foto.value = bytes(r.getrandbits(8) for _ in range(r.randint(50, 400)))
    return c.serialize(), atteso


def main():
    r = random.Random(int(sys.argv[1]))
    vcf, attesi = "", []
    for i in range(int(sys.argv[2])):
        testo_carta, atteso = carta(r, i)
        vcf += testo_carta
        attesi.append(atteso)
    json.dump({"vcf": vcf, "attesi": attesi}, sys.stdout, ensure_ascii=True)


main()
