/*
 * Maps the outcomes of the shared buffered core to this layer's exceptions. Lines and counted
 * blocks are drawn from the same core, so a caller can alternate them on one stream.
 */
#include "net/conn/WLettoreRighe.h"

#include "foundation/app/WTranslate.h"

// The lambda keeps a reference to the stream, which must outlive this reader.
WLettoreRighe::WLettoreRighe(WFlusso& flusso, size_t rigaMassima)
    : core_([&flusso](std::span<uint8_t> buf, std::stop_token st) { return flusso.Leggi(buf, st); }, kBuffer,
            WRegoleRighe{WFineRiga::Lf, rigaMassima, false}) {}

std::string WLettoreRighe::LeggiRiga(std::stop_token st) {
  std::string riga;
  switch (core_.LeggiRiga(riga, st)) {
    case WLettoreBuffer::Esito::Riga:
      return riga;
    case WLettoreBuffer::Esito::TroppoLunga:
      throw WRigaTroppoLunga(WTranslate::Formatta(WTranslate::T("RigaTroppoLunga", "riga oltre {0} byte"),
                                                  std::to_string(core_.Regole().RigaMassima)));
    case WLettoreBuffer::Esito::Fine:
      break;
  }
  throw WErroreIO(ChiusaDallAltraParte());
}

std::vector<uint8_t> WLettoreRighe::LeggiByte(size_t quanti, std::stop_token st) {
  std::vector<uint8_t> r(quanti);
  size_t fatto = 0;
  // Preleva may deliver less than asked; zero means the stream ended, and the partial block is
  // dropped.
  while (fatto < quanti) {
    size_t n = core_.Preleva(std::span(r.data() + fatto, quanti - fatto), st);
    if (n == 0) throw WErroreIO(ChiusaDallAltraParte());
    fatto += n;
  }
  return r;
}
