/*
 * Reads, verifies and builds version 4 OpenPGP signature packets. Reading keeps both subpacket
 * areas as raw octets and also extracts known fields from them. Verification and creation share
 * one digest routine, so both hash the same sequence: signed data, signature header, hashed area,
 * trailer. The unhashed area is not covered by that digest, so times, key flags and the primary
 * identity mark are taken from the hashed area alone. The public-key step is left to the key
 * material.
 */
#include "security/pgp/WPgpFirma.h"

#include <string>

#include "security/pgp/WPgpCifra.h"

// Raw data, when set, is hashed alone. Otherwise the parts present go in a fixed order, key,
// identity, subkey, because a different order gives a different digest.
void WPgpFirma::DatiDaHashare::Aggiungi(WPgpHashCtx& h) const {
  if (Grezzi) {
    h.Aggiungi(*Grezzi);
    return;
  }
  const auto chiave = [&h](const WPgpChiaveMateriale& k) {
    // Each key is framed by 0x99 and a two-octet length: a 269-octet body starts with 99 01 0D.
    const uint8_t t[3] = {0x99, static_cast<uint8_t>(k.CorpoPubblico.size() >> 8),
                          static_cast<uint8_t>(k.CorpoPubblico.size())};
    h.Aggiungi(t);
    h.Aggiungi(k.CorpoPubblico);
  };
  if (Chiave) chiave(*Chiave);
  if (Identita) {
    // An identity has a four-octet length after its marker, unlike the two octets used for keys.
    WPgpByte t{0xB4};
    WPgpFlusso::ScriviU32(t, static_cast<uint32_t>(Identita->size()));
    h.Aggiungi(t);
    h.Aggiungi(*Identita);
  }
  if (Sottochiave) chiave(*Sottochiave);
}

WPgpFirma WPgpFirma::Leggi(std::span<const uint8_t> c) {
  WPgpFirma f;
  size_t pos = 0;
  const uint8_t ver = WPgpFlusso::U8(c, pos);
  if (ver != 4) throw WPgpException("firma OpenPGP versione " + std::to_string(ver) + " non gestita");
  f.Tipo = WPgpFlusso::U8(c, pos);
  f.Algoritmo = WPgpFlusso::U8(c, pos);
  f.Hash = WPgpFlusso::U8(c, pos);
  size_t l = size_t{WPgpFlusso::U8(c, pos)} << 8;
  l |= WPgpFlusso::U8(c, pos);
  // Kept octet for octet, since the digest must cover the area exactly as it arrived.
  f.Hashati = WPgpFlusso::Parte(c, pos, l);
  l = size_t{WPgpFlusso::U8(c, pos)} << 8;
  l |= WPgpFlusso::U8(c, pos);
  f.NonHashati = WPgpFlusso::Parte(c, pos, l);
  f.Controllo[0] = WPgpFlusso::U8(c, pos);
  f.Controllo[1] = WPgpFlusso::U8(c, pos);
  // Ed25519 stores its signature as 64 plain octets; the other algorithms store MPIs up to the end
  // of the packet.
  if (f.Algoritmo == static_cast<uint8_t>(WPgpAlgoritmo::Ed25519)) {
    f.Valori.push_back(WPgpFlusso::Parte(c, pos, 64));
  } else {
    while (pos < c.size()) f.Valori.push_back(WPgpFlusso::Mpi(c, pos));
  }
  // The hashed area goes first because the issuer id and fingerprint keep the first value found.
  f.LeggiSottopacchetti(f.Hashati, true);
  f.LeggiSottopacchetti(f.NonHashati, false);
  return f;
}

// Stops quietly at the first malformed length and keeps the fields read so far.
void WPgpFirma::LeggiSottopacchetti(std::span<const uint8_t> a, bool hashata) {
  size_t pos = 0;
  while (pos < a.size()) {
    size_t lun = a[pos++];
    if (lun >= 192 && lun < 255) {
      if (pos >= a.size()) return;
      // Two-octet form: 193 followed by 10 gives (1 << 8) + 10 + 192 = 458.
      lun = ((lun - 192) << 8) + a[pos++] + 192;
    } else if (lun == 255) {
      if (a.size() - pos < 4) return;
      lun = (size_t{a[pos]} << 24) | (size_t{a[pos + 1]} << 16) | (size_t{a[pos + 2]} << 8) | a[pos + 3];
      pos += 4;
    }
    // The length counts the type octet, so 0 is invalid and the body is one octet shorter.
    if (lun < 1 || lun > a.size() - pos) return;
    // The top bit is the critical flag, not part of the type.
    const uint8_t tipo = a[pos] & 0x7F;
    const auto d = a.subspan(pos + 1, lun - 1);
    pos += lun;
    const auto tempo = [&d]() {
      size_t p = 0;
      return WPgpFlusso::U32(d, p);
    };
    switch (tipo) {
      case 2:
        if (hashata) Creata = tempo();
        break;
      case 3:
        if (hashata) ScadenzaFirma = tempo();
        break;
      case 9:
        if (hashata) ScadenzaChiave = tempo();
        break;
      case 16:
        if (!IdEmittente && d.size() >= 8) {
          uint64_t v = 0;
          for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
          IdEmittente = v;
        }
        break;
      case 25:
        if (hashata) IdentitaPrimaria = !d.empty() && d[0] != 0;
        break;
      case 27:
        if (hashata) Usi = d.empty() ? uint8_t{0} : d[0];
        break;
      case 32:
        Incorporate.emplace_back(d.begin(), d.end());
        break;
      case 33:
        // The first octet is the key version and the rest the fingerprint, so at least 20
        // fingerprint octets are required. Its last 8 also supply the issuer id when none has been
        // found yet.
        if (d.size() > 20) {
          if (!ImprontaEmittente) ImprontaEmittente = WPgpByte(d.begin() + 1, d.end());
          if (!IdEmittente) {
            uint64_t v = 0;
            for (size_t i = d.size() - 8; i < d.size(); ++i) v = (v << 8) | d[i];
            IdEmittente = v;
          }
        }
        break;
      default:
        break;
    }
  }
}

