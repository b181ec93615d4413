/*
 * Turns iCalendar text into a tree of components and a tree back into text. When reading,
 * WICalRighe joins folded pieces into logical lines, WICal::Proprieta splits each line into name,
 * parameters and value, and Analizza hangs the result on the innermost open component. When
 * writing, Scrivi walks the tree, passes parameter values through ValoreParametro and hands
 * finished lines to Riga for folding. Property values stay in escaped form in both directions, so
 * a caller decodes text with SenzaEscape and encodes it with ConEscape or ImpostaTesto.
 */
#include "groupware/calendar/WICal.h"

#include <algorithm>
#include <unordered_map>

#include "foundation/base/WAscii.h"
#include "foundation/base/WSpazi.h"
#include "foundation/base/WUtf16.h"

// ---- WICalProprieta ----

const std::string* WICalProprieta::Parametro(std::string_view nome) const noexcept {
  for (const auto& [n, v] : parametri_)
    if (WAscii::Uguali(n, nome)) return &v;
  return nullptr;
}

void WICalProprieta::ImpostaParametro(std::string_view nome, std::string valore) {
  for (auto& [n, v] : parametri_)
    if (WAscii::Uguali(n, nome)) {
      v = std::move(valore);
      return;
    }
  // The name keeps the case it was given. Lookups ignore case and Scrivi upper-cases it, but
  // operator== compares it exactly.
  parametri_.emplace_back(std::string(nome), std::move(valore));
}

void WICalProprieta::TogliParametro(std::string_view nome) {
  std::erase_if(parametri_, [&](const auto& p) { return WAscii::Uguali(p.first, nome); });
}

// ---- WICalComponente ----

WICalComponente::~WICalComponente() {
  // Children whose last owner is this tree are emptied one by one instead of recursively.
  std::vector<std::shared_ptr<WICalComponente>> pila = std::move(Figli);
  while (!pila.empty()) {
    std::shared_ptr<WICalComponente> c = std::move(pila.back());
    pila.pop_back();
    // A count of 1 means this loop holds the last reference. The children move to the stack before
    // c is released, so its own destructor finds an empty list and the call depth stays flat. A
    // component still held by another tree keeps its children.
    if (c && c.use_count() == 1) {
      for (auto& f : c->Figli) pila.push_back(std::move(f));
      c->Figli.clear();
    }
  }
}

// The pointer leads into the Proprieta vector, so adding or removing properties can invalidate it.
// The same holds for the pointers from Tutte and the references from ImpostaTesto and Imposta.
WICalProprieta* WICalComponente::Prima(std::string_view nome) noexcept {
  for (auto& p : Proprieta)
    if (WAscii::Uguali(p.Nome, nome)) return &p;
  return nullptr;
}

const WICalProprieta* WICalComponente::Prima(std::string_view nome) const noexcept {
  for (const auto& p : Proprieta)
    if (WAscii::Uguali(p.Nome, nome)) return &p;
  return nullptr;
}

std::vector<const WICalProprieta*> WICalComponente::Tutte(std::string_view nome) const {
  std::vector<const WICalProprieta*> r;
  for (const auto& p : Proprieta)
    if (WAscii::Uguali(p.Nome, nome)) r.push_back(&p);
  return r;
}

std::vector<std::shared_ptr<WICalComponente>> WICalComponente::FigliDi(std::string_view nome) const {
  std::vector<std::shared_ptr<WICalComponente>> r;
  for (const auto& f : Figli)
    if (f && WAscii::Uguali(f->Nome, nome)) r.push_back(f);
  return r;
}

void WICalComponente::TogliProprieta(std::string_view nome) {
  std::erase_if(Proprieta, [&](const WICalProprieta& p) { return WAscii::Uguali(p.Nome, nome); });
}

WICalProprieta& WICalComponente::ImpostaTesto(std::string_view nome, std::string_view testo) {
  TogliProprieta(nome);
  Proprieta.emplace_back(WAscii::Maiuscolo(nome), WICal::ConEscape(testo));
  return Proprieta.back();
}

WICalProprieta& WICalComponente::Imposta(std::string_view nome, std::string valore,
                                         const std::vector<std::pair<std::string, std::string>>& parametri) {
  TogliProprieta(nome);
  WICalProprieta p(WAscii::Maiuscolo(nome), std::move(valore));
  for (const auto& [n, v] : parametri) p.ImpostaParametro(n, v);
  Proprieta.push_back(std::move(p));
  return Proprieta.back();
}

