/*
 * Takes S/MIME layers off a message and puts them on, working on whole messages as bytes. Opening
 * is a loop: the top-level Content-Type tells whether a layer is there, the CMS code verifies or
 * decrypts it, and the entity inside is joined to the outer headers as input for the next round.
 * Protecting runs the other way: line ends are normalised, headers are split into outer and
 * content ones, and the content entity is signed, encrypted or both. Nothing is kept between
 * calls.
 */
#include "security/smime/WSmime.h"

#include <limits>

#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WCasuale.h"
#include "mail/model/WMimePart.h"

namespace {

std::span<const uint8_t> SmimeByte(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view SmimeTesto(const std::vector<uint8_t>& v) {
  return {reinterpret_cast<const char*>(v.data()), v.size()};
}

}  // namespace

std::pair<std::string, WMimeParametri> WSmime::Tipo(std::string_view messaggio) {
  size_t inizioCorpo = 0;
  const size_t fine = WMimeParser::FineIntestazioni(messaggio.data(), messaggio.size(), inizioCorpo);
  const WMimeHeaders h = WMimeHeaders::Analizza(messaggio.data(), fine);
  WMimeParametri p;
  std::string tipo = "text/plain";
  if (auto v = h.Valore("Content-Type")) {
    std::string t = WAscii::Minuscolo(WMimeHeaders::Parametri(*v, p));
    if (t.find('/') != std::string::npos) tipo = std::move(t);
  }
  return {tipo, std::move(p)};
}

// `tipo` is compared as it stands, so it must already be lower-case, as Tipo returns it. Without a
// protocol parameter the message does not count as signed, since multipart/signed also carries PGP
// signatures.
bool WSmime::Firmata(std::string_view tipo, const WMimeParametri& parametri) {
  if (tipo != "multipart/signed") return false;
  const auto p = parametri.Trova("protocol");
  if (!p) return false;
  const std::string v = WAscii::Minuscolo(*p);
  return v == "application/pkcs7-signature" || v == "application/x-pkcs7-signature";
}

bool WSmime::Pkcs7(std::string_view tipo) {
  return tipo == "application/pkcs7-mime" || tipo == "application/x-pkcs7-mime";
}

bool WSmime::Protetta(std::string_view messaggio) {
  const auto [tipo, parametri] = Tipo(messaggio);
  return Firmata(tipo, parametri) || Pkcs7(tipo);
}

std::string WSmime::Crlf(std::string_view byte) {
  std::string r;
  r.reserve(byte.size() + byte.size() / 32);
  size_t inizio = 0;
  while (inizio < byte.size()) {
    const size_t lf = byte.find('\n', inizio);
    if (lf == std::string_view::npos) {
      r.append(byte.substr(inizio));
      break;
    }
    r.append(byte.substr(inizio, lf - inizio));
    // A line feed that already follows a carriage return gains nothing: a LF b CR LF becomes a CR
    // LF b CR LF, and a second pass changes nothing. The lf == 0 test keeps byte[lf - 1] in range.
    if (lf == 0 || byte[lf - 1] != '\r') r += '\r';
    r += '\n';
    inizio = lf + 1;
  }
  return r;
}

std::string WSmime::Concatena(std::span<const std::string_view> pezzi) {
  size_t n = 0;
  for (auto p : pezzi) {
    // n never exceeds half of the size_t range, so the subtraction cannot wrap and the sum cannot
    // overflow.
    if (p.size() > std::numeric_limits<size_t>::max() / 2 - n) throw WFuoriIntervallo("messaggio troppo grande");
    n += p.size();
  }
  std::string r;
  r.reserve(n);
  for (auto p : pezzi) r += p;
  return r;
}

namespace {

// The outer and content header lines of a message, and where its body starts.
size_t SmimeIntestazioni(std::string_view messaggio, std::string* esterne, std::string* contenuto) {
  size_t inizioCorpo = 0;
  const size_t fine = WMimeParser::FineIntestazioni(messaggio.data(), messaggio.size(), inizioCorpo);
  const std::string_view blocco = messaggio.substr(0, fine);
  std::string* dove = nullptr;
  bool tieni = false;
  size_t p = 0;
  while (p < blocco.size()) {
    size_t q = blocco.find('\n', p);
    if (q == std::string_view::npos) q = blocco.size();
    std::string_view riga = blocco.substr(p, q - p);
    p = q + 1;
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    if (riga.empty()) continue;
    // A folded line goes where its header went. One that comes before any header has no owner and
    // is dropped.
    if (riga[0] == ' ' || riga[0] == '\t') {
      if (!tieni) continue;
    } else {
      // A null target discards the header together with its folded lines; Riassembla uses this to
      // shed the old Content-* headers.
      dove = WAscii::IniziaCon(riga, "content-") ? contenuto : esterne;
      tieni = true;
    }
    if (dove) {
      *dove += riga;
      *dove += "\r\n";
    }
  }
  return std::min(inizioCorpo, messaggio.size());
}

}  // namespace

WSmimeParti WSmime::Dividi(std::string_view messaggio) {
  WSmimeParti r;
  const size_t inizioCorpo = SmimeIntestazioni(messaggio, &r.Esterne, &r.Contenuto);
  if (r.Contenuto.empty()) r.Contenuto = "Content-Type: text/plain; charset=us-ascii\r\n";
  r.Corpo = std::string(messaggio.substr(inizioCorpo));
  return r;
}

// `entita` must bring its own Content-* lines, blank line and body: just the outer headers of
// `messaggio` are kept, and no separator is added between the two.
std::string WSmime::Riassembla(std::string_view messaggio, std::string_view entita) {
  std::string r;
  SmimeIntestazioni(messaggio, &r, nullptr);
  r.reserve(r.size() + entita.size());
  r += entita;
  return r;
}

std::string WSmime::Base64Righe(std::span<const uint8_t> dati) {
  const std::string b = CodificaBase64(dati);
  std::string r;
  // Each 76 characters cost two more for the line end, one in 38: 268 characters make four lines
  // with three breaks, 6 bytes, within the 7 + 2 reserved.
  r.reserve(b.size() + b.size() / 38 + 2);
  for (size_t i = 0; i < b.size(); i += 76) {
    if (i > 0) r += "\r\n";
    r.append(b, i, 76);
  }
  return r;
}

std::string WSmime::Ascii(std::string_view testo) {
  std::string r(testo);
  for (char& c : r) {
    if (static_cast<unsigned char>(c) > 0x7F) c = '?';
  }
  return r;
}

std::string WSmime::Confine(std::string_view prefisso) { return std::string(prefisso) + WCasuale::Esadecimale(16); }

WSmimeEsito WSmime::Apri(std::string_view messaggio, const WCertificatiX509& certificati,
                         std::optional<int64_t> quando, const WCertificatiX509& autorita) {
  WSmimeEsito e;
  e.Eml = std::string(messaggio);
  int giri = 0;
  for (; giri < LivelliMassimi; ++giri) {
    // The header block decides whether there is a layer at all; only then is the whole tree parsed.
    {
      const auto [tipo, parametri] = Tipo(e.Eml);
      if (!Firmata(tipo, parametri) && !Pkcs7(tipo)) break;
    }
    std::vector<std::string> errori;
    // The message moves into the parser's buffer (no copy); it comes back when the round changes
    // nothing or fails.
    const auto buffer = std::make_shared<const std::string>(std::move(e.Eml));
    e.Eml.clear();
    const WVistaByte vista(buffer);
    const WMimePart radice = WMimeParser::Analizza(vista, errori);
    try {
      if (Firmata(radice.TipoMedia, radice.ParametriTipo) && radice.Parti.size() > 1) {
        // The signature is over the canonical form (CR LF line ends); what is shown is the part as it came.
        const std::string_view firmato = radice.Parti[0].Intero.Byte();
        const std::string contenuto = Crlf(firmato);
        const WMimePart* firma = nullptr;
        for (const auto& p : radice.Parti) {
          // Matching on a substring accepts the x- form too; failing that, the second part is
          // taken as the signature, and the size test above guarantees that it exists.
          if (p.TipoMedia.find("pkcs7-signature") != std::string::npos) {
            firma = &p;
            break;
          }
        }
        if (!firma) firma = &radice.Parti[1];
        const std::vector<uint8_t> der = firma->CorpoDecodificato();
        WCmsVerifica v = WCms::Verifica(der, SmimeByte(contenuto), quando, autorita);
        e.Firma = std::move(v.Firma);
        e.Eml = Riassembla(*buffer, firmato);
        continue;
      }
      // Reached when the parsed tree does not bear out the header test, such as multipart/signed
      // with a single part: the message is put back and the loop ends without an error.
      if (!Pkcs7(radice.TipoMedia)) {
        e.Eml = *buffer;
        break;
      }
      const std::vector<uint8_t> corpo = radice.CorpoDecodificato();
      const auto tipo = WCms::Tipo(corpo);
      std::string entita;
      if (tipo == WCmsOid::EnvelopedData) {
        // Set before the attempt, so a failed decryption leaves Cifrato true and Decifrato false.
        e.Cifrato = true;
        const WDerByte chiaro = WCms::Decifra(corpo, certificati);
        e.Decifrato = true;
        e.SenzaIntegrita = true;
        entita = SmimeTesto(chiaro);
      } else if (tipo == WCmsOid::SignedData) {
        // No detached content is passed: the signed bytes are inside the CMS structure and come
        // back in Contenuto.
        WCmsVerifica v = WCms::Verifica(corpo, std::nullopt, quando, autorita);
        e.Firma = std::move(v.Firma);
        entita = SmimeTesto(v.Contenuto);
      } else {
        e.Eml = *buffer;
        break;
      }
      e.Eml = Riassembla(*buffer, entita);
    } catch (const WCmsException& x) {
      // Flags and signature from layers already peeled stay in the result, next to the message as
      // this round found it.
      e.Eml = *buffer;
      e.Errore = x.Messaggio();
      return e;
    }
  }
  // After four peeled layers giri is 4 and a fifth is looked for; a break leaves giri lower, so
  // exactly four layers give no error.
  if (giri == LivelliMassimi && Protetta(e.Eml)) e.Errore = std::string(kTroppiLivelli);
  return e;
}

std::string WSmime::Proteggi(std::string_view messaggio, const WCertificatoX509* certificato,
                             const WCertificatiX509* catena, const WCertificatiX509* destinatari) {
  if (!certificato && !destinatari) return std::string(messaggio);
  // Line ends and header bytes are settled before signing, because the signature covers `entita`
  // exactly; a later change would break it.
  const WSmimeParti d = Dividi(Crlf(messaggio));
  const std::string esterne = Ascii(d.Esterne);
  std::string entita = Ascii(d.Contenuto) + "\r\n" + d.Corpo;
  if (certificato) {
    const WDerByte firma = WCms::Firma(SmimeByte(entita), *certificato, catena);
    const std::string confine = Confine("----=_Firma_");
    std::string corpo = "This is an S/MIME signed message\r\n\r\n--" + confine + "\r\n";
    corpo += entita;
    // The CR LF before a delimiter belongs to the delimiter, not to the part, so the signed bytes
    // remain exactly `entita`.
    corpo += "\r\n--" + confine + "\r\n";
    corpo += "Content-Type: application/pkcs7-signature; name=\"smime.p7s\"\r\n";
    corpo += "Content-Transfer-Encoding: base64\r\n";
    corpo += "Content-Disposition: attachment; filename=\"smime.p7s\"\r\n\r\n";
    corpo += Base64Righe(firma);
    corpo += "\r\n--" + confine + "--\r\n";
    const std::string testa =
        "Content-Type: multipart/signed; protocol=\"application/pkcs7-signature\"; micalg=sha-256;\r\n"
        " boundary=\"" + confine + "\"\r\n";
    if (!destinatari) return esterne + testa + "\r\n" + corpo;
    // The complete signed entity becomes the content to encrypt, which hides the signature too.
    entita = testa + "\r\n" + corpo;
  }
  const WDerByte cms = WCms::Cifra(SmimeByte(entita), *destinatari);
  std::string r = esterne;
  r += "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\r\n";
  r += "Content-Transfer-Encoding: base64\r\n";
  r += "Content-Disposition: attachment; filename=\"smime.p7m\"\r\n";
  r += "\r\n";
  r += Base64Righe(cms);
  r += "\r\n";
  return r;
}
