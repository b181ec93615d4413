#include "mail/protocols/imap/WImapToken.h"

#include <algorithm>

#include "foundation/base/WAscii.h"
#include "foundation/base/WErrore.h"
#include "foundation/base/WUtf16.h"

std::string WImapToken::Valore() const {
  if (Tipo == WImapTipoToken::Letterale) {
    if (!Dati) return {};
    return WUtf16::Ripulisci(std::string_view(reinterpret_cast<const char*>(Dati->data()), Dati->size()));
  }
  return Testo;
}

WImapDati WImapToken::Byte() const {
  if (Tipo == WImapTipoToken::Letterale) return Dati ? Dati : std::make_shared<const std::vector<uint8_t>>();
  if (Tipo == WImapTipoToken::Nil) return nullptr;
  return std::make_shared<const std::vector<uint8_t>>(Testo.begin(), Testo.end());
}

std::string WImapToken::ToString() const {
  switch (Tipo) {
    case WImapTipoToken::Stringa:
    {
      std::string s;
      s.reserve(Testo.size() + 2);
      s += '"';
      s += Testo;
      s += '"';
      return s;
    }
    case WImapTipoToken::Letterale:
    {
      std::string s = "{";
      s += std::to_string(Dati ? Dati->size() : 0);
      s += '}';
      return s;
    }
    case WImapTipoToken::Nil:
      return "NIL";
    case WImapTipoToken::Lista: {
      std::string s = "(";
      for (size_t i = 0; i < Elementi.size(); ++i) {
        if (i) s += ' ';
        s += Elementi[i].ToString();
      }
      return s + ")";
    }
    case WImapTipoToken::Atomo:
      break;
  }
  return Testo;
}

namespace {

// Adds a token to a list, counting first what the list's growth and the token's text will take.
template <class Conta>
void Aggiungi(std::vector<WImapToken>& lista, WImapToken&& t, Conta& conta) {
  if (t.Testo.capacity() > std::string().capacity()) conta(t.Testo.capacity(), 0);
  if (lista.size() == lista.capacity()) {
    // While the list moves, its old and new slots are both held: the new ones count in full, the
    // old ones are given back once the move is done.
    size_t vecchia = lista.capacity();
    conta(std::max<size_t>(vecchia * 2, 1) * sizeof(WImapToken), vecchia * sizeof(WImapToken));
  }
  lista.push_back(std::move(t));
}

}  // namespace

