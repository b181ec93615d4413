#!/usr/bin/python3
"""The second client of the task peer tests: python3-caldav acting on the same task collections.

Usage: attivita_peer.py URL USER PASSWORD CA ACTIONS_JSON
ACTIONS_JSON is a list of actions; the output is one JSON list with the result of each action.
  {"crea": id, "nome": display name}              -> URL of a new VTODO collection
  {"todo": id, "uid": uid, "titolo": t}           -> href of a new task
  {"molti": id, "n": N}                           -> N tasks with UIDs t-0 .. t-(N-1)
  {"modifica": id, "uid": uid, "titolo": t}       -> the SUMMARY changed on the server
  {"leggi": id}                                   -> {uid: summary} of every task
  {"scarica": id, "volte": N}                     -> {"attivita": count, "secondi": best of N fetches}
"""
import json
import sys
import time

import caldav


def vtodo(uid, titolo):
    return ("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//caldav//IT\r\nBEGIN:VTODO\r\nUID:%s\r\n"
            "DTSTAMP:20240101T000000Z\r\nSUMMARY:%s\r\nSTATUS:NEEDS-ACTION\r\nEND:VTODO\r\nEND:VCALENDAR\r\n"
            % (uid, titolo))


def main():
    url, utente, password, ca, azioni = sys.argv[1:6]
    client = caldav.DAVClient(url, username=utente, password=password, ssl_verify_cert=ca if ca else True)
    principale = client.principal()
    elenchi = {}

    def elenco(ident):
        if ident not in elenchi:
            for c in principale.calendars():
                if str(c.url).rstrip("/").split("/")[-1] == ident:
                    elenchi[ident] = c
                    break
            else:
                raise SystemExit("collection not found: " + ident)
        return elenchi[ident]

    def tutte(c):
        return c.todos(include_completed=True)

    risultati = []
    for a in json.loads(azioni):
        if "crea" in a:
            c = principale.make_calendar(name=a.get("nome"), cal_id=a["crea"],
                                         supported_calendar_component_set=["VTODO"])
            elenchi[a["crea"]] = c
            risultati.append(str(c.url))
        elif "todo" in a:
            t = elenco(a["todo"]).save_todo(vtodo(a["uid"], a["titolo"]))
            risultati.append(str(t.url))
        elif "molti" in a:
            c = elenco(a["molti"])
            for i in range(a["n"]):
                c.save_todo(vtodo("t-%d" % i, "Attivita %d" % i))
            risultati.append(a["n"])
        elif "modifica" in a:
            for t in tutte(elenco(a["modifica"])):
                if str(t.vobject_instance.vtodo.uid.value) == a["uid"]:
                    t.vobject_instance.vtodo.summary.value = a["titolo"]
                    t.save()
                    risultati.append(str(t.url))
                    break
            else:
                raise SystemExit("task not found: " + a["uid"])
        elif "leggi" in a:
            dati = {}
            for t in tutte(elenco(a["leggi"])):
                v = t.vobject_instance.vtodo
                dati[str(v.uid.value)] = str(v.summary.value) if hasattr(v, "summary") else ""
            risultati.append(dati)
        elif "scarica" in a:
            migliore = None
            n = 0
            for _ in range(a.get("volte", 1)):
                inizio = time.monotonic()
                lette = tutte(elenco(a["scarica"]))
                for t in lette:
                    t.vobject_instance
                n = len(lette)
                durata = time.monotonic() - inizio
                migliore = durata if migliore is None else min(migliore, durata)
            risultati.append({"attivita": n, "secondi": migliore})
        else:
            raise SystemExit("unknown action: " + json.dumps(a))
    print(json.dumps(risultati))


if __name__ == "__main__":
    main()
