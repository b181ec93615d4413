/*
 * Turns a calendar descriptor into JSON and back, and gives an edit its own copies of a parsed
 * series. Both JSON directions share one table of kind names, and a kind outside that table
 * travels as a number, so it survives a round trip. Reading starts from a default descriptor and
 * fills in what the text holds, leaving `Id` empty for the caller to set. The series functions
 * pick the master event and build events that can be changed without touching the shared snapshot.
 */
#include "groupware/calservizio/WCalCalendario.h"

#include "foundation/schema/VelJson.h"

namespace wcalcalendario {

// Indexed by the numeric value of WCalTipo, so the order must follow the enum. The bound 4 is
// repeated in WCalTipoNome, Scrivi and Leggi: a new kind needs its name here and all three raised.
constexpr const char* kNomiTipo[] = {"Locale", "Abbonamento", "CalDav", "Graph"};

void TestoOpzionale(VelJsonScrittore& w, const std::optional<std::string>& v) {
  if (v)
    w.Stringa(*v);
  else
    w.Null();
}

std::optional<std::string> LeggiOpzionale(VelJsonLettore& r) {
  if (r.ProvaNull()) return std::nullopt;
  if (r.Guarda() != VelJsonLettore::Tipo::Stringa) r.Errore("attesa una stringa");
  return r.LeggiStringa();
}

}  // namespace wcalcalendario

std::string WCalTipoNome(WCalTipo tipo) {
  const auto n = static_cast<int32_t>(tipo);
  // The range check guards the table, since a WCalTipo read from a number can hold any int32: 2
  // gives "CalDav", 7 gives "7".
  if (n >= 0 && n < 4) return wcalcalendario::kNomiTipo[n];
  return std::to_string(n);
}

std::string WCalJson::Scrivi(const WCalCalendario& c) {
  std::string out;
  VelJsonScrittore w(out);
  w.ApriOggetto();
  w.Chiave("Nome");
  w.Stringa(c.Nome);
  w.Chiave("Colore");
  w.Stringa(c.Colore);
  w.Chiave("Visibile");
  w.Bool(c.Visibile);
  w.Chiave("Tipo");
  const auto n = static_cast<int32_t>(c.Tipo);
  // A kind without a name goes out as a bare number, which Leggi takes back through its number
  // branch: 7 is written as 7 and read as WCalTipo 7.
  if (n >= 0 && n < 4)
    w.Stringa(wcalcalendario::kNomiTipo[n]);
  else
    w.Intero(n);
  w.Chiave("Url");
  wcalcalendario::TestoOpzionale(w, c.Url);
  w.Chiave("Account");
  wcalcalendario::TestoOpzionale(w, c.Account);
  w.Chiave("Etag");
  wcalcalendario::TestoOpzionale(w, c.Etag);
  w.Chiave("Remoti");
  w.ApriOggetto();
  // Remoti and Pendenti are ordered maps, so equal descriptors give the same text.
  for (const auto& [uid, valori] : c.Remoti) {
    w.Chiave(uid);
    w.ApriArray();
    for (const auto& v : valori) w.Stringa(v);
    w.ChiudiArray();
  }
  w.ChiudiOggetto();
  w.Chiave("Aggiornato");
  if (c.Aggiornato)
    w.DataOraOffset(*c.Aggiornato);
  else
    w.Null();
  w.Chiave("Pendenti");
  w.ApriOggetto();
  for (const auto& [uid, segno] : c.Pendenti) {
    w.Chiave(uid);
    w.Stringa(segno);
  }
  w.ChiudiOggetto();
  w.Chiave("SoloLettura");
  w.Bool(c.SoloLettura);
  w.ChiudiOggetto();
  return out;
}

