#include "security/pgp/WPgp.h"

#include <openssl/crypto.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <string>

#include "foundation/base/WCasuale.h"
#include "security/pgp/WCurve25519.h"
#include "security/pgp/WPgpCifra.h"
#include "security/pgp/WPgpFirma.h"

namespace {

// How far a signature's date may run ahead of this computer's clock: a sender's clock a few hours
// off, or set to the wrong time zone, is common; a date days ahead is not a clock.
constexpr int64_t kAnticipoFirma = 24 * 3600;

int64_t Adesso() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

template <typename P>
const P* Primo(const std::vector<P>& p, WPgpTag tag) {
  for (const auto& x : p)
    if (x.Tag == tag) return &x;
  return nullptr;
}

// The outcome of one attempt at the data packet with one session key.
struct Tentativo {
  std::optional<WPgpByte> Chiaro;  // the plaintext is Chiaro[Da, A)
  size_t Da = 0, A = 0;
  std::string Errore;
};

Tentativo Seipd(const WPgpVista& p, const WPgpSessione& s) {
  // All failures below give the same text, and the packet is always decrypted and checked whole:
  // telling a wrong session key from a bad checksum would help an attacker who can ask for many
  // decryptions.
  Tentativo t;
  t.Errore = std::string(WPgp::kNonDecifrabile);
  size_t b = 0;
  try {
    b = WPgpCifra::Blocco(s.Cifrario);
    if (s.Chiave.size() != WPgpCifra::LunghezzaChiave(s.Cifrario)) return t;
  } catch (const WPgpException&) {
    return t;
  }
  const std::span<const uint8_t> cifrati = p.Corpo.subspan(1);
  const WPgpByte iv(b, 0);
  WPgpByte chiaro = WPgpCifra::CfbDecifra(s.Cifrario, s.Chiave, iv, cifrati);
  const size_t n = chiaro.size();
  bool ok = n >= b + 24;
  if (ok) {
    const WPgpByte h = WPgpCifra::Digest(2, std::span<const uint8_t>(chiaro).first(n - 20));
    const bool mdc = CRYPTO_memcmp(h.data(), chiaro.data() + n - 20, 20) == 0;
    ok = mdc && chiaro[n - 22] == 0xD3 && chiaro[n - 21] == 0x14;
  }
  if (!ok) {
    WPgpCifra::Azzera(chiaro);
    return t;
  }
  // The prefix and the MDC stay in the buffer: moving 20 MB to drop 18 octets costs more than it saves.
  t.Da = b + 2;
  t.A = n - 22;
  t.Chiaro = std::move(chiaro);
  t.Errore.clear();
  return t;
}

// The header checks of an AEAD packet, independent of the session key.
void ControllaAead(const WPgpVista& p) {
  const auto& c = p.Corpo;
  if (c.size() < 4 || c[0] != 1 || c[2] != 2) {
    if (c.size() >= 3 && c[0] == 1 && c[2] == 1) throw WPgpException("messaggio cifrato con AEAD EAX: non gestito");
    throw WPgpException("messaggio AEAD non gestito");
  }
  // Chunks above 4 MiB (octet 16) are not allowed by the format and would only serve to exhaust memory.
  if (c[3] > 16) throw WPgpException("messaggio AEAD non gestito");
  if (c.size() < 19 + 16) throw WPgpException("messaggio cifrato troncato");
}

void Be64(WPgpByte& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

Tentativo Ocb(const WPgpVista& p, const WPgpSessione& s) {
  Tentativo t;
  const auto& c = p.Corpo;
  if (s.Chiave.size() != 16 && s.Chiave.size() != 24 && s.Chiave.size() != 32) {
    t.Errore = "il messaggio è stato alterato (tag OCB non valido)";
    return t;
  }
  WOcb ocb(s.Chiave);
  const size_t chunk = size_t{1} << (c[3] + 6);
  const std::span<const uint8_t> iv(c.data() + 4, 15);
  const std::span<const uint8_t> tutto(c.data() + 19, c.size() - 19 - 16);
  const std::span<const uint8_t> tagFinale(c.data() + c.size() - 16, 16);
  const auto nonce = [&iv](uint64_t i) {
    WPgpByte n(iv.begin(), iv.end());
    for (int k = 0; k < 8; ++k) n[7 + static_cast<size_t>(k)] ^= static_cast<uint8_t>(i >> (8 * (7 - k)));
    return n;
  };
  WPgpByte ad0{0xD4, c[0], c[1], c[2], c[3]};
  WPgpByte chiaro;
  chiaro.reserve(tutto.size());
  uint64_t i = 0;
  for (size_t pos = 0; pos < tutto.size(); pos += chunk + 16, ++i) {
    const size_t l = std::min(chunk + 16, tutto.size() - pos);
    WPgpByte ad = ad0;
    Be64(ad, i);
    auto pezzo = ocb.Decifra(nonce(i), tutto.subspan(pos, l), ad);
    if (!pezzo) {
      WPgpCifra::Azzera(chiaro);
      t.Errore = "il messaggio è stato alterato (tag OCB non valido)";
      return t;
    }
    chiaro.insert(chiaro.end(), pezzo->begin(), pezzo->end());
    WPgpCifra::Azzera(*pezzo);
  }
  WPgpByte ad = ad0;
  Be64(ad, i);
  Be64(ad, chiaro.size());
  if (!ocb.Decifra(nonce(i), tagFinale, ad)) {
    WPgpCifra::Azzera(chiaro);
    t.Errore = "il messaggio è stato alterato o troncato (tag finale non valido)";
    return t;
  }
  t.A = chiaro.size();
  t.Chiaro = std::move(chiaro);
  return t;
}

Tentativo Decifra(const std::vector<WPgpVista>& pacchetti, const WPgpChiavi& mie, const WPgpLimiti& lim) {
  if (Primo(pacchetti, WPgpTag::Sed))
    throw WPgpException("messaggio cifrato senza protezione dell'integrità: non si apre");
  const WPgpVista* dati = nullptr;
  for (const auto& p : pacchetti)
    if (p.Tag == WPgpTag::Seipd || p.Tag == WPgpTag::Aead) {
      dati = &p;
      break;
    }
  if (!dati) throw WPgpException("messaggio cifrato senza dati");
  if (dati->Tag == WPgpTag::Seipd) {
    if (dati->Corpo.empty()) throw WPgpException("messaggio cifrato troncato");
    if (dati->Corpo[0] != 1)
      throw WPgpException("SEIPD versione " + std::to_string(dati->Corpo[0]) + " non gestita");
  } else {
    ControllaAead(*dati);
  }
  bool bloccato = false, provato = false;
  int tentativi = 0;
  std::string ultimoErrore;
  for (const auto& p : pacchetti) {
    // A version 3 PKESK too short for its key id and algorithm is passed over like any other.
    if (p.Tag != WPgpTag::Pkesk || p.Corpo.size() < 10 || p.Corpo[0] != 3) continue;
    size_t pos = 1;
    uint64_t id = 0;
    for (int i = 0; i < 8; ++i) id = (id << 8) | WPgpFlusso::U8(p.Corpo, pos);
    (void)WPgpFlusso::U8(p.Corpo, pos);
    const auto campi = p.Corpo.subspan(pos);
    for (const auto& k : mie) {
      std::vector<WPgpChiave::Materiale> candidati;
      if (k->Primaria->HaSegreto) candidati.push_back(k->Primaria);
      for (const auto& s : k->Sottochiavi)
        if (s->HaSegreto) candidati.push_back(s);
      for (const auto& m : candidati) {
        if (id != 0 && m->Id() != id) continue;
        if (!m->Sbloccata()) {
          bloccato = true;
          continue;
        }
        // Every attempt decrypts the whole data packet: a message with hundreds of wildcard
        // session keys must not turn into hundreds of decryptions.
        if (++tentativi > lim.MaxTentativi) throw WPgpException(ultimoErrore);
        provato = true;
        WPgpSessione s;
        try {
          s = m->DecifraSessione(campi);
        } catch (const WPgpException&) {
          // A session key that does not decrypt goes on with a random one, so that it fails where
          // a wrong key fails and after the same work.
          s.Cifrario = 9;
          s.Chiave.resize(32);
          WCasuale::Riempi(s.Chiave.data(), s.Chiave.size());
        }
        Tentativo t = dati->Tag == WPgpTag::Seipd ? Seipd(*dati, s) : Ocb(*dati, s);
        WPgpCifra::Azzera(s.Chiave);
        if (t.Chiaro) return t;
        ultimoErrore = t.Errore;
      }
    }
  }
  if (provato) throw WPgpException(ultimoErrore);
  if (bloccato) throw WPgpException("la tua chiave è bloccata (serve la passphrase)");
  throw WPgpException("il messaggio non è cifrato per nessuna delle tue chiavi");
}

WPgpVerifica Illeggibile(const std::string& msg) {
  WPgpVerifica v;
  v.Problema = "firma illeggibile: " + msg;
  return v;
}

// The content of a packet list whose bodies are views into `proprietario` (when it is not empty,
// the buffer is ours and becomes the literal data without a copy) or into the caller's data.
WPgpEsito Contenuto(std::vector<WPgpVista> pacchetti, WPgpByte proprietario, const WPgpChiavi& note, bool cifrato,
                    const WPgpLimiti& lim) {
  // Decrypted octets left behind by a failure are wiped.
  struct Pulizia {
    WPgpByte& b;
    ~Pulizia() { WPgpCifra::Azzera(b); }
  } pulizia{proprietario};
  for (int livello = 0;; ++livello) {
    if (livello > lim.MaxAnnidamento) throw WPgpException("compressione annidata troppo");
    if (const WPgpVista* c = Primo(pacchetti, WPgpTag::Compresso)) {
      WPgpByte d = WPgp::Decomprimi(c->Corpo, lim.MaxDecompresso);
      pacchetti = WPgpFlusso::LeggiViste(d);
      WPgpCifra::Azzera(proprietario);
      proprietario = std::move(d);
      continue;
    }
    WPgpEsito e;
    e.Cifrato = e.Decifrato = cifrato;
    const WPgpVista* l = Primo(pacchetti, WPgpTag::Letterale);
    if (!l) {
      e.Errore = "messaggio senza contenuto";
      return e;
    }
    size_t pos = 1;
    const uint8_t ln = WPgpFlusso::U8(l->Corpo, pos);
    pos += ln;
    (void)WPgpFlusso::U32(l->Corpo, pos);
    const std::span<const uint8_t> dati = l->Corpo.subspan(pos);
    if (const WPgpVista* f = Primo(pacchetti, WPgpTag::Firma)) e.Firma = WPgp::Verifica(dati, f->Corpo, note);
    const uint8_t* base = proprietario.data();
    if (!l->Unito && !proprietario.empty() && dati.data() >= base && dati.data() + dati.size() <= base + proprietario.size()) {
      // The buffer is ours: the data is moved to its front, the rest wiped and cut off.
      const size_t da = static_cast<size_t>(dati.data() - base);
      const size_t lun = dati.size();
      std::memmove(proprietario.data(), proprietario.data() + da, lun);
      if (proprietario.size() > lun) OPENSSL_cleanse(proprietario.data() + lun, proprietario.size() - lun);
      proprietario.resize(lun);
      e.Dati = std::move(proprietario);
    } else {
      e.Dati.assign(dati.begin(), dati.end());
    }
    return e;
  }
}

}  // namespace

WPgpByte WPgp::Decomprimi(std::span<const uint8_t> corpo, size_t massimo) {
  if (corpo.empty()) WPgpFuoriIntervallo();
  const uint8_t alg = corpo[0];
  const auto dati = corpo.subspan(1);
  if (alg == 0) {
    if (dati.size() > massimo) throw WPgpException("contenuto compresso troppo grande");
    return WPgpByte(dati.begin(), dati.end());
  }
  if (alg != 1 && alg != 2) throw WPgpException("compressione BZip2 non gestita");
  z_stream z{};
  if (inflateInit2(&z, alg == 1 ? -15 : 15) != Z_OK) throw WDatiNonValidi("decompressione non avviata");
  WPgpByte out;
  constexpr size_t kPezzo = 81920;
  z.next_in = const_cast<Bytef*>(dati.data());
  z.avail_in = static_cast<uInt>(dati.size());
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    const size_t prima = out.size();
    out.resize(prima + kPezzo);
    z.next_out = out.data() + prima;
    z.avail_out = kPezzo;
    r = inflate(&z, Z_NO_FLUSH);
    out.resize(prima + kPezzo - z.avail_out);
    if (out.size() > massimo) {
      inflateEnd(&z);
      throw WPgpException("contenuto compresso troppo grande");
    }
    if (r == Z_STREAM_END) break;
    if (r != Z_OK) {
      inflateEnd(&z);
      throw WDatiNonValidi("dati compressi danneggiati");
    }
    if (z.avail_in == 0 && z.avail_out != 0) {
      // The input ended before the stream did; OpenPGP implementations accept a deflate stream
      // without its end marker when all input has been used.
      break;
    }
  }
  inflateEnd(&z);
  return out;
}

