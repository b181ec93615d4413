// Opening stored messages: Autocrypt intake, OpenPGP before S/MIME, and the security verdict with
// its one problem text.

#include <cstdio>

#include "engine/posta/VelLetturaTesto.h"
#include "engine/posta/VelPostaLettura.h"
#include "engine/posta/VelSicurezzaPosta.h"
#include "engine/posta/VelTestiPosta.h"
#include "foundation/app/Testi.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WAscii.h"
#include "foundation/base/WLog.h"
#include "foundation/base/WSpazi.h"
#include "mail/archive/WMailTable.h"
#include "mail/model/WMailDate.h"
#include "mail/model/WMimeHeaders.h"
#include "mail/model/WMimePart.h"
#include "mail/store/WMailStore.h"
#include "security/pgpmime/WPgpMime.h"
#include "security/smime/WSmime.h"

namespace velpostaletturaapri_detail {

WMailMessage Analizza(std::string eml) {
  auto buffer = std::make_shared<const std::string>(std::move(eml));
  return WMailMessage::Analizza(WVistaByte(buffer));
}

std::string IndirizzoMittente(const WMailMessage& m) {
  return m.Da ? vellettura_testo::Minuscolo(m.Da->Indirizzo) : std::string();
}

std::string FirmaNonValida(const std::optional<std::string>& problema) {
  return Testi::F(WTranslate::T("SmimeFirmaNonValida", "Firma NON valida: {0}"), problema.value_or(""));
}

std::string FirmatarioDiverso(std::string_view indirizzo) {
  return Testi::F(WTranslate::T("SmimeFirmatarioDiverso", "Firmata da {0}, che non è il mittente indicato."),
                  indirizzo);
}

std::string ChiaveAutocrypt() {
  return WTranslate::T("PgpChiaveAutocrypt",
                       "Firma valida con la chiave arrivata nelle sue mail (Autocrypt): per esserne certo confronta "
                       "l'impronta con il mittente.");
}

// The Subject that the opened layers brought with them (a signed or encrypted part that carries
// its own headers), when there is one: the rebuilt message holds more Subject lines than the
// stored one, and the innermost comes last.
std::optional<std::string> OggettoDentro(std::string_view fuori, std::string_view aperto) {
  size_t inizio = 0;
  const WMimeHeaders esterne =
      WMimeHeaders::Analizza(fuori.substr(0, WMimeParser::FineIntestazioni(fuori.data(), fuori.size(), inizio)));
  const WMimeHeaders tutte =
      WMimeHeaders::Analizza(aperto.substr(0, WMimeParser::FineIntestazioni(aperto.data(), aperto.size(), inizio)));
  const auto valori = tutte.Valori("Subject");
  if (valori.size() <= esterne.Valori("Subject").size()) return std::nullopt;
  return std::string(WRifila(WMimeHeaders::DecodificaParole(valori.back())));
}

// A valid signature speaks for its part only: the Subject shown comes from the headers outside it,
// which anyone on the way can change. When the signed part names another one, the line says so.
void OggettoFirmato(VelSicurezza& v, const std::optional<std::string>& dentro, const WMailMessage& m) {
  if (!v.Firmato || !v.FirmaValida || !dentro || *dentro == WRifila(m.Oggetto)) return;
  const std::string testo =
      Testi::F(WTranslate::T("OggettoNonFirmato",
                             "L'oggetto mostrato non è coperto dalla firma: nella parte firmata è «{0}»."),
               veltestiposta::InUnaRiga(*dentro));
  v.Problema = v.Problema && !v.Problema->empty() ? *v.Problema + " " + testo : testo;
}

}  // namespace velpostaletturaapri_detail

std::string VelPostaLettura::ProblemaDaErrore(std::string_view errore) {
  return vellettura_testo::PrimaMaiuscola(errore) + ".";
}

std::string VelPostaLettura::ChiaveCambiata(const std::string& indirizzo) {
  return Testi::F(WTranslate::T("PgpChiaveCambiata",
                                "Questa mail porta una chiave OpenPGP diversa da quella che conosci per {0}: potrebbe "
                                "venire da chi si finge il mittente, e non è stata usata. Confronta l'impronta con il "
                                "mittente, poi accettala o rifiutala in Impostazioni > Sicurezza."),
                  indirizzo);
}

