#!/usr/bin/python3
"""The second CalDAV client of the peer tests: python3-caldav acting on the same server.

Usage: caldav_peer.py URL USER PASSWORD CA ACTIONS_JSON
ACTIONS_JSON is a list of actions; the output is one JSON list with the result of each action.
  {"crea": id, "nome": display name, "comp": ["VEVENT"], "colore": "#RRGGBBAA"}
  {"evento": id, "ics": text}                 -> href of the new resource
  {"molti": id, "n": N, "prefisso": "ev"}     -> N events with UIDs prefisso-0 .. prefisso-(N-1)
  {"modifica": id, "uid": uid, "titolo": t}   -> the SUMMARY changed on the server
  {"sposta": id, "uid": uid, "minuti": m}     -> DTSTART and DTEND moved by m minutes on the server
  {"elimina": id, "uid": uid}
  {"leggi": id}                               -> {uid: summary} of every event, fetched by this client
  {"scarica": id, "volte": N}                 -> {"eventi": count, "secondi": best of N fetches of every event}
  {"sincro": id, "token": T or null}          -> {"token": new sync token, "eventi": objects fetched, "secondi": s}
"""
import datetime
import json
import sys
import time

import caldav


def main():
    url, utente, password, ca, azioni = sys.argv[1:6]
    client = caldav.DAVClient(url, username=utente, password=password, ssl_verify_cert=ca if ca else True)
    principale = client.principal()
    calendari = {}

    def calendario(ident):
        if ident not in calendari:
            for c in principale.calendars():
                if str(c.url).rstrip("/").split("/")[-1] == ident:
                    calendari[ident] = c
                    break
            else:
                raise SystemExit("calendar not found: " + ident)
        return calendari[ident]

    risultati = []
    for a in json.loads(azioni):
        if "crea" in a:
            c = principale.make_calendar(name=a.get("nome"), cal_id=a["crea"],
                                         supported_calendar_component_set=a.get("comp"))
            if a.get("colore"):
                from caldav.elements import ical
                c.set_properties([ical.CalendarColor(a["colore"])])
            calendari[a["crea"]] = c
            risultati.append(str(c.url))
        elif "evento" in a:
            e = calendario(a["evento"]).save_event(a["ics"])
            risultati.append(str(e.url))
        elif "molti" in a:
            c = calendario(a["molti"])
            for i in range(a["n"]):
                uid = "%s-%d" % (a.get("prefisso", "ev"), i)
                c.save_event("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//prova//caldav//IT\r\nBEGIN:VEVENT\r\n"
                             "UID:%s\r\nDTSTAMP:20240101T000000Z\r\nDTSTART:20240301T%02d0000Z\r\n"
                             "DURATION:PT1H\r\nSUMMARY:Evento %d\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n" % (uid, i % 24, i))
            risultati.append(a["n"])
        elif "modifica" in a:
            e = calendario(a["modifica"]).event_by_uid(a["uid"])
            e.vobject_instance.vevent.summary.value = a["titolo"]
            e.save()
            risultati.append(str(e.url))
        elif "sposta" in a:
            e = calendario(a["sposta"]).event_by_uid(a["uid"])
            v = e.vobject_instance.vevent
            v.dtstart.value += datetime.timedelta(minutes=a["minuti"])
            v.dtend.value += datetime.timedelta(minutes=a["minuti"])
            e.save()
            risultati.append(str(e.url))
        elif "elimina" in a:
            calendario(a["elimina"]).event_by_uid(a["uid"]).delete()
            risultati.append(True)
        elif "leggi" in a:
            inizio = time.monotonic()
            eventi = {}
            for e in calendario(a["leggi"]).events():
                v = e.vobject_instance.vevent
                eventi[str(v.uid.value)] = str(v.summary.value) if hasattr(v, "summary") else ""
            risultati.append({"eventi": eventi, "secondi": time.monotonic() - inizio})
        elif "grezzo" in a:
            e = calendario(a["grezzo"]).event_by_uid(a["uid"])
            inizio = e.vobject_instance.vevent.dtstart.value
            utc = inizio.astimezone(datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ") if inizio.tzinfo else ""
            risultati.append({"testo": e.data, "utc": utc})
        elif "scarica" in a:
            migliore = None
            for _ in range(a.get("volte", 1)):
                inizio = time.monotonic()
                eventi = calendario(a["scarica"]).events()
                durata = time.monotonic() - inizio
                migliore = durata if migliore is None else min(migliore, durata)
            risultati.append({"eventi": len(eventi), "secondi": migliore})
        elif "sincro" in a:
            inizio = time.monotonic()
            oggetti = calendario(a["sincro"]).objects_by_sync_token(sync_token=a.get("token"), load_objects=True)
            n = len(list(oggetti))
            risultati.append({"token": oggetti.sync_token, "eventi": n, "secondi": time.monotonic() - inizio})
        else:
            raise SystemExit("unknown action: " + json.dumps(a))
    print(json.dumps(risultati))


if __name__ == "__main__":
    main()
