/*
 * Stores the certificate index, the own fingerprints and the key origins as JSON files, and packs
 * key material with its password into one secret text. For a certificate the path is ScriviPkcs12,
 * then Leggi, then BytePkcs12, which undoes the base64.
 */
#include "foundation/schema/VelRecordChiavi.h"

#include "foundation/base/WBase64.h"
#include "foundation/base/WErrore.h"
#include "foundation/schema/VelFileJson.h"

// CopiaBak matters because the caller gets an empty list for a damaged index, and the next
// ScriviPersonali would overwrite the rows.
std::vector<VelVoceCertificato> VelFileChiavi::LeggiPersonali(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<VelVoceCertificato>>(percorso, VelSeIlleggibile::CopiaBak);
}
void VelFileChiavi::ScriviPersonali(const std::filesystem::path& percorso,
                                    const std::vector<VelVoceCertificato>& righe) {
  VelFileJson::Salva(percorso, righe);
}
std::vector<std::string> VelFileChiavi::LeggiProprie(const std::filesystem::path& percorso) {
  return VelFileJson::Carica<std::vector<std::string>>(percorso, VelSeIlleggibile::CopiaBak);
}
void VelFileChiavi::ScriviProprie(const std::filesystem::path& percorso, const std::vector<std::string>& impronte) {
  VelFileJson::Salva(percorso, impronte);
}
VelOrigineChiavePgp VelFileChiavi::LeggiOrigine(const std::filesystem::path& percorso) {
  // Taken anew at each call, so an origin without a file shows a different time on every read
  // until ScriviOrigine stores one.
  const VelOrigineChiavePgp nuova{VelOrigineChiave::Importata, WDataOra::Adesso()};
  return VelFileJson::Carica<VelOrigineChiavePgp>(percorso, VelSeIlleggibile::Silenzio, nuova);
}
void VelFileChiavi::ScriviOrigine(const std::filesystem::path& percorso, const VelOrigineChiavePgp& origine) {
  VelFileJson::Salva(percorso, origine);
}

// ---- secret values ----

std::string VelValoreSegreto::Scrivi(std::string_view materiale, std::string_view password) {
  return VelJson::Scrivi(std::vector<std::optional<std::string>>{std::string(materiale), std::string(password)});
}

std::string VelValoreSegreto::ScriviPkcs12(std::string_view byte, std::string_view password) {
  return Scrivi(Base64(byte), password);
}

std::string VelValoreSegreto::Base64(std::string_view byte) { return CodificaBase64(byte); }

std::optional<std::string> VelValoreSegreto::DaBase64(std::string_view testo) { return DecodificaBase64(testo); }

VelValoreSegreto VelValoreSegreto::Leggi(std::string_view testo) {
  auto v = VelJson::Leggi<std::vector<std::optional<std::string>>>(testo);
  // The size is tested before element 0 is touched; a third element is refused as well.
  if (!v || v->size() != 2 || !(*v)[0])
    throw WDatiNonValidi("valore del deposito non valido: attesi due testi (chiave e password)");
  // The array ["abc", null] gives Materiale "abc" and an empty Password.
  return {*(*v)[0], (*v)[1].value_or("")};
}

std::string VelValoreSegreto::BytePkcs12() const {
  // Decoding waits until here because Materiale may also be an armoured key, which Leggi must
  // accept unchanged.
  auto b = DaBase64(Materiale);
  if (!b) throw WDatiNonValidi("valore del deposito non valido: il certificato non e' in base64");
  return *b;
}
