#!/usr/bin/python3
"""Writes render/html/WHtmlEntita5.h: the named character references of HTML5 (the WHATWG list,
as shipped by Debian's python3-html5lib), sorted by name in byte order for a longest-prefix
search. Run from the repository root: /usr/bin/python3 tools/html/genera_entita5.py"""
from html5lib.constants import entities

righe = []
for nome in sorted(entities, key=lambda s: s.encode()):
    cp = [ord(c) for c in entities[nome]]
    assert 1 <= len(cp) <= 2
    b = cp[1] if len(cp) == 2 else 0
    righe.append('    {"%s", 0x%04X, 0x%04X},' % (nome, cp[0], b))
with open("render/html/WHtmlEntita5.h", "w") as f:
    f.write("#pragma once\n")
    f.write("// The named character references of HTML5 (%d names, with and without the closing ';'\n" % len(righe))
    f.write("// where the list allows both), sorted by name in byte order. Written by\n")
    f.write("// tools/html/genera_entita5.py; used only to judge URLs as an HTML5 browser decodes them.\n\n")
    f.write("#include <cstdint>\n\nnamespace detail {\n\n")
    f.write("struct EntitaHtml5 {\n  const char* nome;\n  char32_t primo;\n  char32_t secondo;  // 0 when the reference gives one code point\n};\n\n")
    f.write("inline constexpr EntitaHtml5 kEntitaHtml5[] = {\n")
    f.write("\n".join(righe))
    f.write("\n};\n\n}  // namespace detail\n")
