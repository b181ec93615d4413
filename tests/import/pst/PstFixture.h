#pragma once
// The fixtures the PST tests share: a small store with nested folders, recipients, attachments,
// an embedded message and a body long enough to need a data tree, and byte patches on a file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/import/pst/PstScrittore.h"

namespace pstfixture {

inline pstscrittore::Messaggio Msg(const std::string& oggetto, const std::string& mittente) {
  pstscrittore::Messaggio m;
  m.Oggetto = oggetto;
  m.MittenteNome = mittente;
  m.MittenteIndirizzo = "mittente@example.org";
  m.Corpo = "Testo di " + oggetto + "\r\n";
  return m;
}

// Folders "Posta in arrivo" (two messages, a child "Lavoro" with one) and "Posta inviata" (empty).
inline std::vector<pstscrittore::Cartella> Archivio(int codePage = 0) {
  using namespace pstscrittore;
  Cartella in("Posta in arrivo");
  pstscrittore::Messaggio m = pstfixture::Msg("Saluti da Roma", "Mario Rossi");
  m.CodePage = codePage;
  m.Destinatari = {{"Anna Bianchi", "anna@example.org", 1}, {"Carlo Verdi", "carlo@example.org", 2}};
  m.Allegati.push_back({"nota.txt", Byte{'a', 'b', 'c', '\n'}, nullptr});
  auto e = std::make_shared<pstscrittore::Messaggio>(pstfixture::Msg("Inoltrato", "Luca Neri"));
  e->Allegati.push_back({"dentro.bin", Byte(5000, 0x5A), nullptr});
  m.Allegati.push_back({"Inoltrato", {}, e});
  in.Messaggi.push_back(m);
  pstscrittore::Messaggio lungo = pstfixture::Msg("Relazione", "Bianca Gialli");
  lungo.Corpo = std::string(20000, 'x');
  lungo.CodePage = codePage;
  in.Messaggi.push_back(lungo);
  Cartella lavoro("Lavoro");
  lavoro.Messaggi.push_back(pstfixture::Msg("Riunione", "Dario Blu"));
  in.Figli.push_back(lavoro);
  return {in, Cartella("Posta inviata")};
}

inline void Patch(std::vector<uint8_t>& b, size_t o, std::vector<uint8_t> v) {
  for (size_t i = 0; i < v.size(); ++i) b[o + i] = v[i];
}

}  // namespace pstfixture
