# Expands a calendar with python3-recurring-ical-events over each window given as
# yyyymmdd-yyyymmdd arguments; prints per window one line per occurrence: the UID, the UTC start
# (yyyymmddTHHMMSS) or, for all-day events, "D" and the day, and the summary.
import sys
from datetime import date, datetime, timezone
import icalendar
import recurring_ical_events

cal = icalendar.Calendar.from_ical(open(sys.argv[1], "rb").read())
for finestra in sys.argv[2:]:
    a, b = finestra.split("-")
    da = date(int(a[:4]), int(a[4:6]), int(a[6:]))
    fino = date(int(b[:4]), int(b[4:6]), int(b[6:]))
    print("W\t" + finestra)
    righe = []
    for e in recurring_ical_events.of(cal).between(da, fino):
        d = e["DTSTART"].dt
        if isinstance(d, datetime):
            inizio = d.astimezone(timezone.utc).strftime("%Y%m%dT%H%M%S")
        else:
            inizio = "D" + d.strftime("%Y%m%d")
        righe.append(str(e["UID"]) + "\t" + inizio + "\t" + str(e["SUMMARY"]))
    for r in sorted(righe):
        print(r)
