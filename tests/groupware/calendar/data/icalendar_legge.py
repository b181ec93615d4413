# Reads iCalendar files with python3-icalendar and prints, per file, the components in walk order
# and every property with its component, name, parameters and unescaped value.
import sys
import icalendar
from icalendar.parser import Contentlines
from icalendar.prop import vText


def esc(s):
    return s.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


for nome in sys.argv[1:]:
    testo = open(nome, "rb").read().decode("utf-8")
    print("F\t" + nome.rsplit("/", 1)[-1])
    cal = icalendar.Calendar.from_ical(testo)
    for c in cal.walk():
        print("C\t" + c.name)
    pila = []
    for riga in Contentlines.from_ical(testo):
        if not riga:
            continue
        n, p, v = riga.parts()
        n = n.upper()
        if n == "BEGIN":
            pila.append(v.upper())
            continue
        if n == "END":
            pila.pop()
            continue
        parametri = []
        for k in sorted(p.keys(), key=str.upper):
            val = p[k]
            if isinstance(val, list):
                val = ",".join(val)
            parametri.append(k.upper() + "=" + val)
        print("P\t" + pila[-1] + "\t" + n + "\t" + ";".join(parametri) + "\t" + esc(vText.from_ical(v)))