// Names, parameter order and property order must match exactly, case included. The pairs still to
// compare wait on the stack, and the first difference ends the walk.
bool WICalComponente::Uguali(const WICalComponente& a, const WICalComponente& b) {
  std::vector<std::pair<const WICalComponente*, const WICalComponente*>> pila{{&a, &b}};
  while (!pila.empty()) {
    auto [x, y] = pila.back();
    pila.pop_back();
    if (x->Nome != y->Nome || x->Proprieta != y->Proprieta || x->Figli.size() != y->Figli.size()) return false;
    for (size_t i = 0; i < x->Figli.size(); ++i) {
      // Null children are equal to each other and different from a real component; they must not
      // reach the stack, where both sides are dereferenced.
      if (!x->Figli[i] || !y->Figli[i]) {
        if (x->Figli[i] != y->Figli[i]) return false;
        continue;
      }
      pila.emplace_back(x->Figli[i].get(), y->Figli[i].get());
    }
  }
  return true;
}

// ---- Unfolding ----

bool WICalRighe::Pezzo(std::string_view& pezzo) {
  if (finito_) return false;
  size_t fine = pos_;
  while (fine < testo_.size() && testo_[fine] != '\r' && testo_[fine] != '\n') ++fine;
  pezzo = testo_.substr(pos_, fine - pos_);
  // A text that ends with a line break yields one more, empty piece: "A" CR LF gives "A" and then
  // "". Prossima relies on this and drops that empty tail.
  if (fine >= testo_.size()) {
    finito_ = true;  // the last piece, empty or not
    return true;
  }
  // CR LF counts as one break and is skipped as two characters; taken separately it would produce
  // an empty line between the two.
  pos_ = fine + ((testo_[fine] == '\r' && fine + 1 < testo_.size() && testo_[fine + 1] == '\n') ? 2 : 1);
  return true;
}

// A line is complete once the next piece is seen not to start with a blank, so riga_ runs one
// piece ahead of what is returned. "A:1", " 2", "B:3" gives "A:12" on the first call, with "B:3"
// already waiting in riga_.
bool WICalRighe::Prossima(std::string& riga) {
  std::string_view pezzo;
  while (Pezzo(pezzo)) {
    bool continua = !pezzo.empty() && (pezzo[0] == ' ' || pezzo[0] == '\t');
    if (continua) {
      // a continuation before the first logical line is dropped
      if (corrente_) riga_.append(pezzo.substr(1));
      continue;
    }
    if (corrente_) {
      riga.swap(riga_);
      riga_.assign(pezzo);
      return true;
    }
    riga_.assign(pezzo);
    corrente_ = true;
  }
  if (!corrente_) return false;
  // Clearing the flag makes the following call return false instead of handing out the last line
  // twice.
  corrente_ = false;
  if (riga_.empty()) return false;
  riga.swap(riga_);
  riga_.clear();
  return true;
}

// ---- Reading ----

std::optional<WICalProprieta> WICal::Proprieta(std::string_view riga) {
  size_t i = riga.find_first_of(";:");
  if (i == std::string_view::npos || i == 0) return std::nullopt;
  WICalProprieta p;
  p.Nome = WAscii::Maiuscolo(WRifila(riga.substr(0, i)));
  if (p.Nome.empty()) return std::nullopt;  // only blanks before the separator: no name either
  // At the top of each pass riga[i] is the separator just reached: ';' opens another parameter,
  // ':' ends the loop and starts the value.
  while (riga[i] == ';') {
    size_t uguale = riga.find('=', i + 1);
    if (uguale == std::string_view::npos) return std::nullopt;
    std::string nome(WRifila(riga.substr(i + 1, uguale - i - 1)));
    std::string valori;
    size_t j = uguale + 1;
    bool primo = true;
    // Collects the comma-separated values of one parameter into one string without their quotes:
    // MEMBER="a","b" is stored as a,b. ValoreParametro splits it again on output.
    for (;;) {
      if (!primo) valori.push_back(',');
      primo = false;
      if (j < riga.size() && riga[j] == '"') {
        size_t chiude = riga.find('"', j + 1);
        if (chiude == std::string_view::npos) {
          // An unclosed quote takes the rest of the line, so no colon is left and the check after
          // the loop rejects the whole line.
          valori.append(riga.substr(j + 1));
          j = riga.size();
        } else {
          valori.append(riga.substr(j + 1, chiude - j - 1));
          j = chiude + 1;
        }
      } else {
        size_t fine = riga.find_first_of(",:;", j);
        if (fine == std::string_view::npos) fine = riga.size();
        valori.append(riga.substr(j, fine - j));
        j = fine;
      }
      if (j < riga.size() && riga[j] == ',') {
        ++j;
        continue;
      }
      break;
    }
    p.ImpostaParametro(nome, std::move(valori));
    // After a value the line must go on with ';' or ':'. Text right behind a closing quote, or a
    // line that ends without a colon, makes the property unreadable.
    if (j >= riga.size() || (riga[j] != ';' && riga[j] != ':')) return std::nullopt;
    i = j;
  }
  p.Valore.assign(riga.substr(i + 1));
  return p;
}

