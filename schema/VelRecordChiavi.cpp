/*
 * Loads and saves the key record files through VelFileJson, and packs a secret as a JSON array of
 * two texts, key material and password. Binary PKCS#12 data passes through the Base64 functions
 * here first, since JSON holds only text. ScriviPkcs12 pairs with Leggi followed by BytePkcs12.
 */
#include "schema/VelRecordChiavi.h"

#include "foundation/base/WErrore.h"
#include "schema/VelFileJson.h"

std::vector<VelVoceCertificato> VelFileChiavi::LeggiPersonali(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelVoceCertificato>>(percorso, VelSeIlleggibile::Silenzio);
}
void VelFileChiavi::ScriviPersonali(const std::filesystem::path& percorso,
                                    const std::vector<VelVoceCertificato>& righe) {
  VelFileJson::Salva(percorso, righe);
}
std::vector<std::string> VelFileChiavi::LeggiProprie(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<std::string>>(percorso, VelSeIlleggibile::Silenzio);
}
void VelFileChiavi::ScriviProprie(const std::filesystem::path& percorso, const std::vector<std::string>& impronte) {
  VelFileJson::Salva(percorso, impronte);
}
VelOrigineChiavePgp VelFileChiavi::LeggiOrigine(const std::filesystem::path& percorso) {
  // Built on every call, so the time in it is that of the reading.
  const VelOrigineChiavePgp nuova{VelOrigineChiave::Importata, WDataOra::Adesso()};
  return VelFileJson::Carica<VelOrigineChiavePgp>(percorso, VelSeIlleggibile::Silenzio, nuova);
}
void VelFileChiavi::ScriviOrigine(const std::filesystem::path& percorso, const VelOrigineChiavePgp& origine) {
  VelFileJson::Salva(percorso, origine);
}

// ---- secret values ----

std::string VelValoreSegreto::Scrivi(std::string_view materiale, std::string_view password) {
  // Uses the same vector type that Leggi parses, so the order of the two texts must stay the same
  // in both.
  return VelJson::Scrivi(std::vector<std::optional<std::string>>{std::string(materiale), std::string(password)});
}

std::string VelValoreSegreto::ScriviPkcs12(std::string_view byte, std::string_view password) {
  return Scrivi(Base64(byte), password);
}

VelValoreSegreto VelValoreSegreto::Leggi(std::string_view testo) {
  auto v = VelJson::Leggi<std::vector<std::optional<std::string>>>(testo);
  // The material is required, but a null password is accepted and read as an empty one.
  if (!v || v->size() != 2 || !(*v)[0])
    throw WDatiNonValidi("valore del deposito non valido: attesi due testi (chiave e password)");
  return {*(*v)[0], (*v)[1].value_or("")};
}

std::string VelValoreSegreto::BytePkcs12() const {
  auto b = DaBase64(Materiale);
  if (!b) throw WDatiNonValidi("valore del deposito non valido: il certificato non e' in base64");
  return *b;
}

namespace {
constexpr char kAlfabeto[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlfabeto. The "=" sign also gives -1, so padding has to be handled before this call.
int Valore(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

// Each three bytes form a 24-bit number that is cut into four 6-bit indexes, so "Man" gives
// "TWFu".
std::string VelValoreSegreto::Base64(std::string_view byte) {
  std::string out;
  out.reserve((byte.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= byte.size(); i += 3) {
    // The uint8_t casts stop a negative char from spreading its sign over the higher bits.
    const uint32_t n = (uint32_t(uint8_t(byte[i])) << 16) | (uint32_t(uint8_t(byte[i + 1])) << 8) | uint8_t(byte[i + 2]);
    out.push_back(kAlfabeto[(n >> 18) & 63]);
    out.push_back(kAlfabeto[(n >> 12) & 63]);
    out.push_back(kAlfabeto[(n >> 6) & 63]);
    out.push_back(kAlfabeto[n & 63]);
  }
  const size_t resto = byte.size() - i;
  // One byte left gives two characters and "==", two give three and "=": "M" becomes "TQ==" and
  // "Ma" becomes "TWE=".
  if (resto > 0) {
    uint32_t n = uint32_t(uint8_t(byte[i])) << 16;
    if (resto == 2) n |= uint32_t(uint8_t(byte[i + 1])) << 8;
    out.push_back(kAlfabeto[(n >> 18) & 63]);
    out.push_back(kAlfabeto[(n >> 12) & 63]);
    out.push_back(resto == 2 ? kAlfabeto[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// Strict decoding: line breaks, spaces and a length that is not a multiple of four are refused.
// Empty input is valid and gives an empty string.
std::optional<std::string> VelValoreSegreto::DaBase64(std::string_view t) {
  if (t.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    const bool ultimo = i + 4 == t.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = t[i + k];
      // Padding counts only in the last two places of the final group; elsewhere "=" reaches
      // Valore and is rejected.
      if (c == '=' && ultimo && k >= 2) {
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Valore(c);
      if (v[k] < 0) return std::nullopt;
    }
    // "TQ==" gives 0x4D0000 and passes, whereas "TR==" gives 0x4D1000 and is refused, so a byte
    // sequence has just one accepted spelling.
    const uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    // Bits that the padding hides must be zero (canonical form).
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0)) return std::nullopt;
    out.push_back(char((n >> 16) & 0xFF));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}