WPgpEsito WPgp::Apri(std::span<const uint8_t> dati, const WPgpChiavi& mie, const WPgpChiavi& note,
                     const WPgpLimiti& lim) {
  std::vector<WPgpVista> pacchetti;
  try {
    pacchetti = WPgpFlusso::LeggiViste(dati);
  } catch (const WErrore& e) {
    WPgpEsito r;
    r.Dati.assign(dati.begin(), dati.end());
    r.Errore = e.Messaggio();
    return r;
  }
  bool cifrato = false;
  for (const auto& p : pacchetti)
    if (p.Tag == WPgpTag::Pkesk || p.Tag == WPgpTag::Sed || p.Tag == WPgpTag::Seipd || p.Tag == WPgpTag::Aead)
      cifrato = true;
  // Every failure on the way (a cut packet, a corrupt compressed stream included) becomes the
  // result's error text: hostile input must not escape as an exception to the reading window.
  try {
    if (cifrato) {
      Tentativo t = Decifra(pacchetti, mie, lim);
      pacchetti.clear();
      WPgpByte chiaro = std::move(*t.Chiaro);
      std::vector<WPgpVista> interni;
      try {
        interni = WPgpFlusso::LeggiViste(std::span<const uint8_t>(chiaro).subspan(t.Da, t.A - t.Da));
      } catch (...) {
        WPgpCifra::Azzera(chiaro);
        throw;
      }
      return Contenuto(std::move(interni), std::move(chiaro), note, true, lim);
    }
    return Contenuto(std::move(pacchetti), {}, note, false, lim);
  } catch (const WErrore& e) {
    WPgpEsito r;
    r.Cifrato = cifrato;
    if (!cifrato) r.Dati.assign(dati.begin(), dati.end());
    r.Errore = e.Messaggio();
    return r;
  }
}

