#!/usr/bin/python3
"""Oracle for the HTML sanitiser test. Reads the cases written by WHtmlParser_peer_test.cpp (input,
our tree, our style sheets, our remote references) and checks with html5lib, an HTML5 parser:

1. the input is adversarial: html5lib builds something active from it (cases marked so);
2. our tree holds nothing active: no scripting, framing, embedding or submitting element, no "on"
   attribute, no URL attribute or CSS url() with javascript:, vbscript: or a non-image data: URL;
3. our tree written out as HTML and parsed again by html5lib holds nothing active either;
4. every remote URL of our tree (URL attributes, srcset candidates, CSS url() and @import) is in
   our reported list.
Prints one line per failure and exits 1 when there is any."""
import html
import json
import re
import sys

import html5lib

ATTIVI = {"script", "iframe", "frame", "frameset", "object", "embed", "applet", "form", "input",
          "button", "select", "textarea", "keygen", "isindex", "base", "meta", "link", "svg", "math",
          "audio", "video", "source", "noscript", "template", "param", "canvas", "portal"}
ATTR_URL = {"href", "src", "srcset", "background", "action", "formaction", "xlink:href", "poster",
            "lowsrc", "dynsrc", "ping", "data", "codebase", "cite", "longdesc", "usemap",
            "manifest", "profile", "archive", "classid"}
LOCALI = {"cid", "mid", "data", "mailto", "tel", "sms", "about", "javascript", "vbscript"}


def nome_locale(n):
    if n.startswith("{"):
        ns, _, loc = n[1:].partition("}")
        return ("xlink:" + loc) if "xlink" in ns else loc
    return n


def url_pulita(u):
    # What a browser's URL parser keeps: C0 controls and blanks trimmed, tabs and newlines removed.
    u = u.strip("".join(chr(i) for i in range(0x21)))
    return re.sub(r"[\t\n\r]", "", u)


def url_pericolosa(u):
    for forma in (u, html.unescape(u)):
        v = re.sub(r"[\x00-\x20\x7f-\x9f\s]", "", forma).lower()
        if v.startswith("javascript:") or v.startswith("vbscript:"):
            return True
        if v.startswith("data:") and (not v.startswith("data:image/") or v.startswith("data:image/svg")):
            return True
    return False


def remota(u):
    u = url_pulita(u).lower()
    if re.match(r"^[/\\][/\\]", u):
        return True
    m = re.match(r"^([a-z][a-z0-9+.\-]*):", u)
    return bool(m) and m.group(1) not in LOCALI


def css_normale(css):
    css = re.sub(r"/\*.*?(\*/|$)", "", css, flags=re.S)

    def esc(m):
        s = m.group(1)
        if re.match(r"^[0-9a-fA-F]", s):
            v = int(re.match(r"^[0-9a-fA-F]{1,6}", s).group(0), 16)
            return chr(v) if 0 < v <= 0x10FFFF and not 0xD800 <= v < 0xE000 else "\ufffd"
        return "" if s in "\n\f\r" else s
    css = re.sub(r"\\([0-9a-fA-F]{1,6}(?:\r\n|[ \t\n\r\f])?|[\s\S])", esc, css)
    return css.lower()


def css_url(css):
    n = css_normale(css)
    out = []
    for m in re.finditer(r"url\(([^)]*)\)?", n):
        v = m.group(1).strip()
        if v[:1] in "\"'":
            v = v[1:].split(v[0])[0]
        out.append(v.strip())
    for m in re.finditer(r"@import\s*([\"'])([^\"']*)", n):
        out.append(m.group(2).strip())
    return n, out


def css_attivo(css):
    n, urls = css_url(css)
    compatta = re.sub(r"[\x00-\x20]", "", n)
    if "expression(" in compatta or "javascript:" in compatta or "vbscript:" in compatta:
        return "script nel CSS"
    if "-moz-binding" in n or "behavior" in n:
        return "binding nel CSS"
    for u in urls:
        if url_pericolosa(u):
            return "url() pericolosa: " + u
    return None


