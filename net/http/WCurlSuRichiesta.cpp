// libcurl loaded at its first use instead of at start-up. libcurl brings some twenty-five shared
// libraries with it (TLS, Kerberos, LDAP, SSH, HTTP/2, compressors); the dynamic loader mapping and
// relocating them all was the largest part of starting a process that never makes an HTTP request
// (a search from a second process, the assistant server, every start of the program). The calls
// the project makes are defined here under libcurl's own names, so callers use <curl/curl.h> as
// they would with the library linked; the first of them loads "libcurl.so.4" (the library the
// headers belong to) and every call goes on to the library's own function. The definitions are
// hidden: the library, once loaded, never binds its own calls to them. (The names are written in
// parentheses: with the headers' type checks, some of them are also macros.)

#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#define VEL_CURL_NASCOSTA __attribute__((visibility("hidden")))

namespace {

struct FunzioniCurl {
  bool Caricata = false;
  CURLcode (*GlobalInit)(long) = nullptr;
  CURL* (*EasyInit)() = nullptr;
  void (*EasyCleanup)(CURL*) = nullptr;
  CURLcode (*EasyPerform)(CURL*) = nullptr;
  CURLcode (*EasySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*EasyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*EasyStrerror)(CURLcode) = nullptr;
  char* (*EasyUnescape)(CURL*, const char*, int, int*) = nullptr;
  void (*Free)(void*) = nullptr;
  time_t (*Getdate)(const char*, const time_t*) = nullptr;
  CURLSH* (*ShareInit)() = nullptr;
  CURLSHcode (*ShareCleanup)(CURLSH*) = nullptr;
  CURLSHcode (*ShareSetopt)(CURLSH*, CURLSHoption, ...) = nullptr;
  const char* (*ShareStrerror)(CURLSHcode) = nullptr;
  curl_slist* (*SlistAppend)(curl_slist*, const char*) = nullptr;
  void (*SlistFreeAll)(curl_slist*) = nullptr;
  CURLU* (*Url)() = nullptr;
  void (*UrlCleanup)(CURLU*) = nullptr;
  CURLUcode (*UrlGet)(CURLU*, CURLUPart, char**, unsigned int) = nullptr;
  CURLUcode (*UrlSet)(CURLU*, CURLUPart, const char*, unsigned int) = nullptr;
};

template <typename F>
bool Risolvi(void* libreria, const char* nome, F& f) {
  f = reinterpret_cast<F>(::dlsym(libreria, nome));
  return f != nullptr;
}

// Loaded once, by the first caller (the others wait for it); never unloaded.
const FunzioniCurl& Curl() {
  static const FunzioniCurl funzioni = [] {
    FunzioniCurl f;
    void* l = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!l) return f;
    f.Caricata = Risolvi(l, "curl_global_init", f.GlobalInit) && Risolvi(l, "curl_easy_init", f.EasyInit) &&
                 Risolvi(l, "curl_easy_cleanup", f.EasyCleanup) && Risolvi(l, "curl_easy_perform", f.EasyPerform) &&
                 Risolvi(l, "curl_easy_setopt", f.EasySetopt) && Risolvi(l, "curl_easy_getinfo", f.EasyGetinfo) &&
                 Risolvi(l, "curl_easy_strerror", f.EasyStrerror) && Risolvi(l, "curl_easy_unescape", f.EasyUnescape) &&
                 Risolvi(l, "curl_free", f.Free) && Risolvi(l, "curl_getdate", f.Getdate) &&
                 Risolvi(l, "curl_share_init", f.ShareInit) && Risolvi(l, "curl_share_cleanup", f.ShareCleanup) &&
                 Risolvi(l, "curl_share_setopt", f.ShareSetopt) && Risolvi(l, "curl_share_strerror", f.ShareStrerror) &&
                 Risolvi(l, "curl_slist_append", f.SlistAppend) && Risolvi(l, "curl_slist_free_all", f.SlistFreeAll) &&
                 Risolvi(l, "curl_url", f.Url) && Risolvi(l, "curl_url_cleanup", f.UrlCleanup) &&
                 Risolvi(l, "curl_url_get", f.UrlGet) && Risolvi(l, "curl_url_set", f.UrlSet);
    return f;
  }();
  return funzioni;
}

constexpr const char* kNonCaricata = "libcurl.so.4 non caricata";

}  // namespace

// The option enums stand where libcurl's own definitions have them, before the "...": their
// values are ints, as the callers pass them.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

