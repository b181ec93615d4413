// A large HTML message as newsletters and long quoted threads are: table rows with text, links
// and entities, `byte` long at least.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velbench {

inline std::string NotiziarioHtml(size_t byte, std::string_view coda) {
  std::string html = "<html><head><style>td{font:13px sans-serif}</style></head><body><table>";
  for (int i = 0; html.size() < byte; ++i)
    html += "<tr><td><b>Riga " + std::to_string(i) +
            "</b></td><td>Lorem ipsum dolor sit amet, <a href=\"https://esempio.test/p/" + std::to_string(i) +
            "\">collegamento</a> &amp; altro testo &egrave; " + std::string(coda) + "</td></tr>\n";
  html += "</table></body></html>\n";
  return "From: Anna <anna@esempio.test>\r\nTo: io@esempio.test\r\nSubject: Notiziario\r\nMessage-ID: "
         "<notiziario@esempio.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" +
         html;
}

}  // namespace velbench