def candidati_srcset(v):
    return [p.strip().split()[0] for p in re.split(r",\s+|,(?=\S)", v) if p.strip()] if v else []


def attivi_html5lib(radice):
    """What is active in a tree built by html5lib."""
    trovati = []
    for el in radice.iter():
        if not isinstance(el.tag, str):
            continue
        tag = nome_locale(el.tag)
        if tag in ATTIVI:
            trovati.append("elemento " + tag)
        if tag == "style" and el.text and css_attivo(el.text):
            trovati.append("foglio: " + css_attivo(el.text))
        for k, v in el.attrib.items():
            k = nome_locale(k)
            if k.startswith("on"):
                trovati.append("attributo " + k)
            if k in ATTR_URL and url_pericolosa(v):
                trovati.append("url in " + k)
            if k == "srcset" and any(url_pericolosa(c) for c in candidati_srcset(v)):
                trovati.append("url in srcset")
            if k == "style" and css_attivo(v):
                trovati.append("style: " + css_attivo(v))
            if k == "srcdoc":
                trovati.append("srcdoc")
    return trovati


def scrivi(n, out):
    """Our tree as HTML text, escaped as any serialiser must."""
    if "testo" in n:
        out.append(html.escape(n["testo"], quote=False))
        return
    tag = n["tag"]
    if tag != "#documento":
        out.append("<" + tag)
        for k, v in n["attr"]:
            if re.fullmatch(r"[^\s\"'<>/=\x00-\x1f]+", k):
                out.append(" %s=\"%s\"" % (k, html.escape(v, quote=True)))
        out.append(">")
    for f in n["figli"]:
        scrivi(f, out)
    if tag != "#documento" and tag not in ("area", "br", "col", "hr", "img", "wbr"):
        out.append("</%s>" % tag)


def nostri_attivi(n, trovati, urls):
    if "testo" in n:
        return
    tag = n["tag"]
    if tag in ATTIVI:
        trovati.append("elemento " + tag)
    for k, v in n["attr"]:
        if k.startswith("on"):
            trovati.append("attributo " + k)
        if k in ATTR_URL:
            if url_pericolosa(v):
                trovati.append("url in " + k)
            if k == "srcset":
                for c in candidati_srcset(v):
                    if url_pericolosa(c):
                        trovati.append("url in srcset")
                    urls.append(c)
            else:
                urls.append(v)
        if k == "style":
            if css_attivo(v):
                trovati.append("style: " + css_attivo(v))
            urls.extend(css_url(v)[1])
    for f in n["figli"]:
        nostri_attivi(f, trovati, urls)


def main():
    casi = json.load(open(sys.argv[1], encoding="utf-8"))
    errori = []
    for i, c in enumerate(casi):
        etichetta = "caso %d %r" % (i, c["html"][:70])
        if c["avversario"] and not attivi_html5lib(html5lib.parse(c["html"], namespaceHTMLElements=False)):
            errori.append(etichetta + ": html5lib non vi trova nulla di attivo")
        trovati, urls = [], []
        nostri_attivi(c["albero"], trovati, urls)
        for f in c["fogli"]:
            if css_attivo(f):
                trovati.append("foglio: " + css_attivo(f))
            urls.extend(css_url(f)[1])
        for t in trovati:
            errori.append(etichetta + ": nel nostro albero " + t)
        pezzi = ["<html><head>"] + ["<style>%s</style>" % f for f in c["fogli"]] + ["</head><body>"]
        scrivi(c["albero"], pezzi)
        testo = "".join(pezzi)
        for t in attivi_html5lib(html5lib.parse(testo, namespaceHTMLElements=False)):
            errori.append(etichetta + ": riletto da html5lib " + t + " in " + repr(testo[:200]))
        riportati = {u.strip() for u in c["remoti"]}
        for u in urls:
            if remota(u) and u.strip() not in riportati:
                errori.append(etichetta + ": remoto non riportato " + repr(u))
    for e in errori:
        print(e)
    print("casi controllati: %d" % len(casi))
    return 1 if errori else 0


if __name__ == "__main__":
    sys.exit(main())