std::vector<WImapToken> WImapToken::Analizza(const std::vector<WImapPezzo>& pezzi, int profonditaMassima,
                                             size_t memoriaMassima, size_t* memoria) {
  std::vector<WImapToken> radice;
  size_t contati = memoria ? *memoria : 0;
  // `byte` more are held from now on; `resi` of those counted before are let go right after.
  auto conta = [&](size_t byte, size_t resi) {
    if (contati > memoriaMassima || byte > memoriaMassima - contati)
      throw WErroreIO("risposta IMAP oltre " + std::to_string(memoriaMassima) + " byte in memoria");
    contati += byte;
    contati -= resi;
  };
  // The open lists, outermost first: the path from the root to the current list. Pointers into
  // vectors would move as lists grow, so the path is kept as indices.
  std::vector<size_t> percorso;
  int ignorate = 0;  // "(" beyond the depth limit, whose ")" must be ignored too
  auto corrente = [&]() -> std::vector<WImapToken>& {
    std::vector<WImapToken>* l = &radice;
    for (size_t i : percorso) l = &(*l)[i].Elementi;
    return *l;
  };
  // The current list is cached and refreshed whenever the path changes.
  std::vector<WImapToken>* cur = &radice;

  for (const auto& pezzo : pezzi) {
    if (const auto* dati = std::get_if<WImapDati>(&pezzo)) {
      WImapToken t;
      t.Tipo = WImapTipoToken::Letterale;
      t.Dati = *dati;
      Aggiungi(*cur, std::move(t), conta);
      continue;
    }
    const std::string& s = std::get<std::string>(pezzo);
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      char c = s[i];
      if (c == ' ') {
        ++i;
      } else if (c == '(') {
        ++i;
        if (static_cast<int>(percorso.size()) >= profonditaMassima) {
          ++ignorate;
          continue;
        }
        WImapToken t;
        t.Tipo = WImapTipoToken::Lista;
        Aggiungi(*cur, std::move(t), conta);
        percorso.push_back(cur->size() - 1);
        cur = &corrente();
      } else if (c == ')') {
        ++i;
        if (ignorate > 0) {
          --ignorate;
        } else if (!percorso.empty()) {
          percorso.pop_back();
          cur = &corrente();
        }
      } else if (c == '"') {
        ++i;
        std::string testo;
        while (i < n && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < n) {
            testo += s[i + 1];
            i += 2;
          } else {
            testo += s[i++];
          }
        }
        if (i < n) ++i;  // closing quote
        WImapToken t;
        t.Tipo = WImapTipoToken::Stringa;
        t.Testo = std::move(testo);
        Aggiungi(*cur, std::move(t), conta);
      } else {
        size_t inizio = i;
        int parentesi = 0;
        while (i < n) {
          char d = s[i];
          if (parentesi == 0 && (d == ' ' || d == '(' || d == ')')) break;
          if (d == '[') ++parentesi;
          else if (d == ']' && parentesi > 0) --parentesi;
          ++i;
        }
        WImapToken t;
        t.Testo = s.substr(inizio, i - inizio);
        t.Tipo = WAscii::Uguali(t.Testo, "NIL") ? WImapTipoToken::Nil : WImapTipoToken::Atomo;
        Aggiungi(*cur, std::move(t), conta);
      }
    }
  }
  if (memoria) *memoria = contati;
  return radice;
}

WImapRisposta::WImapRisposta(const std::vector<WImapPezzo>& pezzi, int profonditaMassima,
                             size_t memoriaMassima) {
  size_t testo = 0;
  size_t letterali = 0;
  for (const auto& p : pezzi) {
    if (const auto* s = std::get_if<std::string>(&p)) testo += s->size();
    else if (const auto& d = std::get<WImapDati>(p)) letterali += d->size();
  }
  if (testo > memoriaMassima)
    throw WErroreIO("risposta IMAP oltre " + std::to_string(memoriaMassima) + " byte in memoria");
  Riga.reserve(testo + 22 * (pezzi.size() / 2));
  for (const auto& p : pezzi) {
    if (const auto* s = std::get_if<std::string>(&p)) {
      Riga += *s;
    } else {
      const auto& d = std::get<WImapDati>(p);
      Riga += '{';
      Riga += std::to_string(d ? d->size() : 0);
      Riga += '}';
    }
  }
  size_t memoria = Riga.capacity();
  auto token = WImapToken::Analizza(pezzi, profonditaMassima, memoriaMassima, &memoria);
  Memoria = memoria + letterali;
  if (!token.empty()) {
    Tag = token.front().Testo;
    // Erased in place: a copy of the rest would hold the tokens twice for a moment.
    token.erase(token.begin());
    Parti = std::move(token);
  }
}

std::string WImapRisposta::Stato() const {
  if (Parti.empty()) return {};
  return WAscii::Maiuscolo(Parti[0].Testo);
}

std::string WImapRisposta::Testo() const {
  size_t a = Riga.find(' ');
  if (a == std::string::npos) return {};
  size_t b = Riga.find(' ', a + 1);
  if (b == std::string::npos) return {};
  return Riga.substr(b + 1);
}

std::optional<std::string> WImapRisposta::Codice() const {
  if (Parti.size() < 2 || Parti[1].Testo.empty() || Parti[1].Testo[0] != '[') return std::nullopt;
  const std::string& t = Parti[1].Testo;
  size_t a = t.find_first_not_of('[');
  if (a == std::string::npos) return std::string();
  size_t b = t.find_last_not_of(']');
  return t.substr(a, b - a + 1);
}
