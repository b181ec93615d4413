/*
 * Supplies the rules interface with its texts, the choices for an action's target, and the edits
 * of the rule list. A form becomes a rule through Componi, which filters the input before it
 * checks it; the list functions then change the caller's vector in place and report whether they
 * did. Storing the result is left to the caller.
 */
#include "ui/logica/VelRegoleUi.h"

#include "engine/posta/VelEtichettario.h"
#include "foundation/app/WTranslate.h"
#include "foundation/base/WSpazi.h"

namespace velregoleui {

// Folds any value outside 0 to 3, negatives included, into 4, which the name functions handle in
// their default branch.
size_t Posizione(int valore) { return valore >= 0 && valore <= 3 ? static_cast<size_t>(valore) : 4; }

// The actions that need a value: a folder or a label.
bool ConBersaglio(VelAzioneRegola t) { return t == VelAzioneRegola::Sposta || t == VelAzioneRegola::Etichetta; }

// Lists the folders below `nodo`, not the node itself, each parent before its children. The prefix
// stays the same at every depth, since NomeCompleto follows it.
void Raccogli(const VelCartellaVista& nodo, const std::string& prefisso, std::vector<VelRegoleUi::Cartella>& lista) {
  // Depth first with an explicit stack: a hostile server's deep tree cannot exhaust the stack.
  std::vector<std::pair<const VelCartellaVista*, size_t>> pila{{&nodo, 0}};
  while (!pila.empty()) {
    // These references point into the stack, and the push_back below may move it. That is why the
    // index advances before the push and neither is used after it; `figlio` lives in the tree and
    // stays valid.
    auto& [n, i] = pila.back();
    if (i >= n->Figli.size()) {
      pila.pop_back();
      continue;
    }
    const VelCartellaVista& figlio = n->Figli[i++];
    // A node that is not listed is still descended into, so its subfolders are not lost.
    if (!figlio.Radice && !figlio.Testo && !figlio.Percorso.empty())
      lista.push_back({figlio.Percorso, prefisso + " · " + figlio.NomeCompleto});
    pila.push_back({&figlio, 0});
  }
}

bool Valida(long posizione, size_t n) { return posizione >= 0 && static_cast<size_t>(posizione) < n; }

}  // namespace velregoleui

// The case numbers must match the enum's numeric values, because Riassunto casts the enum to int;
// the same holds for the two functions below.
std::string VelRegoleUi::NomeCampo(int valore) {
  using W = WTranslate;
  switch (velregoleui::Posizione(valore)) {
    case 0: return W::T("CampoRegolaDa", "Mittente");
    case 1: return W::T("CampoRegolaA", "Destinatari (A, Cc)");
    case 2: return W::T("CampoRegolaOggetto", "Oggetto");
    case 3: return W::T("CampoRegolaTesto", "Testo");
    default: return W::T("CampoRegolaAccount", "Account");
  }
}

std::string VelRegoleUi::NomeConfronto(int valore) {
  using W = WTranslate;
  switch (velregoleui::Posizione(valore)) {
    case 0: return W::T("ConfrontoContiene", "contiene");
    case 1: return W::T("ConfrontoNonContiene", "non contiene");
    case 2: return W::T("ConfrontoUguale", "è");
    case 3: return W::T("ConfrontoIniziaCon", "comincia con");
    default: return W::T("ConfrontoFinisceCon", "finisce con");
  }
}

std::string VelRegoleUi::NomeAzione(int valore) {
  using W = WTranslate;
  switch (velregoleui::Posizione(valore)) {
    case 0: return W::T("AzioneSposta", "Sposta in");
    case 1: return W::T("AzioneEtichetta", "Metti l'etichetta");
    case 2: return W::T("AzioneSegnaLetta", "Segna come letta");
    case 3: return W::T("AzioneStella", "Metti la stellina");
    default: return W::T("AzioneCestino", "Sposta nel Cestino");
  }
}

// A label whose key is not in the list shows the raw key. For a folder the part up to the first
// slash is dropped: "conto/Archivio/Vecchi" becomes "Archivio/Vecchi", and a value without a slash
// stays whole.
std::string VelRegoleUi::NomeValore(const VelAzioneDiRegola& azione, const std::vector<VelEtichetta>& etichette) {
  if (azione.Tipo == VelAzioneRegola::Etichetta) {
    if (auto e = VelEtichettario::Trova(etichette, azione.Valore)) return VelEtichettario::Nome(*e);
    return azione.Valore;
  }
  const auto barra = azione.Valore.find('/');
  return barra == std::string::npos ? azione.Valore : azione.Valore.substr(barra + 1);
}

// Builds one line such as "Oggetto contiene «fattura»  →  Sposta in «Archivio»", with " · "
// between conditions that must all hold and " | " otherwise.
std::string VelRegoleUi::Riassunto(const VelRegola& regola, const std::vector<VelEtichetta>& etichette) {
  std::string r;
  const char* giunto = regola.Tutte ? " · " : " | ";
  for (size_t i = 0; i < regola.Condizioni.size(); ++i) {
    const auto& c = regola.Condizioni[i];
    if (i) r += giunto;
    r += NomeCampo(static_cast<int>(c.Campo)) + " " + NomeConfronto(static_cast<int>(c.Confronto)) + " «" + c.Valore + "»";
  }
  // The arrow points from the conditions to the actions in the reading direction: right to left
  // in Arabic, where the arrow character itself is not mirrored.
  r += WTranslate::Lingua() == "ar" ? "  \u2190  " : "  \u2192  ";
  for (size_t i = 0; i < regola.Azioni.size(); ++i) {
    const auto& a = regola.Azioni[i];
    if (i) r += ", ";
    r += NomeAzione(static_cast<int>(a.Tipo));
    // Actions without a target have an empty value and show their name alone.
    if (!a.Valore.empty()) r += " «" + NomeValore(a, etichette) + "»";
  }
  return r;
}