std::optional<WCalCalendario> WCalJson::Leggi(std::string_view testo) {
  using T = VelJsonLettore::Tipo;
  VelJsonLettore r(VelJson::SenzaBom(testo));
  if (r.ProvaNull()) {
    r.Termina();
    return std::nullopt;
  }
  if (r.Guarda() != T::Oggetto) r.Errore("atteso un oggetto");
  WCalCalendario c;
  r.ApriOggetto();
  std::string k;
  // Null leaves the field as it is: "Colore": null keeps "#30C0E0". The optional fields differ,
  // since there null clears the value.
  auto leggiTesto = [&](std::string& dove) {
    if (r.ProvaNull()) return;
    if (r.Guarda() != T::Stringa) r.Errore("attesa una stringa");
    r.LeggiStringa(dove);
  };
  while (r.ProssimaChiave(k)) {
    if (k == "Nome") {
      leggiTesto(c.Nome);
    } else if (k == "Colore") {
      leggiTesto(c.Colore);
    } else if (k == "Visibile") {
      c.Visibile = r.LeggiBool();
    } else if (k == "SoloLettura") {
      c.SoloLettura = r.LeggiBool();
    } else if (k == "Tipo") {
      if (r.Guarda() == T::Numero) {
        c.Tipo = static_cast<WCalTipo>(r.LeggiIntero(INT32_MIN, INT32_MAX));
      } else {
        if (r.Guarda() != T::Stringa) r.Errore("atteso il nome di un tipo");
        const std::string s = r.LeggiStringa();
        bool trovato = false;
        // The match is exact, case included: "CalDav" gives 2, "caldav" ends in the error below.
        for (int32_t i = 0; i < 4; ++i)
          if (s == wcalcalendario::kNomiTipo[i]) {
            c.Tipo = static_cast<WCalTipo>(i);
            trovato = true;
          }
        if (!trovato) r.Errore("tipo sconosciuto: " + s);
      }
    } else if (k == "Url") {
      c.Url = wcalcalendario::LeggiOpzionale(r);
    } else if (k == "Account") {
      c.Account = wcalcalendario::LeggiOpzionale(r);
    } else if (k == "Etag") {
      c.Etag = wcalcalendario::LeggiOpzionale(r);
    } else if (k == "Aggiornato") {
      if (r.ProvaNull()) {
        c.Aggiornato.reset();
      } else {
        if (r.Guarda() != T::Stringa) r.Errore("attesa una data");
        WDataOraOffset d;
        if (!VelJsonAnalizzaDataOffset(r.LeggiStringa(), d)) r.Errore("data non valida");
        c.Aggiornato = d;
      }
    } else if (k == "Remoti") {
      if (r.ProvaNull()) continue;
      if (r.Guarda() != T::Oggetto) r.Errore("atteso un oggetto");
      // Cleared first, so that a key given twice replaces the earlier map instead of merging into
      // it.
      c.Remoti.clear();
      r.ApriOggetto();
      std::string uid;
      while (r.ProssimaChiave(uid)) {
        if (r.ProvaNull()) continue;
        if (r.Guarda() != T::Array) r.Errore("atteso un array");
        std::vector<std::string> valori;
        r.ApriArray();
        while (r.ProssimoElemento()) {
          if (r.ProvaNull()) continue;
          if (r.Guarda() != T::Stringa) r.Errore("attesa una stringa");
          valori.push_back(r.LeggiStringa());
        }
        c.Remoti[uid] = std::move(valori);
      }
    } else if (k == "Pendenti") {
      if (r.ProvaNull()) continue;
      if (r.Guarda() != T::Oggetto) r.Errore("atteso un oggetto");
      c.Pendenti.clear();
      r.ApriOggetto();
      std::string uid;
      while (r.ProssimaChiave(uid)) {
        if (r.ProvaNull()) continue;
        if (r.Guarda() != T::Stringa) r.Errore("attesa una stringa");
        c.Pendenti[uid] = r.LeggiStringa();
      }
    } else {
      // The value of an unknown key has to be consumed before the loop can ask for the next key.
      r.Salta();
    }
  }
  r.Termina();
  return c;
}

std::shared_ptr<const WCalEvento> WCalSerie::Master() const {
  // Null entries and overrides are passed over; a series holding nothing but overrides has no
  // master and gives null.
  for (const auto& e : Eventi)
    if (e && !e->IdRicorrenza) return e;
  return nullptr;
}

WCalEvento WCalSerie::Copia(const WCalEvento& e) {
  // This copies the pointer to the component, so both events share it until the new one is put in
  // below. Returning before that would let an edit reach the snapshot.
  WCalEvento c = e;
  auto componente = std::make_shared<WICalComponente>(e.Componente ? e.Componente->Nome : std::string("VEVENT"));
  if (e.Componente) {
    componente->Proprieta = e.Componente->Proprieta;
    // The children (alarms) are never changed in place by a write, only replaced.
    componente->Figli = e.Componente->Figli;
  }
  c.Componente = std::move(componente);
  return c;
}

std::vector<WCalEvento> WCalSerie::Copie() const {
  std::vector<WCalEvento> v;
  v.reserve(Eventi.size());
  for (const auto& e : Eventi)
    if (e) v.push_back(Copia(*e));
  return v;
}