VelAperto VelPostaLettura::Apri(int32_t id) {
  const auto record = archivio_.Tabella().Trova(id);
  std::string byte = archivio_.Leggi(id);
  const auto autocrypt =
      LeggiAutocrypt(byte, record && record->ModificaTick > 0 ? record->ModificaTick : WDataOra::AdessoUtc().Ticks);
  VelAperto aperto = WPgpMime::Protetta(byte) ? ApriPgp(byte)
                     : WSmime::Protetta(byte)
                         ? ApriSmime(byte)
                         : VelAperto{velpostaletturaapri_detail::Analizza(std::move(byte)), std::nullopt};
  // A message that only looks protected (an armour line in a header, a signed type with nothing
  // signed in it) carries no layer at all: it gets no verdict rather than a good one.
  if (aperto.Sicurezza && !aperto.Sicurezza->Cifrato && !aperto.Sicurezza->Firmato && !aperto.Sicurezza->Problema)
    aperto.Sicurezza.reset();
  if (autocrypt == VelChiaviPgp::EsitoAutocrypt::Cambiata) {
    // Said in the security line, also for a message that is neither signed nor encrypted.
    const std::string indirizzo = aperto.Messaggio.Da ? aperto.Messaggio.Da->Indirizzo : std::string();
    if (!aperto.Sicurezza) {
      aperto.Sicurezza.emplace();
      aperto.Sicurezza->Metodo = "OpenPGP";
    }
    const std::string testo = ChiaveCambiata(indirizzo);
    aperto.Sicurezza->Problema = aperto.Sicurezza->Problema && !aperto.Sicurezza->Problema->empty()
                                     ? *aperto.Sicurezza->Problema + " " + testo
                                     : testo;
  }
  return aperto;
}

VelChiaviPgp::EsitoAutocrypt VelPostaLettura::LeggiAutocrypt(std::string_view byte, int64_t salvato) {
  VelChiaviPgp* chiavi = chiaviPgp_.Negozio();
  size_t inizioCorpo = 0;
  const size_t fine = WMimeParser::FineIntestazioni(byte.data(), byte.size(), inizioCorpo);
  const std::string_view blocco = byte.substr(0, fine);
  const WMimeHeaders intestazioni = WMimeHeaders::Analizza(blocco);
  const auto autocrypt = intestazioni.Valore("Autocrypt");
  if (!autocrypt) return VelChiaviPgp::EsitoAutocrypt::Nulla;
  std::string da;
  for (auto v : intestazioni.Valori("From")) {
    if (!da.empty()) da += ",";
    da += v;
  }
  std::optional<std::string> mittente;
  if (auto a = WMailAddress::Uno(da)) mittente = a->Indirizzo;
  if (!chiavi) return VelChiaviPgp::EsitoAutocrypt::Nulla;
  // Only a message that arrived after the last one seen from the sender may change its key. The
  // arrival is what the receiving side wrote, never the Date header, which is the sender's to
  // write (a date in 2099 would otherwise win over every later message).
  int64_t arrivo = salvato;
  if (const auto ricevuto = intestazioni.Valore("Received")) {
    const std::string_view r = *ricevuto;
    if (const size_t pv = r.rfind(';'); pv != std::string_view::npos)
      if (const auto data = WMailDate::Analizza(WAscii::Rifila(r.substr(pv + 1))))
        arrivo = std::min(arrivo, data->UtcTicks());
  }
  try {
    return chiavi->DaAutocrypt(std::string(*autocrypt), mittente, arrivo);
  } catch (const WErrore& e) {
    if (e.Tipo() != WTipoErrore::IO && e.Tipo() != WTipoErrore::AccessoNegato && e.Tipo() != WTipoErrore::NonTrovato)
      throw;
    WLog::Log("chiave Autocrypt non salvata: " + e.Messaggio());
  }
  return VelChiaviPgp::EsitoAutocrypt::Nulla;
}

