/*
 * Turns XML text into WXmlElemento trees through expat callbacks that share one Lettore, passed to
 * them as user data. Inizio attaches a new element to the innermost open one and pushes it on
 * pila, Testo appends to the top of pila, and Fine pops it. WXml::Leggi parses a whole text at
 * once and returns the root, while WXmlFlusso feeds pieces and detaches each element closing at
 * depth livello to pass it to consegna. Refusals go through Ferma, which stops the parser; the
 * callers then read rifiutato and motivo before expat's own status.
 */
#include "foundation/base/WXml.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <exception>

namespace {

struct Lettore {
  XML_Parser parser = nullptr;
  WXmlLimiti limiti;
  std::unique_ptr<WXmlElemento> radice;
  // The open elements, root first. These pointers own nothing: radice or the parent's Figli does,
  // and since the elements live on the heap, growth of Figli does not move them.
  std::vector<WXmlElemento*> pila;
  size_t elementi = 0;
  bool rifiutato = false;
  bool troppo = false;
  std::string motivo;
  // Streaming (WXmlFlusso): the depth handed over (0: the whole tree is kept), the bytes held for
  // the element being read and their bound, and where it goes.
  size_t livello = 0;
  size_t byte = 0;
  size_t maxByte = 0;
  std::function<void(std::unique_ptr<WXmlElemento>)> consegna;
  std::exception_ptr eccezione;
  // Bytes fed, and the offset of the last event: a tag that never ends sits in expat's buffer
  // without any event, so the gap between the two is bounded as well.
  int64_t dati = 0;
  int64_t ultimo = 0;

  void Segna() {
    if (livello) ultimo = XML_GetCurrentByteIndex(parser);
  }

  // Counts bytes held for the current element; false (and stopped) past the bound.
  bool Tieni(size_t n) {
    // WXml::Leggi leaves livello at 0, so no byte bound applies there.
    if (livello == 0) return true;
    byte += n;
    if (byte <= maxByte) return true;
    troppo = true;
    Ferma("elemento troppo grande");
    return false;
  }

