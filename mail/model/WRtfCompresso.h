#pragma once
// Message bodies stored as compressed RTF ([MS-OXRTFCP]): decompression, the test for an RTF made
// from HTML (\fromhtml), and extraction of the plain text or of the encapsulated HTML.

#include <optional>
#include <string>
#include <string_view>

struct WRtf {
  // The RTF bytes of a compressed stream ("MELA" stored or "LZFu" compressed). Throws
  // WFormatoNonValido with "RTF compresso troppo corto" for input under 16 bytes and
  // "RTF compresso: tipo sconosciuto" for another type; a truncated or inconsistent stream gives
  // what could be decompressed. The CRC is not checked.
  static std::string Decomprimi(std::string_view compresso);

  // The encapsulated HTML (UTF-8) when the RTF's header says \fromhtml, otherwise nothing.
  static std::optional<std::string> Html(std::string_view rtf);

  // The plain text (html false) or the encapsulated HTML (html true) of an RTF document given as
  // its bytes, as UTF-8. Never fails: unknown words are ignored, unbalanced braces tolerated, code
  // pages that cannot be made read as Latin-1.
  static std::string Estrai(std::string_view rtf, bool html);

  // Code page of an RTF font character set (\fcharset).
  static int CodePagina(int fcharset) noexcept;
};
