/*
 * Turns a server's byte stream into lines, counted blocks of bytes and whole responses.
 * LeggiConLiteralAsync combines the other two paths: it takes a line through LeggiTesto, looks at
 * its end for an announced literal and, if there is one, reads that many bytes with LeggiByteAsync
 * before the next line. Both draw on the buffer in core_, so bytes that arrived along with a line
 * are there for the read that follows. A limit passed or an early end of stream leaves as an
 * exception, with the response only partly read.
 */
#include "mail/protocols/imap/WImapLettore.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "foundation/app/WTranslate.h"
#include "foundation/base/WUtf16.h"
#include "mail/protocols/imap/WImapException.h"

namespace {

// The literal announced at the end of a line: the number between the last "{" and the final "}",
// trailing "+" dropped (non-synchronising form), white space and a sign allowed, 32-bit signed.
std::optional<int64_t> Letterale(std::string_view testo, size_t& graffa) {
  if (testo.empty() || testo.back() != '}') return std::nullopt;
  size_t a = testo.rfind('{');
  if (a == std::string_view::npos) return std::nullopt;
  // For "BODY[] {310}" the brace is at 7 and the length is 12, so the three characters "310" are
  // taken.
  std::string_view n = testo.substr(a + 1, testo.size() - a - 2);
  while (!n.empty() && n.back() == '+') n.remove_suffix(1);
  auto spazio = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!n.empty() && spazio(n.front())) n.remove_prefix(1);
  while (!n.empty() && spazio(n.back())) n.remove_suffix(1);
  bool negativo = false;
  if (!n.empty() && (n.front() == '+' || n.front() == '-')) {
    negativo = n.front() == '-';
    n.remove_prefix(1);
  }
  if (n.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Tested after each digit, so v cannot overflow however many digits follow.
    if (v > 2147483648LL) return std::nullopt;
  }
  if (negativo) v = -v;
  if (v > 2147483647LL || v < 0) return std::nullopt;  // negative counts stay plain text
  graffa = a;
  return v;
}

}  // namespace

// The lambda keeps a reference to the stream, which must therefore outlive the reader. A negative
// line limit becomes 0 before the cast, which would otherwise turn it into a huge size_t.
WImapLettore::WImapLettore(WFlusso& flusso, WImapLimiti limiti)
    : limiti_(limiti),
      core_([&flusso](std::span<uint8_t> buf, std::stop_token st) { return flusso.Leggi(buf, st); }, kBuffer,
            WRegoleRighe{WFineRiga::Lf, static_cast<size_t>(std::max<int32_t>(limiti.RigaMassima, 0)), true}) {}

void WImapLettore::Riempi(std::stop_token st) {
  if (!core_.Riempi(st)) throw WErroreIO(ChiusaDallAltraParte());
}

std::string WImapLettore::LeggiTesto(std::stop_token st) {
  std::string riga;
  switch (core_.LeggiRiga(riga, st)) {
    case WLettoreBuffer::Esito::Riga:
      return riga;
    case WLettoreBuffer::Esito::TroppoLunga:
      throw WImapOltreIlLimite(WTranslate::Formatta(WTranslate::T("ImapRigaTroppoLunga", "riga IMAP oltre {0} byte"),
                                                    std::to_string(limiti_.RigaMassima)));
    case WLettoreBuffer::Esito::Fine:
      break;
  }
  throw WErroreIO(ChiusaDallAltraParte());
}

std::vector<uint8_t> WImapLettore::LeggiRigaAsync(std::stop_token st) {
  std::string riga = LeggiTesto(st);
  return std::vector<uint8_t>(riga.begin(), riga.end());
}

std::vector<uint8_t> WImapLettore::LeggiByteAsync(size_t quanti, std::stop_token st) {
  constexpr size_t kPezzo = 1024 * 1024;
  std::vector<std::vector<uint8_t>> pezzi;
  size_t fatto = 0;
  while (fatto < quanti) {
    if (pezzi.empty() || pezzi.back().size() == kPezzo) {
      pezzi.emplace_back();
      pezzi.back().reserve(std::min(kPezzo, quanti - fatto));
    }
    auto& pezzo = pezzi.back();
    // Appended within the piece's reservation, straight from the reader's buffer.
    const size_t n = core_.PrelevaIn(pezzo, std::min(quanti - fatto, kPezzo - pezzo.size()), st);
    // The stream ended before the count was reached; the bytes gathered so far are dropped.
    if (n == 0) throw WErroreIO(ChiusaDallAltraParte());
    fatto += n;
  }
  if (pezzi.size() == 1) return std::move(pezzi.front());
  // Each piece is let go as soon as it is copied: the whole never sits in memory twice.
  std::vector<uint8_t> r;
  // Reached with two or more pieces, or with none when quanti is 0, which gives an empty vector.
  r.reserve(quanti);
  for (auto& p : pezzi) {
    r.insert(r.end(), p.begin(), p.end());
    std::vector<uint8_t>().swap(p);
  }
  return r;
}

std::vector<WImapPezzo> WImapLettore::LeggiConLiteralAsync(std::stop_token st) {
  std::vector<WImapPezzo> pezzi;
  int64_t totale = 0;
  for (;;) {
    std::string testo = LeggiTesto(st);
    totale += static_cast<int64_t>(testo.size());
    if (!WUtf16::Valido(testo)) testo = WUtf16::Ripulisci(testo);
    size_t graffa = 0;
    auto n = Letterale(testo, graffa);
    if (!n) {
      pezzi.emplace_back(std::move(testo));
      return pezzi;
    }
    if (*n > limiti_.LetteraleMassimo)
      throw WImapOltreIlLimite(
          WTranslate::Formatta(WTranslate::T("ImapLetteraleTroppoLungo", "letterale IMAP oltre {0} byte"),
                               std::to_string(limiti_.LetteraleMassimo)));
    totale += *n;
    // With the default limits, a 200 MiB literal followed by one of 60 MiB is refused here, before
    // the second is read.
    if (totale > limiti_.RispostaMassima)
      throw WImapOltreIlLimite(
          WTranslate::Formatta(WTranslate::T("ImapRispostaTroppoLunga", "risposta IMAP oltre {0} byte"),
                               std::to_string(limiti_.RispostaMassima)));
    // The announcement is cut off: "(BODY[] {310}" leaves the text "(BODY[] ", then come the
    // bytes, then the text of the next line.
    testo.resize(graffa);
    pezzi.emplace_back(std::move(testo));
    pezzi.emplace_back(std::make_shared<const std::vector<uint8_t>>(LeggiByteAsync(static_cast<size_t>(*n), st)));
  }
}
