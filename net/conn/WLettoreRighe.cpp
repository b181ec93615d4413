#include "net/conn/WLettoreRighe.h"

#include <algorithm>
#include <cstring>

WLettoreRighe::WLettoreRighe(WFlusso& flusso, size_t rigaMassima)
    : flusso_(flusso), rigaMassima_(rigaMassima), buffer_(kBuffer) {}

void WLettoreRighe::Riempi(std::stop_token st) {
  inizio_ = fine_ = 0;
  size_t n = flusso_.Leggi(std::span(buffer_.data(), buffer_.size()), st);
  if (n == 0) {
    fineFlusso_ = true;
    throw WErroreIO("connessione chiusa dall'altra parte");
  }
  fine_ = n;
  if (inattivita_) flusso_.ImpostaScadenza(WOrologioRete::now() + *inattivita_);
}

std::string WLettoreRighe::LeggiRiga(std::stop_token st) {
  std::string riga;
  for (;;) {
    const char* base = reinterpret_cast<const char*>(buffer_.data());
    const void* lf = inizio_ < fine_ ? std::memchr(base + inizio_, '\n', fine_ - inizio_) : nullptr;
    size_t fino = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : fine_;
    riga.append(base + inizio_, fino - inizio_);
    if (!riga.empty() && riga.size() - (riga.back() == '\r' ? 1 : 0) > rigaMassima_)
      throw WRigaTroppoLunga("riga oltre " + std::to_string(rigaMassima_) + " byte");
    if (lf) {
      inizio_ = fino + 1;
      break;
    }
    Riempi(st);
  }
  if (!riga.empty() && riga.back() == '\r') riga.pop_back();
  return riga;
}

std::vector<uint8_t> WLettoreRighe::LeggiByte(size_t quanti, std::stop_token st) {
  std::vector<uint8_t> r(quanti);
  size_t fatto = 0;
  while (fatto < quanti) {
    if (inizio_ == fine_) Riempi(st);
    size_t n = std::min(quanti - fatto, fine_ - inizio_);
    std::memcpy(r.data() + fatto, buffer_.data() + inizio_, n);
    inizio_ += n;
    fatto += n;
  }
  return r;
}