extern "C" {

VEL_CURL_NASCOSTA CURLcode (curl_global_init)(long flags) {
  const auto& c = Curl();
  return c.Caricata ? c.GlobalInit(flags) : CURLE_FAILED_INIT;
}

VEL_CURL_NASCOSTA CURL* (curl_easy_init)(void) {
  const auto& c = Curl();
  return c.Caricata ? c.EasyInit() : nullptr;
}

// The calls below take a handle that only a loaded library hands out; without one they fail as
// the library fails a null handle.
VEL_CURL_NASCOSTA void (curl_easy_cleanup)(CURL* curl) {
  if (curl) Curl().EasyCleanup(curl);
}

VEL_CURL_NASCOSTA CURLcode (curl_easy_perform)(CURL* curl) {
  return curl ? Curl().EasyPerform(curl) : CURLE_BAD_FUNCTION_ARGUMENT;
}

VEL_CURL_NASCOSTA CURLcode (curl_easy_setopt)(CURL* curl, CURLoption opzione, ...) {
  // One argument, whose type the option's number tells (the ranges of <curl/curl.h>).
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list a;
  va_start(a, opzione);
  CURLcode esito;
  const auto n = static_cast<long>(opzione);
  if (n < CURLOPTTYPE_OBJECTPOINT)
    esito = Curl().EasySetopt(curl, opzione, va_arg(a, long));
  else if (n < CURLOPTTYPE_FUNCTIONPOINT)
    esito = Curl().EasySetopt(curl, opzione, va_arg(a, void*));
  else if (n < CURLOPTTYPE_OFF_T)
    esito = Curl().EasySetopt(curl, opzione, va_arg(a, void (*)()));
  else if (n < CURLOPTTYPE_BLOB)
    esito = Curl().EasySetopt(curl, opzione, va_arg(a, curl_off_t));
  else
    esito = Curl().EasySetopt(curl, opzione, va_arg(a, void*));
  va_end(a);
  return esito;
}

VEL_CURL_NASCOSTA CURLcode (curl_easy_getinfo)(CURL* curl, CURLINFO info, ...) {
  // Every kind of information is written through a pointer.
  if (!curl) return CURLE_BAD_FUNCTION_ARGUMENT;
  va_list a;
  va_start(a, info);
  void* dove = va_arg(a, void*);
  va_end(a);
  return Curl().EasyGetinfo(curl, info, dove);
}

VEL_CURL_NASCOSTA const char* (curl_easy_strerror)(CURLcode codice) {
  const auto& c = Curl();
  return c.Caricata ? c.EasyStrerror(codice) : kNonCaricata;
}

VEL_CURL_NASCOSTA char* (curl_easy_unescape)(CURL* curl, const char* url, int lunghezza, int* uscita) {
  const auto& c = Curl();
  return c.Caricata ? c.EasyUnescape(curl, url, lunghezza, uscita) : nullptr;
}

VEL_CURL_NASCOSTA void (curl_free)(void* p) {
  if (p) Curl().Free(p);
}

VEL_CURL_NASCOSTA time_t (curl_getdate)(const char* data, const time_t* ora) {
  const auto& c = Curl();
  return c.Caricata ? c.Getdate(data, ora) : -1;
}

VEL_CURL_NASCOSTA CURLSH* (curl_share_init)(void) {
  const auto& c = Curl();
  return c.Caricata ? c.ShareInit() : nullptr;
}

VEL_CURL_NASCOSTA CURLSHcode (curl_share_cleanup)(CURLSH* sh) {
  return sh ? Curl().ShareCleanup(sh) : CURLSHE_INVALID;
}

VEL_CURL_NASCOSTA CURLSHcode (curl_share_setopt)(CURLSH* sh, CURLSHoption opzione, ...) {
  // What is shared or no longer shared is an int; the lock functions and their data are pointers.
  if (!sh) return CURLSHE_INVALID;
  va_list a;
  va_start(a, opzione);
  CURLSHcode esito;
  if (opzione == CURLSHOPT_SHARE || opzione == CURLSHOPT_UNSHARE)
    esito = Curl().ShareSetopt(sh, opzione, va_arg(a, int));
  else if (opzione == CURLSHOPT_LOCKFUNC || opzione == CURLSHOPT_UNLOCKFUNC)
    esito = Curl().ShareSetopt(sh, opzione, va_arg(a, void (*)()));
  else
    esito = Curl().ShareSetopt(sh, opzione, va_arg(a, void*));
  va_end(a);
  return esito;
}

VEL_CURL_NASCOSTA const char* (curl_share_strerror)(CURLSHcode codice) {
  const auto& c = Curl();
  return c.Caricata ? c.ShareStrerror(codice) : kNonCaricata;
}

VEL_CURL_NASCOSTA curl_slist* (curl_slist_append)(curl_slist* lista, const char* testo) {
  const auto& c = Curl();
  return c.Caricata ? c.SlistAppend(lista, testo) : nullptr;
}

VEL_CURL_NASCOSTA void (curl_slist_free_all)(curl_slist* lista) {
  if (lista) Curl().SlistFreeAll(lista);
}

VEL_CURL_NASCOSTA CURLU* (curl_url)(void) {
  const auto& c = Curl();
  return c.Caricata ? c.Url() : nullptr;
}

VEL_CURL_NASCOSTA void (curl_url_cleanup)(CURLU* u) {
  if (u) Curl().UrlCleanup(u);
}

VEL_CURL_NASCOSTA CURLUcode (curl_url_get)(CURLU* u, CURLUPart parte, char** uscita, unsigned int opzioni) {
  return u ? Curl().UrlGet(u, parte, uscita, opzioni) : CURLUE_BAD_HANDLE;
}

VEL_CURL_NASCOSTA CURLUcode (curl_url_set)(CURLU* u, CURLUPart parte, const char* testo, unsigned int opzioni) {
  return u ? Curl().UrlSet(u, parte, testo, opzioni) : CURLUE_BAD_HANDLE;
}

}  // extern "C"
