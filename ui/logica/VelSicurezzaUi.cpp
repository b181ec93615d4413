/*
 * Builds the one-line texts for certificates and keys, and picks the defaults for a new or
 * exported key, from the values passed in alone. Both row builders share one expiry helper, so the
 * expired wording and the date format agree between them. Current time comes in as local ticks,
 * and expiry dates are converted to local time before they are compared or shown.
 */
#include "ui/logica/VelSicurezzaUi.h"

#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "ui/logica/VelCalendarioRegole.h"

namespace velsicurezzaui {

std::string Scadenza(const WDataOra& s, int64_t adesso) {
  return (VelSicurezzaUi::Scaduto(s, adesso) ? WTranslate::T("Scaduto", "SCADUTO il") : WTranslate::T("Scade", "scade il")) +
         " " + VelCalendarioRegole::DataCorta(s.ALocale().Ticks);
}

}  // namespace velsicurezzaui

// An expiry equal to adesso does not count as expired yet.
bool VelSicurezzaUi::Scaduto(const WDataOra& scadenza, int64_t adesso) { return scadenza.ALocale().Ticks < adesso; }

std::string VelSicurezzaUi::RigaCertificato(const VelCertificatoVista& c, int64_t adesso) {
  std::string r;
  if (!c.Email.empty()) r = c.Email + " · ";
  r += c.Nome + " · " + c.Emittente + " · " + velsicurezzaui::Scadenza(c.Scadenza, adesso);
  return r;
}

std::string VelSicurezzaUi::RigaChiave(const VelChiaveVista& k, int64_t adesso) {
  std::string r = k.Identita;
  if (r.empty())
    for (size_t i = 0; i < k.Email.size(); ++i) r += (i ? ", " : "") + k.Email[i];
  // An own key gets no origin text. For the others, an origin that is not Autocrypt reads as
  // imported.
  if (!k.Propria)
    r += " · " + (k.Origine == VelOrigineChiave::Autocrypt ? WTranslate::T("OrigineAutocrypt", "arrivata con Autocrypt")
                                                           : WTranslate::T("OrigineImportata", "importata"));
  if (k.Scadenza) r += " · " + velsicurezzaui::Scadenza(*k.Scadenza, adesso);
  if (k.Revocata) r += " · " + WTranslate::T("ChiaveRevocata", "REVOCATA");
  return r;
}

std::string VelSicurezzaUi::RigaImpronta(const VelChiaveVista& k) {
  return WTranslate::T("Impronta", "impronta") + " " + k.ImprontaLeggibile();
}

std::optional<size_t> VelSicurezzaUi::IndirizzoProposto(const std::vector<std::string>& indirizzi,
                                                        const std::vector<VelChiaveVista>& chiavi) {
  if (indirizzi.empty()) return std::nullopt;
  for (size_t i = 0; i < indirizzi.size(); ++i) {
    // Only the account address is lowered; key addresses are compared as stored, so a key address
    // matches only when it is already in lower case.
    const std::string minuscolo = WAscii::Minuscolo(indirizzi[i]);
    bool coperto = false;
    for (const auto& k : chiavi)
      if (k.Propria)
        for (const auto& e : k.Email) coperto = coperto || e == minuscolo;
    if (!coperto) return i;
  }
  // Every address has an own key, so the first is proposed again.
  return 0;
}

std::string VelSicurezzaUi::NomeFile(const VelChiaveVista& k, const std::string& suffisso) {
  std::string base = k.Email.empty() ? k.Impronta : k.Email.front();
  // An address from a key file names a file: no folder separators or control characters.
  for (char& c : base)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  // Replacing separators still lets "." and ".." through, and these name folders, so the
  // fingerprint takes their place. An address such as "a/b" has already become "a_b".
  if (base.empty() || base == "." || base == "..") base = k.Impronta;
  return base + suffisso;
}