VelAperto VelPostaLettura::ApriPgp(std::string_view byte) {
  using namespace velpostaletturaapri_detail;
  VelChiaviPgp* chiavi = chiaviPgp_.Negozio();
  static const WPgpChiavi nessuna;
  const VelChiaviPgp::Lista mie = chiavi ? chiavi->Mie() : nullptr;
  const VelChiaviPgp::Lista note = chiavi ? chiavi->Note() : nullptr;
  WPgpMimeEsito esito = WPgpMime::Apri(byte, mie ? *mie : nessuna, note ? *note : nessuna);
  const auto dentro = OggettoDentro(byte, esito.Eml);
  VelAperto r{Analizza(std::move(esito.Eml)), VelSicurezza{}};
  VelSicurezza& v = *r.Sicurezza;
  v.Cifrato = esito.Cifrato;
  v.Decifrato = esito.Decifrato;
  v.Metodo = "OpenPGP";
  v.Firmatario = "";
  if (esito.Errore && !esito.Errore->empty()) v.Problema = ProblemaDaErrore(*esito.Errore);
  if (esito.Firma) {
    const WPgpVerifica& f = *esito.Firma;
    const std::shared_ptr<WPgpChiave>& chiave = f.Chiave;
    v.Firmato = true;
    v.FirmaValida = f.Valida;
    v.ChiaveSconosciuta = chiave == nullptr;
    if (chiave && !chiave->Identita.empty()) {
      v.Firmatario = chiave->Identita.front();
    } else if (f.IdEmittente != 0) {
      char esadecimale[17];
      std::snprintf(esadecimale, sizeof esadecimale, "%016llX", static_cast<unsigned long long>(f.IdEmittente));
      v.Firmatario = std::string("0x") + esadecimale;
    }
    const std::string mittente = IndirizzoMittente(r.Messaggio);
    std::vector<std::string> indirizzi;
    if (chiave) indirizzi = chiave->Email();
    std::string firmatario = indirizzi.empty() ? std::string() : indirizzi.front();
    bool delMittente = false;
    for (const auto& a : indirizzi) {
      if (!mittente.empty() && a == mittente) {
        firmatario = a;
        delMittente = true;
      }
    }
    // A key may carry user ids with other names and addresses, each chosen by its owner: the line
    // names the one that speaks for the sender, not a first one that names somebody else.
    if (delMittente)
      for (const auto& id : chiave->Identita)
        if (WPgpChiave::EmailDi(id) == firmatario) {
          v.Firmatario = id;
          break;
        }
    if (chiave && chiavi) {
      const std::string impronta = chiave->ImprontaEsadecimale();
      for (const auto& riga : chiavi->Elenco())
        if (riga.Impronta == impronta && riga.Origine != VelOrigineChiave::Autocrypt) v.Attendibile = true;
    }
    if (!v.Problema) {
      if (!chiave)
        v.Problema = WTranslate::T("PgpChiaveSconosciuta",
                                   "Firmata con una chiave che non hai: per verificarla importa la chiave del mittente.");
      else if (!f.Valida)
        v.Problema = FirmaNonValida(f.Problema);
      else if (mittente.empty() || indirizzi.empty() || delMittente) {
        if (!v.Attendibile) v.Problema = ChiaveAutocrypt();
      } else {
        v.Problema = FirmatarioDiverso(firmatario);
      }
    }
  }
  OggettoFirmato(v, dentro, r.Messaggio);
  return r;
}

VelAperto VelPostaLettura::ApriSmime(std::string_view byte) {
  using namespace velpostaletturaapri_detail;
  VelCertificati* certificati = certificati_.Negozio();
  WCertificatiX509 miei;
  WCertificatiX509 autorita;
  if (certificati) {
    if (auto lista = certificati->Miei())
      for (const auto& c : *lista) miei.push_back(c.Certificato);
    autorita = certificati->Pubblici(VelTipoCertificato::Autorita);
  }
  WSmimeEsito esito = WSmime::Apri(byte, miei, std::nullopt, autorita);
  const auto dentro = OggettoDentro(byte, esito.Eml);
  VelAperto r{Analizza(std::move(esito.Eml)), VelSicurezza{}};
  VelSicurezza& v = *r.Sicurezza;
  v.Cifrato = esito.Cifrato;
  v.Decifrato = esito.Decifrato;
  v.Metodo = "S/MIME";
  v.Firmatario = "";
  if (esito.Errore && !esito.Errore->empty()) v.Problema = ProblemaDaErrore(*esito.Errore);
  if (esito.Firma) {
    const WCmsFirma& f = *esito.Firma;
    v.Firmato = true;
    v.FirmaValida = f.Valida;
    v.Attendibile = f.Attendibile;
    std::optional<std::string> indirizzo;
    if (f.Certificato) {
      try {
        indirizzo = VelCertificati::Email(*f.Certificato);
      } catch (const WErrore&) {
        // A malformed alternative name: the signer simply has no address.
      }
      v.Firmatario = f.Certificato->NomeSemplice() + (indirizzo ? " <" + *indirizzo + ">" : std::string());
    }
    const std::string mittente = IndirizzoMittente(r.Messaggio);
    if (!v.Problema) {
      if (f.Valida) {
        if (!indirizzo || mittente.empty() || vellettura_testo::UgualiSenzaMaiuscole(*indirizzo, mittente)) {
          if (!f.Attendibile)
            v.Problema = Testi::F(WTranslate::T("SmimeCertificatoDubbio",
                                                "Firma valida, ma il certificato non è affidabile: {0}"),
                                  f.ProblemaCertificato.value_or(""));
        } else {
          v.Problema = FirmatarioDiverso(*indirizzo);
        }
      } else if (f.Sha1 && f.Problema == WCmsFirma::ProblemaSha1) {
        v.Problema = WTranslate::T("SmimeFirmaSha1",
                                   "Firma NON valida: è fatta con SHA-1, un algoritmo ormai insicuro con cui si "
                                   "possono falsificare le firme.");
      } else {
        v.Problema = FirmaNonValida(f.Problema);
      }
    }
    // The store keeps it only when the chain was trusted and the address is the sender's.
    if (f.Valida && f.Certificato && certificati) (void)certificati->Ricorda(*f.Certificato, mittente, f.Attendibile);
  }
  OggettoFirmato(v, dentro, r.Messaggio);
  return r;
}
