/*
 * Turns a message's List-Unsubscribe header into a web link, a mail address or both, and can send
 * the one-click request. Da is the way in: it splits the header with Voci, keeps the first entry
 * that passes Https and the first mailto one, and lets Mailto take the latter apart. UnClicAsync
 * relies on the link and flag that Da stored, so it comes after it.
 */
#include "mail/disiscrizione/WMailDisiscrizione.h"

#include <algorithm>

#include "foundation/base/WAscii.h"
#include "mail/model/WMimeHeaders.h"
#include "net/http/WHttp.h"
#include "net/http/WUrl.h"

namespace {

// An absolute "https" address: scheme, "//", a host, and no character an address cannot hold.
bool Https(std::string_view s) {
  auto o = WUrl::OrigineDi(s);
  if (!o || o->Schema != "https") return false;
  // Unsigned, so bytes from 0x80 up pass; as negative chars they would fail the 0x20 test.
  for (unsigned char c : s)
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
        c == '|' || c == '}')
      return false;
  return true;
}

}  // namespace

std::vector<std::string> WMailDisiscrizione::Voci(std::string_view valore) {
  std::vector<std::string> voci;
  size_t i = 0;
  for (;;) {
    size_t apre = valore.find('<', i);
    if (apre == std::string_view::npos) break;
    size_t chiude = valore.find('>', apre + 1);
    // An unclosed "<" ends the scan but keeps what was found: "<a>, <b" gives only "a".
    if (chiude == std::string_view::npos) break;
    std::string voce;
    // A folded header can break a link in two: "<ab", CR, LF, " c>" gives "abc".
    for (char c : valore.substr(apre + 1, chiude - apre - 1))
      if (c != '\r' && c != '\n' && c != ' ' && c != '\t') voce.push_back(c);
    if (!voce.empty()) voci.push_back(std::move(voce));
    i = chiude + 1;
  }
  return voci;
}

void WMailDisiscrizione::Mailto(std::string_view collegamento) {
  // Drops the 7 characters of "mailto:" without checking them; the minimum keeps a shorter string
  // in range.
  collegamento.remove_prefix(std::min<size_t>(7, collegamento.size()));
  size_t domanda = collegamento.find('?');
  // Split first, decoded after, so an encoded "?" stays in the address.
  std::string indirizzo = WUrl::Decodifica(collegamento.substr(0, domanda));
  if (indirizzo.find('@') != std::string::npos) Indirizzo = std::move(indirizzo);
  if (domanda == std::string_view::npos) return;
  std::string_view query = collegamento.substr(domanda + 1);
  for (;;) {
    size_t e = query.find('&');
    std::string_view parte = query.substr(0, e);
    size_t uguale = parte.find('=');
    // Parts without "=" or without a name are skipped; a repeated parameter overwrites the earlier
    // value.
    if (uguale != std::string_view::npos && uguale >= 1) {
      std::string nome = WAscii::Minuscolo(parte.substr(0, uguale));
      std::string valore(parte.substr(uguale + 1));
      // Before decoding, so that a plus written as "%2B" is not turned into a space.
      std::replace(valore.begin(), valore.end(), '+', ' ');
      if (nome == "subject")
        Oggetto = WUrl::Decodifica(valore);
      else if (nome == "body")
        Corpo = WUrl::Decodifica(valore);
    }
    if (e == std::string_view::npos) break;
    query.remove_prefix(e + 1);
  }
}

std::optional<WMailDisiscrizione> WMailDisiscrizione::Da(const WMimeHeaders& intestazioni) {
  auto valore = intestazioni.Valore("List-Unsubscribe");
  if (!valore || valore->find_first_not_of(" \t\r\n") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> https, mailto;
  for (std::string& voce : Voci(*valore)) {
    if (!https && Https(voce)) {
      https = std::move(voce);
      continue;
    }
    if (!mailto && voce.size() > 6 && WAscii::IniziaCon(voce, "mailto:")) mailto = std::move(voce);
  }
  if (!https && !mailto) return std::nullopt;
  WMailDisiscrizione d;
  if (https) {
    // Spaces and case are ignored: "List-Unsubscribe = One-Click" matches too.
    std::string post(intestazioni.Valore("List-Unsubscribe-Post").value_or(""));
    post.erase(std::remove(post.begin(), post.end(), ' '), post.end());
    d.PostUnClic = WAscii::Minuscolo(post).find("list-unsubscribe=one-click") != std::string::npos;
    d.Collegamento = std::move(https);
  }
  if (mailto) d.Mailto(*mailto);
  return d;
}

bool WMailDisiscrizione::UnClicAsync(WHttp& http, std::stop_token st,
                                     const std::function<bool(const sockaddr*, socklen_t)>& consenti) const {
  if (!Collegamento || !PostUnClic) return false;
  WHttpRichiesta r;
  r.Metodo = "POST";
  r.Url = *Collegamento;
  r.Corpo = "List-Unsubscribe=One-Click";
  r.Intestazioni = {{"Content-Type", "application/x-www-form-urlencoded; charset=us-ascii"}};
  // A caller's own check replaces the public-address one, it does not add to it.
  r.Consenti = consenti ? consenti : &WHttp::IndirizzoPubblico;
  r.MaxCorpo = 1u << 20;  // the answer is not read
  return http.Esegui(r, st).Successo();
}
