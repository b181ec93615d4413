#pragma once
// Folder paths of the archive ("<account root>/<folder>/<subfolder>..."): the account root of a
// path, whether a path lies in a folder, and the roots of the feeds and of the newsgroups.

#include <string>
#include <string_view>

// The text before the first "/", or the whole path.
inline std::string VelRadiceAccount(std::string_view percorso) {
  return std::string(percorso.substr(0, percorso.find('/')));
}

// `percorso` equals `cartella` or lies below it (ordinal).
inline bool VelDentro(std::string_view percorso, std::string_view cartella) {
  return percorso == cartella ||
         (percorso.size() > cartella.size() && percorso.starts_with(cartella) && percorso[cartella.size()] == '/');
}

// The archives the feeds and the newsgroups are stored in ("RSS", "News"): their folders are feeds
// and groups of no account, never a Sent, Drafts, Trash or Junk folder, whatever a feed or a group
// is called.
inline bool VelRadiceDiNotizie(std::string_view radice) { return radice == "RSS" || radice == "News"; }
