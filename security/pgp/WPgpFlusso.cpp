/*
 * Turns bytes into OpenPGP packets and back, and wraps and unwraps ASCII armour. LeggiViste walks
 * the packet headers and yields views, Leggi copies those into owned packets, and the write side
 * picks the shortest definite length of the new format. The field readers share one convention:
 * they take the position by reference, check what remains and only then advance, so calls in
 * sequence walk through a packet body. InChiaro cuts a cleartext message apart and hands its tail
 * to Decodifica for the signature bytes.
 */
#include "security/pgp/WPgpFlusso.h"

#include <algorithm>

#include "foundation/base/WBase64.h"
#include "foundation/base/WSpazi.h"

void WPgpFuoriIntervallo() { throw WFuoriIntervallo("dati OpenPGP più corti del previsto"); }

namespace {

// Shifts in one octet at a time, most significant first: 01 2C gives 300. The callers ask for one,
// two or four octets, so the value fits in 32 bits.
size_t LunghezzaCorpo(std::span<const uint8_t> dati, size_t& pos, size_t quanti) {
  if (pos + quanti > dati.size()) WPgpFuoriIntervallo();
  size_t v = 0;
  for (size_t i = 0; i < quanti; ++i) v = (v << 8) | dati[pos + i];
  pos += quanti;
  return v;
}

}  // namespace

// Each round consumes one header and its body and leaves pos on the next header; empty input gives
// an empty list. A body in one piece stays a view, so the caller must keep the buffer alive and
// unchanged.
std::vector<WPgpVista> WPgpFlusso::LeggiViste(std::span<const uint8_t> dati) {
  std::vector<WPgpVista> pacchetti;
  size_t pos = 0;
  const size_t n = dati.size();
  while (pos < n) {
    const uint8_t h = dati[pos++];
    // Bit 7 is set in every packet header. A clear bit means the position is not on a packet, as
    // with text whose armour was not removed ('-' is 0x2D).
    if ((h & 0x80) == 0) throw WPgpException("pacchetto OpenPGP non valido");
    WPgpVista p;
    // Bit 6 tells the two formats apart. 0xC2 is a new header with tag 2; 0x99 is an old one, with
    // tag (0x99 >> 2) & 15 = 6 and length type 1, a two-octet length.
    if (h & 0x40) {
      p.Tag = static_cast<WPgpTag>(h & 0x3F);
      // True until a chunk has been joined: it selects the error for a missing length octet and
      // lets a body in one definite piece avoid the copy.
      bool primo = true;
      std::shared_ptr<WPgpByte> unito;
      for (;;) {
        if (pos >= n) {
          // Data that ends inside a run of partial chunks is a cut message; the first length
          // octet missing is a range error.
          if (primo) WPgpFuoriIntervallo();
          throw WPgpException("pacchetto troncato");
        }
        const uint8_t c = dati[pos++];
        size_t lun = 0;
        bool parziale = false;
        if (c < 192) {
          lun = c;
        } else if (c < 224) {
          if (pos >= n) WPgpFuoriIntervallo();
          // Carries on where the one-octet form stops: C0 00 is 192, C3 28 is (3 << 8) + 40 + 192
          // = 1000, and DF FF is 8383.
          lun = ((static_cast<size_t>(c) - 192) << 8) + dati[pos++] + 192;
        } else if (c == 255) {
          lun = LunghezzaCorpo(dati, pos, 4);
          if (lun > 0x7FFFFFFFu) throw WPgpException("pacchetto troncato");
        } else {
          // First octets 224 to 254 announce a chunk of 2^0 to 2^30 octets, with another length
          // after it: 0xE9 has low bits 9 and means 512.
          lun = size_t{1} << (c & 31);
          parziale = true;
        }
        // Compared with what remains rather than added to pos, so a large length cannot wrap the
        // sum.
        if (lun > n - pos) throw WPgpException("pacchetto troncato");
        const auto pezzo = dati.subspan(pos, lun);
        pos += lun;
        if (primo && !parziale) {
          p.Corpo = pezzo;
          break;
        }
        if (!unito) unito = std::make_shared<WPgpByte>();
        unito->insert(unito->end(), pezzo.begin(), pezzo.end());
        primo = false;
        if (!parziale) break;
      }
      if (unito) {
        // The span points into the heap buffer owned by the shared pointer. Moving the pointer, or
        // the packet when the list grows, leaves that buffer in place.
        p.Corpo = *unito;
        p.Unito = std::move(unito);
      }
    } else {
      p.Tag = static_cast<WPgpTag>((h >> 2) & 0x0F);
      size_t lun = 0;
      switch (h & 3) {
        case 0: lun = LunghezzaCorpo(dati, pos, 1); break;
        case 1: lun = LunghezzaCorpo(dati, pos, 2); break;
        case 2:
          lun = LunghezzaCorpo(dati, pos, 4);
          if (lun > 0x7FFFFFFFu) throw WPgpException("pacchetto troncato");
          break;
        // Length type 3 has no length octets: the body runs to the end of the data, so this packet
        // is the last.
        default: lun = n - pos; break;
      }
      if (lun > n - pos) throw WPgpException("pacchetto troncato");
      p.Corpo = dati.subspan(pos, lun);
      pos += lun;
    }
    pacchetti.push_back(std::move(p));
  }
  return pacchetti;
}