std::vector<std::shared_ptr<WICalComponente>> WICal::Analizza(std::string_view testo,
                                                              std::vector<std::string>* problemi) {
  std::vector<std::shared_ptr<WICalComponente>> risultato;
  // The stack holds plain pointers. Ownership lies with risultato or with the parent's Figli, and
  // growth of those vectors moves the shared_ptr, not the component.
  std::vector<WICalComponente*> pila;
  // For each component name, the places in the stack where one is open, lowest first: an END finds
  // the topmost one of its name at once, instead of walking the whole stack. A text of many opened
  // components followed by as many stray END lines would otherwise cost their product.
  std::unordered_map<std::string, std::vector<size_t>> aperti;
  // A byte-order mark in front of the first line is not part of its name.
  if (testo.starts_with("\xEF\xBB\xBF")) testo.remove_prefix(3);
  WICalRighe righe(testo);
  std::string riga;
  while (righe.Prossima(riga)) {
    if (riga.empty()) continue;
    std::optional<WICalProprieta> p = Proprieta(riga);
    if (!p) {
      if (problemi) problemi->push_back("riga non valida: " + std::string(WUtf16::Taglia(riga, 60)));
      continue;
    }
    if (p->Nome == "BEGIN") {
      auto c = std::make_shared<WICalComponente>(WAscii::Maiuscolo(WRifila(p->Valore)));
      WICalComponente* grezzo = c.get();
      if (pila.empty())
        risultato.push_back(std::move(c));
      else
        pila.back()->Figli.push_back(std::move(c));
      // The size before the push is the index the new component is about to get. Each change to
      // pila needs its counterpart in aperti, or a later END would close the wrong depth.
      aperti[grezzo->Nome].push_back(pila.size());
      pila.push_back(grezzo);
    } else if (p->Nome == "END") {
      std::string_view nome = WRifila(p->Valore);
      // Names are kept upper-cased, so the upper-cased END value finds them ignoring case.
      auto it = aperti.find(WAscii::Maiuscolo(nome));
      if (it == aperti.end() || it->second.empty()) {
        if (problemi) problemi->push_back("END senza BEGIN: " + std::string(nome));
      } else {
        // An END also closes whatever is still open above its match. With A, B and C open at 0, 1
        // and 2, END:A gives k = 0 and closes C, B and A. The index is copied because the loop
        // pops the very list it came from.
        const size_t k = it->second.back();
        while (pila.size() > k) {
          aperti[pila.back()->Nome].pop_back();
          pila.pop_back();
        }
      }
    } else if (pila.empty()) {
      if (problemi) problemi->push_back("proprieta' fuori da un componente: " + p->Nome);
    } else {
      pila.back()->Proprieta.push_back(std::move(*p));
    }
  }
  // Unclosed components are already attached to the result, so they are kept with what was read so
  // far.
  if (!pila.empty() && problemi) problemi->push_back("componenti non chiusi: " + std::to_string(pila.size()));
  return risultato;
}

// ---- Escapes ----

std::string WICal::SenzaEscape(std::string_view testo) {
  if (testo.find('\\') == std::string_view::npos) return std::string(testo);
  std::string r;
  r.reserve(testo.size());
  for (size_t i = 0; i < testo.size(); ++i) {
    char c = testo[i];
    // Escapes are consumed in pairs from the left, so an escaped backslash followed by n stays a
    // backslash and an n. Other escaped characters lose just the backslash, and a lone one at the
    // end of the text is kept.
    if (c == '\\' && i + 1 < testo.size()) {
      char n = testo[++i];
      r.push_back(n == 'n' || n == 'N' ? '\n' : n);
    } else {
      r.push_back(c);
    }
  }
  return r;
}

