/*
 * Turns one received IRC line into tags, prefix, command and parameters, and answers questions
 * about the result. Analizza reads left to right with one position that each part moves past
 * itself, passing tag values through Svela. Nick, Numero and Ora work later from the stored fields
 * and change nothing.
 */
#include "groupware/chat/WIrcMessaggio.h"

#include "groupware/chat/VelChatTempo.h"

// For "@time=T :anna!u@h PRIVMSG #c :ciao a tutti" the tag time is T, the prefix "anna!u@h", the
// command "PRIVMSG" and the parameters "#c" and "ciao a tutti". Tags or a prefix with no space
// after them leave no command, so the result is empty.
WIrcMessaggio WIrcMessaggio::Analizza(std::string_view riga) {
  WIrcMessaggio m;
  size_t p = 0;
  if (!riga.empty() && riga[0] == '@') {
    size_t spazio = riga.find(' ');
    if (spazio == std::string_view::npos) return {};
    std::string_view tags = riga.substr(1, spazio - 1);
    size_t i = 0;
    while (i <= tags.size()) {
      size_t fine = tags.find(';', i);
      if (fine == std::string_view::npos) fine = tags.size();
      std::string_view parte = tags.substr(i, fine - i);
      if (!parte.empty()) {
        size_t uguale = parte.find('=');
        if (uguale == std::string_view::npos)
          m.Tag[std::string(parte)] = "";
        else
          m.Tag[std::string(parte.substr(0, uguale))] = Svela(parte.substr(uguale + 1));
      }
      i = fine + 1;
    }
    p = spazio + 1;
  }
  while (p < riga.size() && riga[p] == ' ') ++p;
  if (p < riga.size() && riga[p] == ':') {
    size_t spazio = riga.find(' ', p);
    if (spazio == std::string_view::npos) return {};
    m.Prefisso = std::string(riga.substr(p + 1, spazio - p - 1));
    p = spazio + 1;
  }
  while (p < riga.size() && riga[p] == ' ') ++p;
  size_t fineComando = riga.find(' ', p);
  if (fineComando == std::string_view::npos) fineComando = riga.size();
  m.Comando = std::string(riga.substr(p, fineComando - p));
  for (char& c : m.Comando)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  p = fineComando;
  if (p < riga.size()) ++p;
  while (p < riga.size()) {
    while (p < riga.size() && riga[p] == ' ') ++p;
    if (p >= riga.size()) break;
    // A leading colon makes the rest of the line one parameter, spaces included; it may be empty.
    if (riga[p] == ':') {
      m.Parametri.emplace_back(riga.substr(p + 1));
      break;
    }
    size_t fine = riga.find(' ', p);
    if (fine == std::string_view::npos) fine = riga.size();
    m.Parametri.emplace_back(riga.substr(p, fine - p));
    p = fine;
  }
  return m;
}

std::string WIrcMessaggio::Svela(std::string_view v) {
  if (v.find('\\') == std::string_view::npos) return std::string(v);
  std::string r;
  r.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 == v.size()) {
      r.push_back(v[i]);
      continue;
    }
    // The escaped character is consumed here, so the second backslash of a pair cannot start
    // another escape.
    char c = v[++i];
    switch (c) {
      case ':': r.push_back(';'); break;
      case 's': r.push_back(' '); break;
      case 'r': r.push_back('\r'); break;
      case 'n': r.push_back('\n'); break;
      default: r.push_back(c);
    }
  }
  return r;
}

std::string WIrcMessaggio::Nick() const {
  size_t e = Prefisso.find('!');
  if (e != std::string::npos && e >= 1) return Prefisso.substr(0, e);
  return Prefisso;
}

// "433" builds up as 4, 43, 433, while "PRIVMSG" fails the length test and gives 0.
int32_t WIrcMessaggio::Numero() const {
  if (Comando.size() != 3) return 0;
  int32_t v = 0;
  for (char c : Comando) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<int64_t> WIrcMessaggio::Ora() const {
  auto it = Tag.find("time");
  if (it == Tag.end()) return std::nullopt;
  return VelChatTempo::LeggiIso(it->second);
}