std::vector<WPgpPacchetto> WPgpFlusso::Leggi(std::span<const uint8_t> dati) {
  std::vector<WPgpPacchetto> r;
  // The copy frees the result from the input and from the joined buffers, which die with the
  // temporary list.
  for (auto& v : LeggiViste(dati)) r.push_back({v.Tag, WPgpByte(v.Corpo.begin(), v.Corpo.end())});
  return r;
}

void WPgpFlusso::ScriviIn(WPgpByte& u, WPgpTag tag, std::span<const uint8_t> corpo) {
  ScriviIntestazione(u, tag, corpo.size());
  u.insert(u.end(), corpo.begin(), corpo.end());
}

void WPgpFlusso::ScriviIntestazione(WPgpByte& u, WPgpTag tag, size_t lun) {
  u.push_back(static_cast<uint8_t>(0xC0 | static_cast<uint8_t>(tag)));
  // The ranges mirror the reader: 1000 becomes 195 and 40, since 1000 - 192 = 808 = 3 * 256 + 40.
  // From 8384 on, the marker 255 and four octets follow.
  if (lun < 192) {
    u.push_back(static_cast<uint8_t>(lun));
  } else if (lun < 8384) {
    u.push_back(static_cast<uint8_t>(((lun - 192) >> 8) + 192));
    u.push_back(static_cast<uint8_t>((lun - 192) & 0xFF));
  } else {
    u.push_back(255);
    ScriviU32(u, static_cast<uint32_t>(lun));
  }
}

WPgpByte WPgpFlusso::Scrivi(WPgpTag tag, std::span<const uint8_t> corpo) {
  WPgpByte u;
  // The longest header takes six octets: tag, marker 255 and four length octets.
  u.reserve(corpo.size() + 6);
  ScriviIn(u, tag, corpo);
  return u;
}

WPgpByte WPgpFlusso::Mpi(std::span<const uint8_t> dati, size_t& pos) {
  // The size test comes first because size() - 2 is unsigned and would wrap on a shorter buffer.
  if (dati.size() < 2 || pos > dati.size() - 2) throw WPgpException("MPI troncato");
  const size_t bit = (static_cast<size_t>(dati[pos]) << 8) | dati[pos + 1];
  // The stored count is in bits and rounds up to whole octets: 9 bits take two, 0 bits take none.
  const size_t lun = (bit + 7) / 8;
  if (lun > dati.size() - pos - 2) throw WPgpException("MPI troncato");
  WPgpByte v(dati.begin() + static_cast<ptrdiff_t>(pos + 2),
             dati.begin() + static_cast<ptrdiff_t>(pos + 2 + lun));
  pos += 2 + lun;
  return v;
}

void WPgpFlusso::ScriviMpi(WPgpByte& u, std::span<const uint8_t> valore) {
  size_t i = 0;
  while (i + 1 < valore.size() && valore[i] == 0) ++i;
  const size_t resto = valore.size() - i;
  // Starts from whole octets and loses one per leading zero bit: 00 01 FF drops its first octet,
  // goes from 16 down to 9, and is written as 00 09 01 FF.
  size_t bit = resto * 8;
  if (resto > 0) {
    uint8_t primo = valore[i];
    for (int b = 7; b >= 0 && (primo & (1u << b)) == 0; --b) --bit;
  }
  u.push_back(static_cast<uint8_t>(bit >> 8));
  u.push_back(static_cast<uint8_t>(bit & 0xFF));
  u.insert(u.end(), valore.begin() + static_cast<ptrdiff_t>(i), valore.end());
}