std::string WICal::ConEscape(std::string_view testo) {
  std::string r;
  r.reserve(testo.size() + 8);
  for (size_t i = 0; i < testo.size(); ++i) {
    char c = testo[i];
    switch (c) {
      case '\\':
        r += "\\\\";
        break;
      case ';':
        r += "\\;";
        break;
      case ',':
        r += "\\,";
        break;
      case '\r':
        // CR LF becomes a single escaped break, and so does a lone CR, so each kind of line end
        // reads back as LF.
        if (i + 1 < testo.size() && testo[i + 1] == '\n') ++i;
        r += "\\n";
        break;
      case '\n':
        r += "\\n";
        break;
      default:
        r.push_back(c);
    }
  }
  return r;
}

// ---- Writing ----

std::string WICal::ValoreParametro(std::string_view nome, std::string_view valore) {
  std::string v;
  v.reserve(valore.size() + 2);
  for (char c : valore) {
    if (c == '"')
      v.push_back('\'');
    else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      v.push_back(' ');  // a parameter value can never end the line or add another property
    else
      v.push_back(c);
  }
  // These two parameters hold address lists, where a comma separates values. For other names a
  // comma is part of the value, and the whole is quoted once.
  bool multiplo = WAscii::Uguali(nome, "MEMBER") || WAscii::Uguali(nome, "DELEGATED-TO");
  if (multiplo) {
    // Each address quoted on its own reads back as the same joined text.
    if (v.empty()) return v;
    std::string r;
    size_t inizio = 0;
    for (;;) {
      size_t virgola = v.find(',', inizio);
      if (!r.empty() || inizio > 0) r.push_back(',');
      r.push_back('"');
      r.append(v, inizio, virgola == std::string::npos ? std::string::npos : virgola - inizio);
      r.push_back('"');
      if (virgola == std::string::npos) break;
      inizio = virgola + 1;
    }
    return r;
  }
  // Unquoted, any of these characters would end the value when Proprieta reads it back.
  if (v.find_first_of(":;,") != std::string::npos) return "\"" + v + "\"";
  return v;
}

void WICal::Riga(std::string& out, std::string_view riga) {
  // Octets already on the current physical line, without its CR LF.
  size_t ottetti = 0;
  size_t pos = 0;
  while (pos < riga.size()) {
    size_t inizio = pos;
    char32_t cp;
    size_t n = WUtf16::Sequenza(riga, pos, cp);
    bool valido = n > 0;
    if (!valido) {
      cp = 0xFFFD;
      n = 1;
    }
    pos += n;
    // An invalid byte is written as U+FFFD, which takes three octets, so the width of the output
    // is counted and not that of the input.
    size_t lunghezza = valido ? n : 3;
    // The break comes before the character that would not fit: with 74 octets used, a two-octet
    // character would reach 76 and moves to the next line whole. The leading blank of that line
    // counts as its first octet.
    if (ottetti + lunghezza > 75) {
      out += "\r\n ";
      ottetti = 1;
    }
    if (!valido)
      out += "\xEF\xBF\xBD";
    else if (cp == '\r' || cp == '\n')
      out.push_back(' ');
    else
      out.append(riga.substr(inizio, n));
    ottetti += lunghezza;
  }
  out += "\r\n";
}

void WICal::Scrivi(std::string& out, const WICalComponente& radice) {
  // (component, next child index); properties are written when the component is entered.
  std::vector<std::pair<const WICalComponente*, size_t>> pila;
  std::string riga;
  auto entra = [&](const WICalComponente& c) {
    Riga(out, "BEGIN:" + c.Nome);
    for (const auto& p : c.Proprieta) {
      riga = p.Nome;
      for (const auto& [n, v] : p.Parametri()) {
        riga.push_back(';');
        riga += WAscii::Maiuscolo(n);
        riga.push_back('=');
        riga += ValoreParametro(n, v);
      }
      riga.push_back(':');
      riga += p.Valore;
      Riga(out, riga);
    }
    pila.emplace_back(&c, 0);
  };
  entra(radice);
  while (!pila.empty()) {
    auto& [c, i] = pila.back();
    if (i < c->Figli.size()) {
      // The index must advance before entra runs: entra pushes onto pila, which may reallocate and
      // leave c and i dangling. Neither is used after that call.
      const WICalComponente* f = c->Figli[i++].get();
      if (f) entra(*f);
      continue;
    }
    Riga(out, "END:" + c->Nome);
    pila.pop_back();
  }
}

std::string WICal::Scrivi(const WICalComponente& c) {
  std::string out;
  Scrivi(out, c);
  return out;
}
