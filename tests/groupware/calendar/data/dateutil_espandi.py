# Expands rules with python3-dateutil. Input lines: start, rule, end (exclusive), maximum, tab
# separated; output: one line per rule with the starts, comma separated (yyyymmddTHHMMSS).
import sys
from datetime import datetime
from dateutil.rrule import rrulestr

FMT = "%Y%m%dT%H%M%S"
for riga in open(sys.argv[1]):
    inizio, regola, fine, massimo = riga.rstrip("\n").split("\t")
    s = datetime.strptime(inizio, FMT)
    e = datetime.strptime(fine, FMT)
    m = int(massimo)
    parti = []
    for p in regola.split(";"):
        # Rule "date UNTIL covers its whole day": a date UNTIL stands for the last second of that day.
        if p.startswith("UNTIL=") and len(p) == 14:
            p += "T235959"
        parti.append(p)
    r = rrulestr(";".join(parti), dtstart=s)
    uscita = []
    for d in r:
        if d >= e or len(uscita) > m:
            break
        uscita.append(d.strftime(FMT))
    print(",".join(uscita))