// The octets 01 02 03 become 02 03 for n = 2 and 00 01 02 03 for n = 4, so n must cover the whole
// value if nothing may be lost.
WPgpByte WPgpFlusso::Lungo(std::span<const uint8_t> v, size_t n) {
  if (v.size() >= n) return WPgpByte(v.end() - static_cast<ptrdiff_t>(n), v.end());
  WPgpByte r(n, 0);
  std::copy(v.begin(), v.end(), r.begin() + static_cast<ptrdiff_t>(n - v.size()));
  return r;
}

uint32_t WPgpFlusso::U32(std::span<const uint8_t> d, size_t& pos) {
  if (d.size() < 4 || pos > d.size() - 4) WPgpFuoriIntervallo();
  const uint32_t v = (uint32_t{d[pos]} << 24) | (uint32_t{d[pos + 1]} << 16) |
                     (uint32_t{d[pos + 2]} << 8) | d[pos + 3];
  pos += 4;
  return v;
}

void WPgpFlusso::ScriviU32(WPgpByte& u, uint32_t v) {
  u.push_back(static_cast<uint8_t>(v >> 24));
  u.push_back(static_cast<uint8_t>(v >> 16));
  u.push_back(static_cast<uint8_t>(v >> 8));
  u.push_back(static_cast<uint8_t>(v));
}

uint8_t WPgpFlusso::U8(std::span<const uint8_t> d, size_t& pos) {
  if (pos >= d.size()) WPgpFuoriIntervallo();
  return d[pos++];
}

WPgpByte WPgpFlusso::Parte(std::span<const uint8_t> d, size_t& pos, size_t n) {
  if (pos > d.size() || n > d.size() - pos) WPgpFuoriIntervallo();
  WPgpByte r(d.begin() + static_cast<ptrdiff_t>(pos), d.begin() + static_cast<ptrdiff_t>(pos + n));
  pos += n;
  return r;
}

// ---- armour ----

uint32_t WPgpArmatura::Crc24(std::span<const uint8_t> dati) {
  uint32_t crc = 0xB704CE;
  for (uint8_t b : dati) {
    // Each octet enters at the top of the 24-bit register. When a shift reaches bit 24, the XOR
    // with the generator clears it again. Empty data give the start value.
    crc ^= static_cast<uint32_t>(b) << 16;
    for (int i = 0; i < 8; ++i) {
      crc <<= 1;
      if (crc & 0x1000000) crc ^= 0x1864CFB;
    }
  }
  return crc & 0xFFFFFF;
}

namespace {

// Empty pieces are kept: "a,,b" gives three, and an empty string gives one. The pieces are views
// into s.
std::vector<std::string_view> Dividi(std::string_view s, char sep) {
  std::vector<std::string_view> r;
  size_t inizio = 0;
  for (;;) {
    const size_t p = s.find(sep, inizio);
    if (p == std::string_view::npos) {
      r.push_back(s.substr(inizio));
      return r;
    }
    r.push_back(s.substr(inizio, p - inizio));
    inizio = p + 1;
  }
}

}  // namespace

WPgpBlocco WPgpArmatura::Decodifica(std::string_view testo, std::optional<std::string_view> voluto) {
  static constexpr std::string_view kInizio = "-----BEGIN PGP ";
  size_t pos = 0;
  for (;;) {
    const size_t b = testo.find(kInizio, pos);
    if (b == std::string_view::npos) throw WPgpException("nessun blocco OpenPGP");
    const size_t tipoDa = b + kInizio.size();
    const size_t chiude = testo.find("-----", tipoDa);
    if (chiude == std::string_view::npos) throw WPgpException("nessun blocco OpenPGP");
    const std::string tipo(testo.substr(tipoDa, chiude - tipoDa));
    // The search resumes right after the header just read, so passing over a SIGNED MESSAGE header
    // leads on to the SIGNATURE block below it.
    pos = chiude + 5;
    if (tipo == "SIGNED MESSAGE") continue;
    if (voluto && tipo != *voluto) continue;
    const std::string fine = "-----END PGP " + tipo + "-----";
    const size_t f = testo.find(fine, pos);
    if (f == std::string_view::npos) throw WPgpException("blocco OpenPGP senza fine");
    std::string corpo;
    corpo.reserve(f - pos);
    // Dropping CR makes both line-end styles alike, which the search for two line feeds relies on.
    for (char c : testo.substr(pos, f - pos))
      if (c != '\r') corpo.push_back(c);
    std::string_view dati = corpo;
    const size_t vuota = dati.find("\n\n");
    if (vuota != std::string_view::npos) {
      const auto intestazioni = Dividi(dati.substr(0, vuota), '\n');
      bool tutte = true;
      // Piece 0 is the rest of the BEGIN line, so the test starts at 1. One line without a colon
      // means these are not headers, and nothing is cut off.
      for (size_t i = 1; i < intestazioni.size(); ++i)
        if (intestazioni[i].find(':') == std::string_view::npos) tutte = false;
      if (tutte) dati = dati.substr(vuota + 2);
    }
    std::string b64;
    b64.reserve(dati.size());
    std::optional<std::string_view> crc;
    for (std::string_view riga : Dividi(dati, '\n')) {
      riga = WRifila(riga);
      if (riga.empty()) continue;
      if (riga.size() == 5 && riga[0] == '=') {
        crc = riga.substr(1);
        continue;
      }
      b64.append(riga);
    }
    auto decodificati = DecodificaBase64(b64);
    if (!decodificati) throw WPgpException("armatura non valida");
    WPgpBlocco r{tipo, WPgpByte(decodificati->begin(), decodificati->end())};
    // A checksum line that is present must match: a damaged block is refused rather than read
    // into something else.
    if (crc) {
      auto atteso = DecodificaBase64(*crc);
      if (!atteso || atteso->size() != 3) throw WPgpException("armatura non valida");
      const uint32_t v = (uint32_t{static_cast<uint8_t>((*atteso)[0])} << 16) |
                         (uint32_t{static_cast<uint8_t>((*atteso)[1])} << 8) |
                         static_cast<uint8_t>((*atteso)[2]);
      if (v != Crc24(r.Dati)) throw WPgpException("checksum dell'armatura non valido");
    }
    return r;
  }
}