WPgpByte WPgp::Canonico(std::span<const uint8_t> d) {
  WPgpByte r;
  r.reserve(d.size() + d.size() / 32);
  for (size_t i = 0; i < d.size(); ++i) {
    if (d[i] == '\n' && (i == 0 || d[i - 1] != '\r')) r.push_back('\r');
    r.push_back(d[i]);
  }
  return r;
}

WPgpVerifica WPgp::Verifica(std::span<const uint8_t> contenuto, std::span<const uint8_t> firma,
                            const WPgpChiavi& chiavi) {
  try {
    WPgpByte armata;
    std::span<const uint8_t> byte = firma;
    if (!byte.empty() && byte[0] == '-') {
      armata = WPgpArmatura::Decodifica(
                   std::string_view(reinterpret_cast<const char*>(byte.data()), byte.size()), "SIGNATURE")
                   .Dati;
      byte = armata;
    }
    WPgpByte corpo;
    if (!byte.empty() && (byte[0] == 0x88 || byte[0] == 0x89 || byte[0] == 0x8A || byte[0] == 0xC2)) {
      const auto p = WPgpFlusso::Leggi(byte);
      const WPgpPacchetto* f = Primo(p, WPgpTag::Firma);
      if (!f) throw WPgpException("nessuna firma nei dati");
      corpo = f->Corpo;
    } else {
      corpo.assign(byte.begin(), byte.end());
    }
    const WPgpFirma f = WPgpFirma::Leggi(corpo);
    WPgpVerifica v;
    if (f.Creata) v.Quando = *f.Creata;
    v.IdEmittente = f.IdEmittente.value_or(0);
    std::shared_ptr<WPgpChiave> chiave;
    for (const auto& k : chiavi) {
      if ((f.ImprontaEmittente && k->ConImpronta(*f.ImprontaEmittente)) || (v.IdEmittente != 0 && k->ConId(v.IdEmittente))) {
        chiave = k;
        break;
      }
    }
    // A subkey its owner revoked is no unknown key: its signature is refused as revoked, so it
    // never reads as one the user could set right by importing the key again.
    WPgpChiave::Materiale m;
    bool sottoRevocata = false;
    if (!chiave) {
      const auto fp =
          f.ImprontaEmittente ? std::optional<std::span<const uint8_t>>(*f.ImprontaEmittente) : std::nullopt;
      for (const auto& k : chiavi) {
        if (auto r = k->SottochiaveRevocata(fp, v.IdEmittente)) {
          chiave = k;
          m = std::move(r);
          sottoRevocata = true;
          break;
        }
      }
    }
    if (!chiave) {
      v.Problema = "chiave del firmatario sconosciuta";
      return v;
    }
    if (!m) m = f.ImprontaEmittente ? chiave->ConImpronta(*f.ImprontaEmittente) : chiave->ConId(v.IdEmittente);
    if (!m) throw WPgpException("la chiave trovata non contiene la chiave del firmatario");
    v.Chiave = chiave;
    if (f.Tipo != 0x00 && f.Tipo != 0x01) {
      v.Problema = "tipo di firma inatteso";
      return v;
    }
    bool valida;
    if (f.Tipo == 0x01) {
      const WPgpByte c = Canonico(contenuto);
      valida = f.Verifica(*m, WPgpFirma::DatiGrezzi(c));
    } else {
      valida = f.Verifica(*m, WPgpFirma::DatiGrezzi(contenuto));
    }
    if (!valida) {
      v.Problema = "firma non valida: il contenuto è stato modificato o la firma non è di questa chiave";
    } else if (f.Hash == 2) {
      v.Problema = "firma con SHA-1, un algoritmo non più sicuro: non è considerata valida";
    } else if (m != chiave->Primaria && (chiave->UsiDi(*m).value_or(0) & 0x02) == 0) {
      v.Problema = "la sottochiave del firmatario non è abilitata a firmare";
    } else if (chiave->Revocata || sottoRevocata) {
      v.Problema = "la chiave del firmatario è stata revocata";
    } else if (chiave->Scadenza && f.Creata && *chiave->Scadenza < static_cast<int64_t>(*f.Creata)) {
      v.Problema = "firmata dopo la scadenza della chiave";
    } else if (auto sc = chiave->ScadenzeSottochiavi.find(m.get());
               m != chiave->Primaria && f.Creata && sc != chiave->ScadenzeSottochiavi.end() && sc->second &&
               *sc->second < static_cast<int64_t>(*f.Creata)) {
      // The signing subkey's own expiry counts as the key's.
      v.Problema = "firmata dopo la scadenza della chiave";
    } else if (f.Creata && *f.Creata < m->Creata) {
      // A key cannot sign before it exists: the date was set by hand, by someone who wants the
      // signature to reach back before a revocation or an expiry.
      v.Problema = "firma datata prima che la chiave esistesse";
    } else if (f.Creata && static_cast<int64_t>(*f.Creata) > Adesso() + kAnticipoFirma) {
      v.Problema = "firma datata nel futuro";
    }
    v.Valida = valida && !v.Problema;
    return v;
  } catch (const WPgpException& e) {
    return Illeggibile(e.Messaggio());
  } catch (const WFuoriIntervallo& e) {
    return Illeggibile(e.Messaggio());
  } catch (const WArgomentoNonValido& e) {
    return Illeggibile(e.Messaggio());
  }
}

