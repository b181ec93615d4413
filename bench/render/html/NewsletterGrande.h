/*
 * Builds a complete HTML page in one string: first the style sheet, then whole table rows until
 * the text reaches the target size, then the closing tags. A single seeded generator feeds the
 * style values, the class numbers and the words, so adding, removing or moving a draw changes what
 * follows it. Class and id numbers in the body come from the same ranges as the selectors, which
 * gives the cascade real matches to find.
 */
#pragma once
// The large generated newsletter (about 500 KB, 10,000 elements, 500 style rules) that the HTML
// engine's and the HTML view's benchmarks measure: always the same text (fixed seed).

#include <random>
#include <string>

inline std::string VelNewsletterGrande() {
  std::mt19937 g(42);
  // Gives 0 to n - 1. n must be above zero, since it is the divisor.
  auto caso = [&](int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); };
  static const char* parole[] = {"offerta", "novità", "settimana", "prodotti", "scopri", "sconto", "gratis", "spedizione",
                                 "iscriviti", "newsletter", "evento", "Milano", "Roma", "catalogo", "primavera", "collezione",
                                 "esclusivo", "clienti", "leggi", "articolo", "ricetta", "viaggio", "tecnologia", "the"};
  auto frase = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      // The 24 must equal the number of entries in parole, or the index runs past the array or
      // leaves words out.
      s += parole[caso(24)];
    }
    return s;
  };
  std::string css;
  for (int i = 0; i < 500; ++i) {
    switch (i % 5) {
      // Selector numbers wrap, so rules compete: i = 0, 200 and 400 all write .c0 and the cascade
      // has to choose. The colour runs from 100000 to 899999, so it has six digits whatever is
      // drawn, and the size from 11 to 18 px.
      case 0: css += ".c" + std::to_string(i % 200) + "{color:#" + std::to_string(100000 + caso(800000)) + ";font-size:" + std::to_string(11 + caso(8)) + "px}\n"; break;
      case 1: css += "td.c" + std::to_string(i % 200) + " a{text-decoration:none;font-weight:bold}\n"; break;
      case 2: css += "#s" + std::to_string(i % 100) + " p{margin:0 0 10px 0;line-height:150%}\n"; break;
      case 3: css += "table.t" + std::to_string(i % 20) + " > tr > td{padding:4px 8px;border-bottom:1px solid #ddd}\n"; break;
      // Here i ends in 4 or 9: 4 is even and gives "ul li.c4", 9 is odd and gives "h2 + p.c9".
      default: css += (i % 2 ? "h2 + p.c" : "ul li.c") + std::to_string(i % 200) + "{color:navy;background:#f8f8f8}\n"; break;
    }
  }
  std::string h = "<!DOCTYPE html><html><head><meta charset=utf-8><title>News</title><style>" + css +
                  "</style></head><body bgcolor=#f0f0f0 style='margin:0'><center><table width=640 cellpadding=0 cellspacing=0 class=t1 bgcolor=#ffffff>";
  int sezione = 0;
  // The size is tested between rows only, so the text ends past 512,000 bytes by part of a row
  // plus the closing tags. The style sheet counts towards it.
  while (h.size() < 500 * 1024) {
    int s = sezione++;
    // Ids repeat after 100 rows: row 100 is s0 again, so one "#s" rule can match several cells.
    h += "<tr><td id=s" + std::to_string(s % 100) + " class=c" + std::to_string(caso(200)) + " style='padding:16px'>";
    h += "<h2>" + frase(5) + "</h2><p class=c" + std::to_string(caso(200)) + ">" + frase(12) + " <a href='https://esempio.it/a/" +
         std::to_string(s) + "?utm_source=news&amp;utm_medium=mail'>" + frase(3) + "</a> " + frase(7) + "</p>";
    h += "<table class=t" + std::to_string(caso(20)) + " width=100%><tr><td width=50% valign=top><img src='https://cdn.esempio.it/i/" +
         std::to_string(s) + ".jpg' width=280 alt='" + frase(2) + "'></td><td valign=top><p><b>" + frase(4) + "</b><br>" + frase(12) +
         "</p><p><span class=c" + std::to_string(caso(200)) + ">" + frase(12) + "</span> <i>" + frase(6) + "</i></p></td></tr></table>";
    h += "<ul>";
    // The li elements are left open, so the parser has to close each one itself.
    for (int k = 0; k < 4; ++k) h += "<li class=c" + std::to_string(caso(200)) + ">" + frase(6) + " <a href='https://esempio.it/l/" + std::to_string(k) + "'>" + frase(2) + "</a>";
    h += "</ul><p class=social>";
    for (const char* rete : {"fb", "tw", "in"})
      h += std::string("<a href='https://esempio.it/") + rete + "'><img src='https://cdn.esempio.it/" + rete + ".png' width=24 height=24 alt=" + rete + "></a> ";
    h += "</p><div style='text-align:center;background:#eeeeee;padding:8px'><font size=2 color=#666666>" + frase(8) + "</font></div></td></tr>";
  }
  h += "</table></center><img src='https://track.esempio.it/p.gif' width=1 height=1></body></html>";
  return h;
}