WPgpByte WPgpFirma::Impronta(const DatiDaHashare& dati) const {
  WPgpHashCtx h(Hash);
  dati.Aggiungi(h);
  WPgpByte t{4, Tipo, Algoritmo, Hash, static_cast<uint8_t>(Hashati.size() >> 8),
             static_cast<uint8_t>(Hashati.size())};
  h.Aggiungi(t);
  h.Aggiungi(Hashati);
  t = {4, 0xFF};
  // The trailer length counts the 6 header octets plus the hashed area: 29 octets of subpackets
  // give 35.
  WPgpFlusso::ScriviU32(t, static_cast<uint32_t>(Hashati.size() + 6));
  h.Aggiungi(t);
  return h.Fine();
}

bool WPgpFirma::Verifica(const WPgpChiaveMateriale& chiave, const DatiDaHashare& dati) const {
  WPgpByte d;
  try {
    d = Impronta(dati);
  } catch (const WPgpException&) {
    // An unsupported hash makes the signature invalid instead of raising an error.
    return false;
  }
  // Comparing the two stored digest octets first rejects a mismatch without a public-key
  // operation.
  if (d.size() < 2 || d[0] != Controllo[0] || d[1] != Controllo[1]) return false;
  return chiave.VerificaImpronta(Hash, d, Valori);
}

namespace {

// Writes the one-octet length form, which holds for bodies of up to 190 octets; from 192 on, the
// first octet announces a longer form.
void Sp(WPgpByte& area, uint8_t tipo, std::span<const uint8_t> dati) {
  area.push_back(static_cast<uint8_t>(dati.size() + 1));
  area.push_back(tipo);
  area.insert(area.end(), dati.begin(), dati.end());
}

}  // namespace

// Needs unlocked key material that can sign. The hash and the hashed area must be complete before
// the digest is taken, while the unhashed area does not affect it.
WPgpByte WPgpFirma::Crea(uint8_t tipo, const WPgpChiaveMateriale& chiave, const DatiDaHashare& dati, uint32_t tempo,
                         const std::vector<std::pair<uint8_t, WPgpByte>>& sottopacchetti,
                         const std::vector<std::pair<uint8_t, WPgpByte>>& nonHashati) {
  WPgpFirma f;
  f.Tipo = tipo;
  f.Algoritmo = static_cast<uint8_t>(chiave.Algoritmo);
  f.Hash = chiave.HashFirma();
  WPgpByte t;
  WPgpFlusso::ScriviU32(t, tempo);
  Sp(f.Hashati, 2, t);
  WPgpByte fp{4};
  fp.insert(fp.end(), chiave.Impronta.begin(), chiave.Impronta.end());
  Sp(f.Hashati, 33, fp);
  for (const auto& [st, sd] : sottopacchetti) Sp(f.Hashati, st, sd);
  WPgpByte id;
  const uint64_t kid = chiave.Id();
  for (int i = 7; i >= 0; --i) id.push_back(static_cast<uint8_t>(kid >> (8 * i)));
  Sp(f.NonHashati, 16, id);
  for (const auto& [st, sd] : nonHashati) {
    // Embedded signatures exceed one length octet: write the two-octet form when needed.
    const size_t l = sd.size() + 1;
    if (l < 192) {
      f.NonHashati.push_back(static_cast<uint8_t>(l));
    } else {
      // A length of 458 leaves 266 after subtracting 192, written as 193 and 10, which the reader
      // turns back into 458.
      f.NonHashati.push_back(static_cast<uint8_t>(((l - 192) >> 8) + 192));
      f.NonHashati.push_back(static_cast<uint8_t>((l - 192) & 0xFF));
    }
    f.NonHashati.push_back(st);
    f.NonHashati.insert(f.NonHashati.end(), sd.begin(), sd.end());
  }
  const WPgpByte d = f.Impronta(dati);
  const auto valori = chiave.FirmaImpronta(f.Hash, d);
  WPgpByte c;
  c.reserve(f.Hashati.size() + f.NonHashati.size() + 200);
  // These six octets must equal the header hashed in Impronta, or the signature will not verify.
  for (uint8_t b : {uint8_t{4}, tipo, f.Algoritmo, f.Hash, static_cast<uint8_t>(f.Hashati.size() >> 8),
                    static_cast<uint8_t>(f.Hashati.size())})
    c.push_back(b);
  c.insert(c.end(), f.Hashati.begin(), f.Hashati.end());
  c.push_back(static_cast<uint8_t>(f.NonHashati.size() >> 8));
  c.push_back(static_cast<uint8_t>(f.NonHashati.size()));
  c.insert(c.end(), f.NonHashati.begin(), f.NonHashati.end());
  // The first two digest octets become the quick check that Verifica compares.
  c.push_back(d[0]);
  c.push_back(d[1]);
  for (const auto& v : valori) {
    if (chiave.Algoritmo == WPgpAlgoritmo::Ed25519)
      c.insert(c.end(), v.begin(), v.end());
    else
      WPgpFlusso::ScriviMpi(c, v);
  }
  return c;
}