std::string WPgpArmatura::Codifica(std::string_view tipo, std::span<const uint8_t> dati) {
  std::string u;
  const std::string b64 = CodificaBase64(dati);
  u.reserve(b64.size() + b64.size() / 32 + 96);
  u.append("-----BEGIN PGP ").append(tipo).append("-----\r\n\r\n");
  for (size_t i = 0; i < b64.size(); i += 64) {
    u.append(b64, i, 64);
    u.append("\r\n");
  }
  const uint32_t crc = Crc24(dati);
  // Three octets encode to exactly four characters without padding, the five-character line that
  // Decodifica recognises together with its '='.
  const uint8_t c[3] = {static_cast<uint8_t>(crc >> 16), static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  u.append("=").append(CodificaBase64(std::span<const uint8_t>(c, 3))).append("\r\n");
  u.append("-----END PGP ").append(tipo).append("-----\r\n");
  return u;
}

WPgpInChiaro WPgpArmatura::InChiaro(std::string_view testo) {
  static constexpr std::string_view kMarca = "-----BEGIN PGP SIGNED MESSAGE-----";
  static constexpr std::string_view kFirma = "\n-----BEGIN PGP SIGNATURE-----";
  const size_t m = testo.find(kMarca);
  if (m == std::string_view::npos) return {};
  std::string resto;
  {
    std::string_view dopo = testo.substr(m + kMarca.size());
    resto.reserve(dopo.size());
    for (size_t i = 0; i < dopo.size(); ++i) {
      if (dopo[i] == '\r' && i + 1 < dopo.size() && dopo[i + 1] == '\n') continue;
      resto.push_back(dopo[i]);
    }
  }
  const size_t vuota = resto.find("\n\n");
  const size_t firma = resto.find(kFirma);
  if (vuota == std::string::npos || firma == std::string::npos || firma < vuota) return {};
  const size_t da = vuota + 2;
  // With an empty text, the second line feed of the blank line is also the one that starts kFirma.
  // Then da is firma + 1, and the test keeps firma - da from wrapping.
  std::string_view firmato = da <= firma ? std::string_view(resto).substr(da, firma - da) : std::string_view();
  WPgpInChiaro r;
  r.Trovato = true;
  bool primo = true;
  for (std::string_view riga : Dividi(firmato, '\n')) {
    if (!primo) r.Testo.push_back('\n');
    primo = false;
    // Undoes dash escaping: "- -----x" becomes "-----x". Escaped lines start with "- ", so the
    // search for kFirma above does not stop at them.
    if (riga.size() >= 2 && riga[0] == '-' && riga[1] == ' ') riga.remove_prefix(2);
    r.Testo.append(riga);
  }
  // The offset skips the line feed matched by kFirma. A damaged signature block throws here
  // instead of coming back as not found.
  r.Firma = Decodifica(std::string_view(resto).substr(firma + 1), "SIGNATURE").Dati;
  return r;
}