  // The first reason is kept when several refusals follow one another. XML_FALSE makes the stop
  // final, and expat may still deliver a few callbacks after it, which is why the handlers test
  // rifiutato.
  void Ferma(const char* perche) {
    if (!rifiutato) motivo = perche;
    rifiutato = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

// Names arrive as "uri\x01local" when they have a namespace.
void Dividi(const XML_Char* nome, std::string& uri, std::string& locale) {
  std::string_view n(nome);
  // The last separator is the right one because a local name cannot contain \x01: "urn:a\x01b"
  // gives uri "urn:a" and locale "b".
  auto sep = n.rfind('\x01');
  if (sep == std::string_view::npos) {
    uri.clear();
    locale.assign(n);
  } else {
    uri.assign(n.substr(0, sep));
    locale.assign(n.substr(sep + 1));
  }
}

void XMLCALL Inizio(void* ud, const XML_Char* nome, const XML_Char** attr) {
  auto* l = static_cast<Lettore*>(ud);
  if (l->rifiutato) return;
  l->Segna();
  // pila does not yet hold the new element, so with Profondita 256 the 256th level is accepted and
  // the 257th refused.
  if (++l->elementi > l->limiti.Elementi || l->pila.size() >= l->limiti.Profondita) {
    l->troppo = true;
    l->Ferma("documento troppo grande o troppo annidato");
    return;
  }
  auto e = std::make_unique<WXmlElemento>();
  Dividi(nome, e->Namespace, e->Nome);
  size_t byte = e->Namespace.size() + e->Nome.size() + sizeof(WXmlElemento);
  // expat passes names and values alternately, ended by a null name. The attribute's URI is
  // dropped, so a:id and id are both stored as "id".
  for (size_t i = 0; attr[i]; i += 2) {
    std::string uri, locale;
    Dividi(attr[i], uri, locale);
    byte += locale.size() + std::char_traits<char>::length(attr[i + 1]);
    e->Attributi.emplace_back(std::move(locale), attr[i + 1]);
  }
  // pila.size() + 1 is the depth of the new element. With livello 2 the root is not charged, but
  // its children and everything below them are. A refused element has not been attached yet and is
  // freed on return.
  if (l->livello && l->pila.size() + 1 >= l->livello && !l->Tieni(byte)) return;
  WXmlElemento* p = e.get();
  // Records how much of the parent's text came first: in "ab<i/>cd" the element i gets 2.
  // TestoCompleto relies on it.
  if (!l->pila.empty()) p->Posizione = l->pila.back()->Testo.size();
  if (l->pila.empty()) {
    l->radice = std::move(e);
  } else {
    l->pila.back()->Figli.push_back(std::move(e));
  }
  l->pila.push_back(p);
}

void XMLCALL Fine(void* ud, const XML_Char*) {
  auto* l = static_cast<Lettore*>(ud);
  l->Segna();
  // expat can still report the end of an empty root tag whose start was refused and never pushed.
  if (l->pila.empty()) return;
  if (l->livello && l->pila.size() == l->livello && !l->rifiutato) {
    // The element handed over leaves the tree: the levels above keep no children.
    WXmlElemento* genitore = l->pila.size() >= 2 ? l->pila[l->pila.size() - 2] : nullptr;
    // Children are appended as they open, so the one closing now is the last in its parent's
    // Figli.
    std::unique_ptr<WXmlElemento> e =
        genitore ? std::move(genitore->Figli.back()) : std::move(l->radice);
    if (genitore) genitore->Figli.pop_back();
    l->pila.pop_back();
    // Both counters restart here, so the limits apply afresh to the next element handed over.
    l->byte = 0;
    l->elementi = 0;
    // An exception must not unwind through expat's C frames. It is stored here, and Esito rethrows
    // it once XML_Parse has returned.
    try {
      l->consegna(std::move(e));
    } catch (...) {
      l->eccezione = std::current_exception();
      l->Ferma("consegna interrotta");
    }
    return;
  }
  l->pila.pop_back();
}

// expat may split one run of text over several calls and does not terminate s with a null, hence
// the append with an explicit length.
void XMLCALL Testo(void* ud, const XML_Char* s, int n) {
  auto* l = static_cast<Lettore*>(ud);
  l->Segna();
  if (l->pila.empty() || l->rifiutato) return;
  if (l->livello && l->pila.size() < l->livello) return;  // between handed-over elements
  if (!l->Tieni(static_cast<size_t>(n))) return;
  l->pila.back()->Testo.append(s, static_cast<size_t>(n));
}

// Comments and processing instructions add nothing to the tree, but they move ultimo forward, so a
// long stretch of them is not mistaken for a tag without an end.
void XMLCALL Commento(void* ud, const XML_Char*) { static_cast<Lettore*>(ud)->Segna(); }
void XMLCALL Istruzione(void* ud, const XML_Char*, const XML_Char*) { static_cast<Lettore*>(ud)->Segna(); }

void XMLCALL Doctype(void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Lettore*>(ud)->Ferma("dichiarazione del tipo di documento non ammessa");
}

void XMLCALL Entita(void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                    const XML_Char*, const XML_Char*) {
  static_cast<Lettore*>(ud)->Ferma("dichiarazione di entita' non ammessa");
}

}  // namespace

// When two attributes share a local name, the first in the tag wins.
std::optional<std::string> WXmlElemento::Attributo(std::string_view nome) const {
  for (const auto& [k, v] : Attributi)
    if (k == nome) return v;
  return std::nullopt;
}

const WXmlElemento* WXmlElemento::Figlio(std::string_view nome) const {
  for (const auto& f : Figli)
    if (f->Nome == nome) return f.get();
  return nullptr;
}

// The pointers are borrowed from this element's tree and must not outlive it.
std::vector<const WXmlElemento*> WXmlElemento::FigliDi(std::string_view nome) const {
  std::vector<const WXmlElemento*> v;
  for (const auto& f : Figli)
    if (f->Nome == nome) v.push_back(f.get());
  return v;
}

const WXmlElemento* WXmlElemento::Cerca(std::string_view nome) const {
  // Iterative, so a deep document cannot exhaust the stack.
  std::vector<const WXmlElemento*> pila{this};
  while (!pila.empty()) {
    const WXmlElemento* e = pila.back();
    pila.pop_back();
    if (e->Nome == nome) return e;
    // Pushed in reverse so that the first child is popped first, which gives document order.
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.push_back(it->get());
  }
  return nullptr;
}

std::string WXmlElemento::TestoCompleto() const {
  // Iterative, so a deep document cannot exhaust the stack: (element, next child, text used).
  struct Passo {
    const WXmlElemento* e;
    size_t figlio;
    size_t testo;
  };
  std::string out;
  std::vector<Passo> pila{{this, 0, 0}};
  while (!pila.empty()) {
    // p refers into pila, so its counters must be updated before push_back below, which may
    // reallocate and leave p dangling.
    Passo& p = pila.back();
    if (p.figlio < p.e->Figli.size()) {
      const WXmlElemento* f = p.e->Figli[p.figlio++].get();
      // For "ab<i>X</i>cd" this is 2: "ab" is copied, then i is visited for "X", and the remaining
      // "cd" follows when no child is left, giving "abXcd".
      size_t fino = std::min(f->Posizione, p.e->Testo.size());
      if (fino > p.testo) {
        out.append(p.e->Testo, p.testo, fino - p.testo);
        p.testo = fino;
      }
      pila.push_back({f, 0, 0});
      continue;
    }
    if (p.testo < p.e->Testo.size()) out.append(p.e->Testo, p.testo, std::string::npos);
    pila.pop_back();
  }
  return out;
}

const WXmlElemento* WXmlElemento::FiglioNs(std::string_view nome, std::string_view ns) const {
  for (const auto& f : Figli)
    if (f->Nome == nome && f->Namespace == ns) return f.get();
  return nullptr;
}

// Same walk as Cerca. An empty ns matches elements that have no namespace.
const WXmlElemento* WXmlElemento::CercaNs(std::string_view nome, std::string_view ns) const {
  std::vector<const WXmlElemento*> pila{this};
  while (!pila.empty()) {
    const WXmlElemento* e = pila.back();
    pila.pop_back();
    if (e->Nome == nome && e->Namespace == ns) return e;
    for (auto it = e->Figli.rbegin(); it != e->Figli.rend(); ++it) pila.push_back(it->get());
  }
  return nullptr;
}

std::unique_ptr<WXmlElemento> WXml::Leggi(std::string_view testo, const WXmlLimiti& limiti) {
  std::string errore;
  return Leggi(testo, limiti, errore);
}

std::unique_ptr<WXmlElemento> WXml::Leggi(std::string_view testo, const WXmlLimiti& limiti, std::string& errore) {
  // XML_Parse takes its length as an int, so a larger text could not be passed in one call.
  if (testo.size() > static_cast<size_t>(INT_MAX)) {
    errore = "documento troppo grande";
    return nullptr;
  }
  Lettore l;
  l.limiti = limiti;
  l.parser = XML_ParserCreateNS(nullptr, '\x01');
  if (!l.parser) return nullptr;
  XML_SetUserData(l.parser, &l);
  XML_SetElementHandler(l.parser, &Inizio, &Fine);
  XML_SetCharacterDataHandler(l.parser, &Testo);
  XML_SetStartDoctypeDeclHandler(l.parser, &Doctype);
  XML_SetEntityDeclHandler(l.parser, &Entita);
  XML_SetParamEntityParsing(l.parser, XML_PARAM_ENTITY_PARSING_NEVER);
  XML_Status st = XML_Parse(l.parser, testo.data(), static_cast<int>(testo.size()), XML_TRUE);
  // Tested before st, because a stopped parser also returns an error status, whose generic message
  // would hide motivo.
  if (l.rifiutato) {
    errore = l.motivo;
  } else if (st != XML_STATUS_OK) {
    const XML_LChar* m = XML_ErrorString(XML_GetErrorCode(l.parser));
    // expat counts lines from 1 but columns from 0, hence the + 1.
    errore = std::string(m ? m : "errore XML") + " (riga " + std::to_string(XML_GetCurrentLineNumber(l.parser)) +
             ", colonna " + std::to_string(XML_GetCurrentColumnNumber(l.parser) + 1) + ")";
  } else if (!l.radice) {
    errore = "nessun elemento";
  }
  XML_ParserFree(l.parser);
  // Elements still "open" would have made expat report an error; a stop leaves rifiutato set.
  if (st != XML_STATUS_OK || l.rifiutato || !l.radice) return nullptr;
  // radice is a member, not a local variable, so the move has to be explicit.
  return std::move(l.radice);
}

struct WXmlFlusso::Stato {
  Lettore l;
  bool finito = false;
  std::string errore;

