/*
 * Opens and builds OpenPGP/MIME mail, and reads and writes the Autocrypt header. Apri peels one
 * layer of encryption or signature per round: Eml in the result holds the message as opened so far
 * and is parsed afresh each time, while Firma, Cifrato, Decifrato and Errore gather what the
 * layers reported. Proteggi goes the other way, splitting a message into outer headers and an
 * inner entity, which it signs or encrypts. The OpenPGP operations are left to WPgp and
 * WPgpChiave, and splitting and reassembling mail to WSmime.
 */
#include "security/pgpmime/WPgpMime.h"

#include <algorithm>
#include <cctype>


#include "foundation/base/WAscii.h"
#include "foundation/base/WBase64.h"
#include "foundation/base/WSpazi.h"
#include "mail/model/WMimeCharset.h"
#include "mail/model/WMimePart.h"
#include "security/smime/WSmime.h"

namespace {

// Reinterprets the characters without copying, so the text behind s must outlive the span.
std::span<const uint8_t> PgpMimeByte(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
std::string_view PgpMimeTesto(const WPgpByte& v) { return {reinterpret_cast<const char*>(v.data()), v.size()}; }

bool PgpMimeSpazio(char c) { return WAscii::Spazio(c); }

}  // namespace

std::pair<std::string, WMimeParametri> WPgpMime::Tipo(std::string_view messaggio) { return WSmime::Tipo(messaggio); }

// A missing protocol parameter counts as no match, so a multipart without one is not taken for
// OpenPGP.
bool WPgpMime::Protocollo(const WMimeParametri& parametri, std::string_view atteso) {
  const auto p = parametri.Trova("protocol");
  return p && WAscii::Uguali(*p, atteso);
}

// A quick test that parses no parts and undoes no transfer encoding: true means the message is
// worth passing to Apri, not that it will open.
bool WPgpMime::Protetta(std::string_view messaggio) {
  const auto [tipo, parametri] = Tipo(messaggio);
  if (tipo == "multipart/encrypted" && Protocollo(parametri, "application/pgp-encrypted")) return true;
  if (tipo == "multipart/signed" && Protocollo(parametri, "application/pgp-signature")) return true;
  return tipo == "text/plain" && (messaggio.find("-----BEGIN PGP MESSAGE-----") != std::string_view::npos ||
                                  messaggio.find("-----BEGIN PGP SIGNED MESSAGE-----") != std::string_view::npos);
}

// Tells whether decrypted data begin with a header line. "Subject: a" does; "Hello, world" fails
// at the comma, and "Note:this" fails because no white space follows the colon.
bool WPgpMime::PareMime(std::string_view dati) {
  size_t fine = dati.find('\n');
  // Without a line feed the first line could be the whole data, so the scan stops at 200
  // characters.
  if (fine == std::string_view::npos) fine = std::min<size_t>(dati.size(), 200);
  const std::string_view riga = dati.substr(0, fine);
  // ^[A-Za-z][A-Za-z0-9-]*:\s
  if (riga.empty() || !((riga[0] >= 'A' && riga[0] <= 'Z') || (riga[0] >= 'a' && riga[0] <= 'z'))) return false;
  size_t i = 1;
  while (i < riga.size() && (std::isalnum(static_cast<unsigned char>(riga[i])) || riga[i] == '-')) ++i;
  if (i >= riga.size() || riga[i] != ':') return false;
  if (i + 1 < riga.size()) return PgpMimeSpazio(riga[i + 1]);
  // The colon ends the stretch: the line feed after it is the white space.
  return fine < dati.size();
}

// Wraps plain text as an entity and puts it in place of the message's content. The entity declares
// UTF-8, so the caller must pass text already converted to it.
std::string WPgpMime::Testo(std::string_view messaggio, std::string_view testo) {
  std::string entita = "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
  entita += WSmime::Crlf(testo);
  return WSmime::Riassembla(messaggio, entita);
}

// Failures to decrypt are reported in the result rather than thrown, with Eml left at the last
// layer that opened. A message without OpenPGP layers comes back unchanged.
WPgpMimeEsito WPgpMime::Apri(std::string_view messaggio, const WPgpChiavi& mie, const WPgpChiavi& note) {
  WPgpMimeEsito e;
  e.Eml = std::string(messaggio);
  // Also takes back the Decifrato that an outer layer may have set: a message counts as decrypted
  // only if no layer failed to decrypt.
  auto fallito = [&](std::string errore) {
    e.Cifrato = true;
    e.Decifrato = false;
    e.Errore = std::move(errore);
  };
  // Removes the armour and opens the message; on failure the result carries the error.
  auto decifra = [&](std::string_view armatura) -> std::optional<WPgpEsito> {
    e.Cifrato = true;
    WPgpEsito aperto;
    try {
      const WPgpBlocco b = WPgpArmatura::Decodifica(armatura, "MESSAGE");
      aperto = WPgp::Apri(b.Dati, mie, note);
    } catch (const WPgpException& x) {
      fallito(x.Messaggio());
      return std::nullopt;
    }
    if (aperto.Errore) {
      fallito(*aperto.Errore);
      return std::nullopt;
    }
    e.Decifrato = true;
    // A signature found by an outer layer is kept; the one inside the encrypted data fills in only
    // when there is none yet.
    if (!e.Firma) e.Firma = aperto.Firma;
    return aperto;
  };
  int giri = 0;
  for (; giri < LivelliMassimi; ++giri) {
    std::vector<std::string> errori;
    // Parsed again each round because the previous one replaced Eml.
    const WVistaByte vista = WVistaByte::Copia(e.Eml);
    const WMimePart radice = WMimeParser::Analizza(vista, errori);
    if (radice.TipoMedia == "multipart/encrypted" && Protocollo(radice.ParametriTipo, "application/pgp-encrypted") &&
        radice.Parti.size() > 1) {
      std::string armatura;
      // The encrypted data are in the second part; the first only identifies the format and is not
      // read.
      radice.Parti[1].CorpoDecodificatoIn(armatura);
      const auto aperto = decifra(armatura);
      if (!aperto) return e;
      // Decrypted data that open with a header line are a full MIME entity and replace the content
      // as they are. Anything else is taken as bare text, converted and wrapped by Testo.
      const std::string_view dati = PgpMimeTesto(aperto->Dati);
      // The entity as it was encrypted, line ends included: its attachments are the sender's bytes.
      e.Eml = PareMime(dati) ? WSmime::Riassembla(e.Eml, dati) : Testo(e.Eml, WMimeCharset::Indovina(dati));
      continue;
    }
    if (radice.TipoMedia == "multipart/signed" && Protocollo(radice.ParametriTipo, "application/pgp-signature") &&
        radice.Parti.size() > 1) {
      // The signature is over the canonical form (CR LF line ends); what is shown is the part as it came.
      const std::string_view firmato = radice.Parti[0].Intero.Byte();
      const std::string contenuto = WSmime::Crlf(firmato);
      const WMimePart* firma = nullptr;
      for (const auto& p : radice.Parti) {
        if (p.TipoMedia == "application/pgp-signature") {
          firma = &p;
          break;
        }
      }
      // With no part typed as a signature, the second part is used, which is its place in
      // multipart/signed.
      if (!firma) firma = &radice.Parti[1];
      const std::vector<uint8_t> f = firma->CorpoDecodificato();
      e.Firma = WPgp::Verifica(PgpMimeByte(contenuto), f, note);
      // Only the signed part goes on to the next round, whatever the check said; the outcome is in
      // Firma, and other parts are dropped from Eml.
      e.Eml = WSmime::Riassembla(e.Eml, firmato);
      continue;
    }
    if (radice.TipoMedia != "text/plain") break;
    std::string testo;
    // Text that cannot be decoded ends the peeling without an error, keeping what the outer layers
    // gave.
    try {
      testo = radice.Testo();
    } catch (const std::exception&) {
      break;
    }
    // The marker is matched without its closing dashes, so "-----BEGIN PGP MESSAGE, PART 1/2-----"
    // also gets past this test and is then refused as not being a whole block.
    if (testo.find("-----BEGIN PGP MESSAGE") == std::string::npos) {
      const WPgpInChiaro c = WPgpArmatura::InChiaro(testo);
      if (c.Trovato) {
        e.Firma = WPgp::VerificaInChiaro(c.Testo, c.Firma, note);
        e.Eml = Testo(e.Eml, c.Testo);
      }
      giri = -1;  // stopped by itself: not a layer limit
      break;
    }
    // Decrypt only a body that is the armoured block and nothing else.
    const std::string_view nudo = WAscii::Rifila(testo);
    // 25 is the length of the END marker. The last search starts at 5, past the start of the
    // opening marker, so a hit there is a second block.
    const bool intero = nudo.rfind("-----BEGIN PGP MESSAGE-----", 0) == 0 &&
                        nudo.size() >= 25 && nudo.substr(nudo.size() - 25) == "-----END PGP MESSAGE-----" &&
                        nudo.find("-----BEGIN PGP", 5) == std::string_view::npos;
    if (!intero) {
      fallito(std::string(kBloccoNelTesto));
      return e;
    }
    const auto aperto = decifra(testo);
    if (!aperto) return e;
    e.Eml = Testo(e.Eml, WMimeCharset::Indovina(PgpMimeTesto(aperto->Dati)));
  }
  // giri reaches the limit only when every round removed a layer. That is an error only if the
  // remaining message still looks protected.
  if (giri == LivelliMassimi && Protetta(e.Eml)) e.Errore = std::string(kTroppiLivelli);
  return e;
}

// Picks the named headers out of a CR LF block, in their original order and with their folded
// lines.
std::string WPgpMime::Copie(std::string_view intestazioni, const std::vector<std::string>& nomi) {
  std::string r;
  bool scelta = false;
  size_t p = 0;
  while (p <= intestazioni.size()) {
    size_t q = intestazioni.find("\r\n", p);
    if (q == std::string_view::npos) q = intestazioni.size();
    const std::string_view riga = intestazioni.substr(p, q - p);
    p = q + 2;
    if (riga.empty()) continue;
    // A line starting with a space or tab continues the header above and keeps its choice; other
    // lines are judged anew.
    if (riga[0] != ' ' && riga[0] != '\t') {
      const size_t due = riga.find(':');
      const std::string_view nome = due == std::string_view::npos ? std::string_view() : riga.substr(0, due);
      scelta = false;
      for (const auto& n : nomi) {
        // A wanted name ending in '-' is a prefix: "List-" selects List-Id and List-Post, while
        // "Subject" must match the whole name.
        if (!n.empty() && n.back() == '-' ? WAscii::IniziaCon(nome, n) : WAscii::Uguali(nome, n)) {
          scelta = true;
          break;
        }
      }
    }
    if (scelta) {
      r += riga;
      r += "\r\n";
    }
  }
  return r;
}

// With recipients the result is encrypted, and the key, which may be null, is handed to the
// encryption, so no separate multipart/signed layer is made. With a key alone the message is
// signed; with neither it is returned as given.
std::string WPgpMime::Proteggi(std::string_view messaggio, const std::shared_ptr<WPgpChiave>& chiave,
                               const WPgpChiavi* destinatari, const std::vector<std::string>* copie) {
  if (!chiave && !destinatari) return std::string(messaggio);
  // Line ends are made CR LF before anything is signed, the same form Apri restores before it
  // verifies.
  const WSmimeParti d = WSmime::Dividi(WSmime::Crlf(messaggio));
  const std::string esterne = WSmime::Ascii(d.Esterne);
  std::string entita;
  // The copies go inside the encrypted entity, while the outer headers keep theirs.
  if (destinatari && copie && !copie->empty()) entita = WSmime::Ascii(Copie(d.Esterne, *copie));
  entita += WSmime::Ascii(d.Contenuto) + "\r\n";
  entita += d.Corpo;
  const std::string confine = WSmime::Confine("----=_OpenPGP_");
  if (destinatari) {
    const WPgpByte cifrato = WPgp::Cifra(PgpMimeByte(entita), *destinatari, chiave);
    std::string r = esterne;
    r += "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\r\n boundary=\"" + confine + "\"\r\n";
    r += "\r\nThis is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)\r\n";
    // The order of the two parts matters: the version part comes first and the encrypted data
    // second, where Apri looks for them.
    r += "--" + confine + "\r\n";
    r += "Content-Type: application/pgp-encrypted\r\n";
    r += "Content-Description: PGP/MIME version identification\r\n\r\nVersion: 1\r\n\r\n";
    r += "--" + confine + "\r\n";
    r += "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n";
    r += "Content-Description: OpenPGP encrypted message\r\n";
    r += "Content-Disposition: inline; filename=\"encrypted.asc\"\r\n\r\n";
    r += WPgpArmatura::Codifica("MESSAGE", cifrato);
    r += "\r\n--" + confine + "--\r\n";
    return r;
  }
  const WPgpByte firma = WPgp::FirmaStaccata(PgpMimeByte(entita), *chiave);
  std::string r = esterne;
  r += "Content-Type: multipart/signed; micalg=pgp-sha256; protocol=\"application/pgp-signature\";\r\n boundary=\"" +
       confine + "\"\r\n";
  r += "\r\nThis is an OpenPGP/MIME signed message (RFC 4880 and 3156)\r\n--" + confine + "\r\n";
  // These must be exactly the octets signed above, since any change breaks the signature. The CR
  // LF that follows belongs to the boundary, not to the signed content.
  r += entita;
  r += "\r\n--" + confine + "\r\n";
  r += "Content-Type: application/pgp-signature; name=\"OpenPGP_signature.asc\"\r\n";
  r += "Content-Description: OpenPGP digital signature\r\n";
  r += "Content-Disposition: attachment; filename=\"OpenPGP_signature.asc\"\r\n\r\n";
  r += WPgpArmatura::Codifica("SIGNATURE", firma);
  r += "\r\n--" + confine + "--\r\n";
  return r;
}

std::string WPgpMime::IntestazioneAutocrypt(std::string_view indirizzo, const WPgpChiave& chiave, bool mutual) {
  // Removes the armour, because keydata carries the bare key in base64 without markers or
  // checksum.
  const WPgpBlocco b = WPgpArmatura::Decodifica(chiave.EsportaPubblica());
  const std::string base64 = CodificaBase64(b.Dati);
  std::string r = "Autocrypt: addr=";
  r += indirizzo;
  if (mutual) r += "; prefer-encrypt=mutual";
  r += "; keydata=";
  // Folds the key at 72 characters, each line opened by the space that marks a continuation.
  // LeggiAutocrypt drops this white space again. No line end is written after the last line.
  for (size_t i = 0; i < base64.size(); i += 72) {
    r += "\r\n ";
    r.append(base64, i, 72);
  }
  return r;
}

// Returns a value only when the whole header is usable; each failed check gives nullopt instead of
// an error.
std::optional<WAutocrypt> WPgpMime::LeggiAutocrypt(std::optional<std::string_view> valore) {
  if (!valore || WAscii::Rifila(*valore).empty()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> attributi;
  size_t p = 0;
  while (p <= valore->size()) {
    size_t q = valore->find(';', p);
    if (q == std::string_view::npos) q = valore->size();
    const std::string_view pezzo = valore->substr(p, q - p);
    p = q + 1;
    // Splitting at the first '=' leaves the base64 padding at the end of keydata inside the value.
    const size_t uguale = pezzo.find('=');
    if (uguale == std::string_view::npos || uguale == 0) continue;
    std::string nome(WAscii::Rifila(pezzo.substr(0, uguale)));
    std::string v(WAscii::Rifila(pezzo.substr(uguale + 1)));
    bool sostituito = false;
    // A repeated attribute overwrites the earlier one, so the last value counts.
    for (auto& [n, x] : attributi) {
      if (WAscii::Uguali(n, nome)) {
        n = nome;
        x = v;
        sostituito = true;
      }
    }
    if (!sostituito) attributi.emplace_back(std::move(nome), std::move(v));
  }
  const std::string* addr = nullptr;
  const std::string* keydata = nullptr;
  const std::string* prefer = nullptr;
  // Names must match exactly. An unknown one rejects the header unless it starts with '_', which
  // marks it as ignorable. The pointers stay valid because the list no longer changes.
  for (const auto& [n, v] : attributi) {
    if (n == "addr") {
      addr = &v;
    } else if (n == "keydata") {
      keydata = &v;
    } else if (n == "prefer-encrypt") {
      prefer = &v;
    } else if (n.empty() || n[0] != '_') {
      return std::nullopt;
    }
  }
  if (!addr || !keydata) return std::nullopt;
  std::string pulito;
  for (char c : *keydata) {
    if (!PgpMimeSpazio(c)) pulito += c;
  }
  const auto binario = DecodificaBase64(pulito);
  if (!binario) return std::nullopt;
  // A key that cannot be parsed counts as no header, hence the handlers below.
  try {
    const auto chiavi = WPgpChiave::Leggi(PgpMimeByte(*binario));
    // Exactly one key is accepted, and it must not be a secret one.
    if (chiavi.size() != 1 || chiavi[0]->Segreta()) return std::nullopt;
    const std::string indirizzo = WAscii::Minuscolo(*addr);
    const auto email = chiavi[0]->Email();
    // The address must be among those the key itself names, so a header cannot tie a key to an
    // address it does not carry. The comparison is exact, against the lower-case form.
    if (std::find(email.begin(), email.end(), indirizzo) == email.end()) return std::nullopt;
    if (!chiavi[0]->PerCifrare()) return std::nullopt;
    return WAutocrypt{indirizzo, chiavi[0], prefer && *prefer == "mutual"};
  } catch (const WErrore&) {
    return std::nullopt;
  } catch (const std::out_of_range&) {
    return std::nullopt;
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}