std::vector<VelRegoleUi::Cartella> VelRegoleUi::Cartelle(const std::vector<VelCartellaVista>& albero) {
  std::vector<Cartella> lista;
  for (const auto& cima : albero) velregoleui::Raccogli(cima, cima.Nome, lista);
  return lista;
}

// Valori and Voci run in parallel: the same index gives the stored value and its text, and Scelta
// indexes both.
VelRegoleUi::Bersagli VelRegoleUi::BersagliDi(VelAzioneRegola tipo, const std::string& corrente,
                                             const std::vector<Cartella>& cartelle,
                                             const std::vector<VelEtichetta>& etichette) {
  Bersagli b;
  if (tipo == VelAzioneRegola::Sposta) {
    for (const auto& c : cartelle) {
      b.Valori.push_back(c.Percorso);
      b.Voci.push_back(c.Testo);
    }
    bool presente = false;
    for (const auto& v : b.Valori) presente = presente || v == corrente;
    // A rule may name a folder absent from the list. It goes first, with its path as text, so that
    // it can still be shown as chosen. Labels get no such entry.
    if (!corrente.empty() && !presente) {
      b.Valori.insert(b.Valori.begin(), corrente);
      b.Voci.insert(b.Voci.begin(), corrente);
    }
  } else if (tipo == VelAzioneRegola::Etichetta) {
    for (const auto& e : etichette) {
      b.Valori.push_back(e.Chiave);
      b.Voci.push_back(VelEtichettario::Nome(e));
    }
  }
  // Move and label keep the box visible even with nothing to offer; other actions have no entries
  // and hide it.
  b.Visibile = !b.Voci.empty() || velregoleui::ConBersaglio(tipo);
  for (size_t i = 0; i < b.Valori.size(); ++i)
    if (b.Valori[i] == corrente) {
      b.Scelta = static_cast<int>(i);
      break;
    }
  return b;
}

// Yields either a rule or the first error, in the order name, conditions, actions. The checks run
// after the filtering, so a form with only blank conditions counts as having none. `attiva` comes
// from the caller because it is not read from the form.
VelRegoleUi::Esito VelRegoleUi::Componi(const Modulo& modulo, bool attiva) {
  VelRegola r;
  r.Attiva = attiva;
  r.Nome = std::string(WRifila(modulo.Nome));
  r.Tutte = modulo.Tutte;
  r.Ferma = modulo.Ferma;
  for (const auto& c : modulo.Condizioni) {
    VelCondizioneRegola k = c;
    k.Valore = std::string(WRifila(c.Valore));
    if (!k.Valore.empty()) r.Condizioni.push_back(std::move(k));
  }
  for (const auto& a : modulo.Azioni) {
    VelAzioneDiRegola k = a;
    // Drops a target that does not belong to this kind of action, while a move or label without
    // one is left out entirely.
    if (!velregoleui::ConBersaglio(k.Tipo)) k.Valore.clear();
    else if (k.Valore.empty()) continue;
    r.Azioni.push_back(std::move(k));
  }
  Esito e;
  if (r.Nome.empty())
    e.Errore = WTranslate::T("RegolaSenzaNome", "Dai un nome alla regola.");
  else if (r.Condizioni.empty())
    e.Errore = WTranslate::T("RegolaSenzaCondizioni", "Scrivi almeno una condizione (il testo da cercare).");
  else if (r.Azioni.empty())
    e.Errore = WTranslate::T("RegolaSenzaAzioni",
                             "Scegli almeno un'azione (per «Sposta» la cartella, per «Etichetta» quale).");
  else
    e.Regola = std::move(r);
  return e;
}

// False also when the rule already has the wanted state, so true means a real change.
bool VelRegoleUi::Cambia(std::vector<VelRegola>& regole, long posizione, bool attiva) {
  if (!velregoleui::Valida(posizione, regole.size())) return false;
  auto& r = regole[static_cast<size_t>(posizione)];
  if (r.Attiva == attiva) return false;
  r.Attiva = attiva;
  return true;
}

// Exchanges two rules `passo` places apart; those between stay put. Moving the first one up gives
// -1 and is refused.
bool VelRegoleUi::Sposta(std::vector<VelRegola>& regole, long posizione, int passo) {
  const long meta = posizione + passo;
  if (!velregoleui::Valida(posizione, regole.size()) || !velregoleui::Valida(meta, regole.size())) return false;
  std::swap(regole[static_cast<size_t>(posizione)], regole[static_cast<size_t>(meta)]);
  return true;
}

// The rules after it move up one place, so positions held by the caller shift.
bool VelRegoleUi::Togli(std::vector<VelRegola>& regole, long posizione) {
  if (!velregoleui::Valida(posizione, regole.size())) return false;
  regole.erase(regole.begin() + posizione);
  return true;
}

// Replaces the whole rule, its active flag included, so the caller must pass the state to keep.
bool VelRegoleUi::Sostituisci(std::vector<VelRegola>& regole, long posizione, VelRegola regola) {
  if (!velregoleui::Valida(posizione, regole.size())) return false;
  regole[static_cast<size_t>(posizione)] = std::move(regola);
  return true;
}