  // Turns the outcome of one XML_Parse call into a result. The stored exception comes first
  // because Ferma has set rifiutato as well; it is cleared so that it is thrown once, and a later
  // Aggiungi with data then fails with motivo.
  bool Esito(XML_Status st) {
    if (l.eccezione) {
      auto e = l.eccezione;
      l.eccezione = nullptr;
      std::rethrow_exception(e);
    }
    if (l.rifiutato) {
      errore = l.motivo;
      return false;
    }
    if (st != XML_STATUS_OK) {
      const XML_LChar* m = XML_ErrorString(XML_GetErrorCode(l.parser));
      errore = std::string(m ? m : "errore XML") + " (riga " + std::to_string(XML_GetCurrentLineNumber(l.parser)) +
               ", colonna " + std::to_string(XML_GetCurrentColumnNumber(l.parser) + 1) + ")";
      return false;
    }
    return true;
  }
};

WXmlFlusso::WXmlFlusso(size_t livello, size_t maxByte, Consegna consegna, const WXmlLimiti& limiti)
    : s_(std::make_unique<Stato>()) {
  Lettore& l = s_->l;
  l.limiti = limiti;
  // 0 would mean keeping the whole tree and never calling consegna, so it is raised to 1, which
  // hands over the root itself.
  l.livello = std::max<size_t>(livello, 1);
  l.maxByte = maxByte;
  l.consegna = std::move(consegna);
  l.parser = XML_ParserCreateNS(nullptr, '\x01');
  if (!l.parser) throw std::bad_alloc();
  // l sits inside the heap-allocated Stato, so this address stays valid for the parser's lifetime.
  XML_SetUserData(l.parser, &l);
  // Inside this class a plain Fine would name the method, so the handler needs the :: prefix.
  XML_SetElementHandler(l.parser, &Inizio, &::Fine);
  XML_SetCommentHandler(l.parser, &Commento);
  XML_SetProcessingInstructionHandler(l.parser, &Istruzione);
  XML_SetCharacterDataHandler(l.parser, &Testo);
  XML_SetStartDoctypeDeclHandler(l.parser, &Doctype);
  XML_SetEntityDeclHandler(l.parser, &Entita);
  XML_SetParamEntityParsing(l.parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

WXmlFlusso::~WXmlFlusso() {
  if (s_->l.parser) XML_ParserFree(s_->l.parser);
}

bool WXmlFlusso::Aggiungi(std::string_view dati) {
  if (!s_->errore.empty() || s_->finito) return false;
  while (!dati.empty()) {
    // Slices of at most 1 MiB keep the length within int and let the gap check below run between
    // them, even when the caller passes a huge block.
    const size_t n = std::min<size_t>(dati.size(), 1u << 20);
    if (!s_->Esito(XML_Parse(s_->l.parser, dati.data(), static_cast<int>(n), XML_FALSE))) return false;
    dati.remove_prefix(n);
    s_->l.dati += static_cast<int64_t>(n);
    // The allowance is maxByte plus 64 KiB: with maxByte 1048576, a gap over 1114112 bytes since
    // the last event is refused.
    if (s_->l.dati - s_->l.ultimo > static_cast<int64_t>(s_->l.maxByte) + (int64_t(64) << 10)) {
      s_->l.troppo = true;
      s_->errore = "elemento troppo grande (un marcatore senza fine)";
      return false;
    }
  }
  return true;
}

bool WXmlFlusso::Fine() {
  if (!s_->errore.empty() || s_->finito) return s_->errore.empty();
  // Set before parsing, so that neither method feeds the parser again after the final call.
  s_->finito = true;
  // An empty last piece marked as final makes expat report elements left open.
  return s_->Esito(XML_Parse(s_->l.parser, "", 0, XML_TRUE));
}

const std::string& WXmlFlusso::Errore() const { return s_->errore; }
bool WXmlFlusso::TroppoGrande() const { return s_->l.troppo; }