WPgpVerifica WPgp::VerificaInChiaro(std::string_view testo, std::span<const uint8_t> firma, const WPgpChiavi& chiavi) {
  std::string t;
  t.reserve(testo.size() + testo.size() / 32);
  size_t inizio = 0;
  bool primo = true;
  for (;;) {
    size_t fine = testo.find('\n', inizio);
    std::string_view riga = testo.substr(inizio, fine == std::string_view::npos ? std::string_view::npos : fine - inizio);
    if (!riga.empty() && riga.back() == '\r') riga.remove_suffix(1);
    while (!riga.empty() && (riga.back() == ' ' || riga.back() == '\t')) riga.remove_suffix(1);
    if (!primo) t.append("\r\n");
    primo = false;
    t.append(riga);
    if (fine == std::string_view::npos) break;
    inizio = fine + 1;
  }
  const WPgpByte b = PgpByte(t);
  return Verifica(b, firma, chiavi);
}

WPgpByte WPgp::Cifra(std::span<const uint8_t> dati, const WPgpChiavi& destinatari,
                     const std::shared_ptr<WPgpChiave>& firmatario, std::optional<int64_t> tempo) {
  const int64_t t = tempo.value_or(Adesso());
  WPgpByte sessione(32);
  WCasuale::Riempi(sessione.data(), sessione.size());
  WPgpByte out;
  std::vector<WPgpByte> viste;
  try {
    for (const auto& k : destinatari) {
      if (std::find(viste.begin(), viste.end(), k->Primaria->Impronta) != viste.end()) continue;
      viste.push_back(k->Primaria->Impronta);
      const auto m = k->PerCifrare(t);
      if (!m) {
        std::string email;
        for (const auto& e : k->Email()) email += (email.empty() ? "" : ", ") + e;
        throw WPgpException("la chiave di " + email + " non può cifrare (scaduta o revocata?)");
      }
      WPgpByte corpo{3};
      const uint64_t id = m->Id();
      for (int i = 7; i >= 0; --i) corpo.push_back(static_cast<uint8_t>(id >> (8 * i)));
      corpo.push_back(static_cast<uint8_t>(m->Algoritmo));
      const WPgpByte campi = m->CifraSessione(9, sessione);
      corpo.insert(corpo.end(), campi.begin(), campi.end());
      WPgpFlusso::ScriviIn(out, WPgpTag::Pkesk, corpo);
    }
    WPgpChiave::Materiale firma;
    if (firmatario) {
      firma = firmatario->PerFirmare(t);
      if (!firma) throw WPgpException("la chiave non può firmare");
    }
    WPgpByte firmaPkt;
    if (firma) {
      const WPgpByte f = WPgpFirma::Crea(0x00, *firma, WPgpFirma::DatiGrezzi(dati), static_cast<uint32_t>(t));
      firmaPkt = WPgpFlusso::Scrivi(WPgpTag::Firma, f);
    }
    WPgpByte unPassaggio;
    if (firma) {
      WPgpByte op{3, 0x00, firma->HashFirma(), static_cast<uint8_t>(firma->Algoritmo)};
      const uint64_t id = firma->Id();
      for (int i = 7; i >= 0; --i) op.push_back(static_cast<uint8_t>(id >> (8 * i)));
      op.push_back(1);
      unPassaggio = WPgpFlusso::Scrivi(WPgpTag::UnPassaggio, op);
    }
    WPgpByte intLett;
    WPgpFlusso::ScriviIntestazione(intLett, WPgpTag::Letterale, dati.size() + 6);
    const size_t chiaroLun =
        18 + unPassaggio.size() + intLett.size() + 6 + dati.size() + firmaPkt.size() + 2 + 20;
    // The SEIPD packet is written in place: header, version, then the plaintext, which is then
    // encrypted where it stands (no second copy of a large message).
    WPgpFlusso::ScriviIntestazione(out, WPgpTag::Seipd, chiaroLun + 1);
    out.push_back(1);
    const size_t inizio = out.size();
    out.reserve(inizio + chiaroLun);
    out.resize(inizio + 18);
    WCasuale::Riempi(out.data() + inizio, 16);
    out[inizio + 16] = out[inizio + 14];
    out[inizio + 17] = out[inizio + 15];
    out.insert(out.end(), unPassaggio.begin(), unPassaggio.end());
    out.insert(out.end(), intLett.begin(), intLett.end());
    out.insert(out.end(), {'b', 0});
    WPgpFlusso::ScriviU32(out, static_cast<uint32_t>(t));
    out.insert(out.end(), dati.begin(), dati.end());
    out.insert(out.end(), firmaPkt.begin(), firmaPkt.end());
    out.push_back(0xD3);
    out.push_back(0x14);
    const WPgpByte mdc = WPgpCifra::Digest(2, std::span<const uint8_t>(out).subspan(inizio));
    out.insert(out.end(), mdc.begin(), mdc.end());
    const WPgpByte iv(16, 0);
    WPgpCifra::CfbCifraSulPosto(9, sessione, iv, std::span<uint8_t>(out).subspan(inizio));
    WPgpCifra::Azzera(sessione);
    return out;
  } catch (...) {
    WPgpCifra::Azzera(sessione);
    throw;
  }
}

WPgpByte WPgp::FirmaStaccata(std::span<const uint8_t> dati, const WPgpChiave& chiave, std::optional<int64_t> tempo) {
  const auto m = chiave.PerFirmare(std::nullopt);
  if (!m) throw WPgpException("la chiave non può firmare");
  const uint32_t t = static_cast<uint32_t>(tempo.value_or(Adesso()));
  const WPgpByte f = WPgpFirma::Crea(0x00, *m, WPgpFirma::DatiGrezzi(dati), t);
  return WPgpFlusso::Scrivi(WPgpTag::Firma, f);
}
