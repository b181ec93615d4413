/*
 * Draws page content on a Cairo context by turning page-space geometry into pixels through one
 * matrix, `base_`, computed at construction. Paths are transformed point by point while the
 * context matrix stays the identity; images and glyphs instead set their own matrix inside a save
 * and restore. A glyph goes from the embedded face to a process-wide substitute and then to a
 * fallback that has the character, and every face travels as a shared `Volto`. Three locks are
 * involved: `Testo` for font use, `Blocco` for the FreeType library and fontconfig, and one inside
 * `Sostituti` for its maps, which is let go before a face is loaded.
 */
#include "render/pdf/WPdfCairo.h"

#include <cairo-ft.h>
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/base/WUtf16.h"
#include "render/pdf/WPdfLCarattere.h"

namespace wpdf_cairo {
// Declared ahead of its definition because the destructor of `Volto` needs this lock.
std::mutex& Testo();
}

// A typeface ready for use, shared by `shared_ptr`. It holds one Cairo reference on the face and
// one on the scaled font, so two of them may share the same underlying face.
struct WPdfCairo::Volto {
  cairo_font_face_t* Faccia = nullptr;
  cairo_scaled_font_t* Scalato = nullptr;  // size 1, for glyph look-ups and advances
  // Upper bound for glyph numbers taken directly from a character code in `Glifo`.
  long Glifi = 0;
  std::string Famiglia;  // the family fontconfig matched, for per-character fallback
  int Peso = FC_WEIGHT_REGULAR;
  int Inclinazione = FC_SLANT_ROMAN;
  // Takes the font lock itself, and that mutex is not recursive: the last reference to a `Volto`
  // must not be dropped by a thread that already holds `Testo()`. Dropping the last Cairo
  // reference runs `Rilascia`, which takes `Blocco()` inside this lock, the permitted order.
  ~Volto() {
    std::lock_guard<std::mutex> g(wpdf_cairo::Testo());
    if (Scalato) cairo_scaled_font_destroy(Scalato);
    if (Faccia) cairo_font_face_destroy(Faccia);
  }
};

namespace wpdf_cairo {

// FreeType faces are made and released under one lock on one library shared by every surface
// (a library may not make faces on two threads at once). Fontconfig queries run under the same lock.
std::mutex& Blocco() {
  static std::mutex m;
  return m;
}

// Everything that touches a font through Cairo or a face's FreeType object runs under this lock:
// making, using and releasing font faces and scaled fonts, looking up glyphs and advances, and
// drawing glyphs. The substitute faces are shared between surfaces on different threads, and
// neither a FreeType face (its stream position and glyph slot) nor Cairo's shared scaled-font
// and glyph caches may be used from two threads at once: Cairo's face lock is let go before the
// face is handed back to the caller. The face lock above may be taken inside this one (a face
// released by Cairo), never the other way round.
std::mutex& Testo() {
  static std::mutex m;
  return m;
}

// Initialised once, on the first call. A failed initialisation is remembered as null, so callers
// test the result before making a face.
FT_Library Libreria() {
  static FT_Library lib = [] {
    FT_Library l = nullptr;
    if (FT_Init_FreeType(&l) != 0) l = nullptr;
    return l;
  }();
  return lib;
}

// What a Cairo font face owns: the FreeType face and, for embedded programs, its bytes.
struct Proprieta {
  FT_Face Faccia = nullptr;
  // FreeType reads a memory face from the caller's buffer without copying it, so these bytes must
  // stay in place until the face is done.
  std::vector<uint8_t> Byte;
};

// Only the address serves as the key that ties a `Proprieta` to its Cairo face; the content is
// irrelevant.
const cairo_user_data_key_t kChiaveFaccia{};

// Called by Cairo when the last reference to a font face goes, and directly by `Avvolgi` when
// attaching fails. The FreeType face is closed before the delete, since it may still refer to the
// bytes held there.
void Rilascia(void* p) {
  auto* prop = static_cast<Proprieta*>(p);
  {
    std::lock_guard<std::mutex> g(Blocco());
    if (prop->Faccia) FT_Done_Face(prop->Faccia);
  }
  delete prop;
}

// The caller owns the result and must destroy it. The same options serve the scaled font of a
// `Volto` and the drawing in `DisegnaGlifi`; without hinting, glyph shapes and metrics scale
// linearly with size.
cairo_font_options_t* Opzioni() {
  cairo_font_options_t* o = cairo_font_options_create();
  cairo_font_options_set_hint_style(o, CAIRO_HINT_STYLE_NONE);
  cairo_font_options_set_hint_metrics(o, CAIRO_HINT_METRICS_OFF);
  cairo_font_options_set_antialias(o, CAIRO_ANTIALIAS_GRAY);
  return o;
}

// Wraps a FreeType face (already made under the lock) into a Volto; takes ownership of `prop`.
std::shared_ptr<WPdfCairo::Volto> Avvolgi(Proprieta* prop) {
  FT_Face f = prop->Faccia;
  // FreeType selects a Unicode character map by itself when there is one. A font without it, such
  // as some symbol fonts, gets its first map here, otherwise every look-up by code would give
  // glyph 0.
  if (!f->charmap && f->num_charmaps > 0) FT_Set_Charmap(f, f->charmaps[0]);
  auto v = std::make_shared<WPdfCairo::Volto>();
  v->Glifi = f->num_glyphs;
  bool ok = false;
  {
    std::lock_guard<std::mutex> g(Testo());
    v->Faccia = cairo_ft_font_face_create_for_ft_face(f, FT_LOAD_NO_HINTING);
    // From a successful call on, Cairo owns `prop` and frees it with the face, however long Cairo
    // keeps that face. On failure nothing is attached, so it is released by hand after the Cairo
    // face that uses it.
    if (cairo_font_face_set_user_data(v->Faccia, &kChiaveFaccia, prop, Rilascia) != CAIRO_STATUS_SUCCESS) {
      cairo_font_face_destroy(v->Faccia);
      v->Faccia = nullptr;
      Rilascia(prop);
      return nullptr;
    }
    cairo_matrix_t id;
    // Identity for both the font matrix and the context matrix gives a size of one unit per em.
    cairo_matrix_init_identity(&id);
    cairo_font_options_t* o = Opzioni();
    v->Scalato = cairo_scaled_font_create(v->Faccia, &id, &id, o);
    cairo_font_options_destroy(o);
    ok = cairo_scaled_font_status(v->Scalato) == CAIRO_STATUS_SUCCESS;
  }
  if (!ok) return nullptr;  // the Volto is released outside the lock it takes itself
  return v;
}

std::shared_ptr<WPdfCairo::Volto> DaFile(const std::string& file, int indice) {
  auto* prop = new Proprieta;
  {
    // The lock covers only the making of the face. It has to end before `Avvolgi`, which takes the
    // font lock, because that one may not be taken inside this one.
    std::lock_guard<std::mutex> g(Blocco());
    if (!Libreria() || FT_New_Face(Libreria(), file.c_str(), indice, &prop->Faccia) != 0) {
      delete prop;
      return nullptr;
    }
  }
  return Avvolgi(prop);
}

// The glyph of a code point (0 when the face lacks it) and glyph advances at size 1.
unsigned long Indice(const WPdfCairo::Volto& v, char32_t cp) {
  std::lock_guard<std::mutex> l(Testo());
  FT_Face f = cairo_ft_scaled_font_lock_face(v.Scalato);
  // A null face was not locked, so it is left without the matching unlock; glyph 0 then reads as
  // "not found" to the callers.
  if (!f) return 0;
  const unsigned long g = FT_Get_Char_Index(f, cp);
  cairo_ft_scaled_font_unlock_face(v.Scalato);
  return g;
}

double Avanzamento(const WPdfCairo::Volto& v, unsigned long glifo) {
  std::lock_guard<std::mutex> l(Testo());
  FT_Face f = cairo_ft_scaled_font_lock_face(v.Scalato);
  if (!f) return 0;
  FT_Fixed a = 0;
  double r = 0;
  // Unscaled advances come in font units, hence the division by the units per em: 1024 units in a
  // 2048-unit face give 0.5. A face without an em size, or a failed query, gives 0.
  if (f->units_per_EM > 0 && FT_Get_Advance(f, static_cast<FT_UInt>(glifo), FT_LOAD_NO_SCALE, &a) == 0)
    r = static_cast<double>(a) / f->units_per_EM;
  cairo_ft_scaled_font_unlock_face(v.Scalato);
  return r;
}

// Process-wide substitute typefaces by key (family x 4 + bold x 2 + italic) and per-character
// fallbacks by code point; both only grow and hold a handful of faces.
struct Sostituti {
  // Guards the three maps only. Look-up and insertion take it separately, so two threads may build
  // the same entry; the first one inserted wins.
  std::mutex Blocco;
  // A null entry records that no substitute could be made, which keeps the search from being
  // repeated.
  std::unordered_map<int, std::shared_ptr<WPdfCairo::Volto>> PerChiave;
  std::unordered_map<std::string, std::shared_ptr<WPdfCairo::Volto>> PerCarattere;
  // Keyed by path, "#" and face index, so that substitutes and fallbacks found in the same file
  // share one FreeType face.
  std::unordered_map<std::string, std::shared_ptr<WPdfCairo::Volto>> PerFile;
};

Sostituti& Cache() {
  static Sostituti* s = new Sostituti;  // never destroyed: faces may outlive static destruction order
  return *s;
}

// The file fontconfig matches for a pattern, optionally one that has the character.
bool Trova(const char* famiglia, int peso, int inclinazione, char32_t cp, bool conCarattere,
           std::string& file, int& indice, std::string& trovata) {
  std::lock_guard<std::mutex> g(Blocco());
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(famiglia));
  FcPatternAddInteger(p, FC_WEIGHT, peso);
  FcPatternAddInteger(p, FC_SLANT, inclinazione);
  FcPatternAddInteger(p, FC_WIDTH, FC_WIDTH_NORMAL);
  FcCharSet* cs = nullptr;
  if (conCarattere) {
    cs = FcCharSetCreate();
    FcCharSetAddChar(cs, cp);
    FcPatternAddCharSet(p, FC_CHARSET, cs);
  }
  // Configuration rules and then defaults have to be applied to the pattern before fontconfig can
  // match or sort with it.
  FcConfigSubstitute(nullptr, p, FcMatchPattern);
  FcDefaultSubstitute(p);
  bool ok = false;
  FcResult r = FcResultNoMatch;
  if (!conCarattere) {
    // The best match need not be the family asked for, so the family actually found is reported in
    // `trovata`. The strings belong to the matched pattern and are copied before it is destroyed.
    if (FcPattern* m = FcFontMatch(nullptr, p, &r)) {
      FcChar8* f = nullptr;
      FcChar8* fam = nullptr;
      if (FcPatternGetString(m, FC_FILE, 0, &f) == FcResultMatch) {
        file = reinterpret_cast<const char*>(f);
        if (FcPatternGetInteger(m, FC_INDEX, 0, &indice) != FcResultMatch) indice = 0;
        if (FcPatternGetString(m, FC_FAMILY, 0, &fam) == FcResultMatch) trovata = reinterpret_cast<const char*>(fam);
        ok = true;
      }
      FcPatternDestroy(m);
    }
  } else if (FcFontSet* set = FcFontSort(nullptr, p, FcTrue, nullptr, &r)) {
    for (int i = 0; i < set->nfont && !ok; ++i) {
      FcCharSet* c = nullptr;
      FcChar8* f = nullptr;
      // Sorting orders fonts by closeness to the pattern and does not promise that each has the
      // character, so the first one whose set really contains it is taken. `trovata` is left
      // untouched on this path.
      if (FcPatternGetCharSet(set->fonts[i], FC_CHARSET, 0, &c) != FcResultMatch || !FcCharSetHasChar(c, cp)) continue;
      if (FcPatternGetString(set->fonts[i], FC_FILE, 0, &f) != FcResultMatch) continue;
      file = reinterpret_cast<const char*>(f);
      if (FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &indice) != FcResultMatch) indice = 0;
      ok = true;
    }
    FcFontSetDestroy(set);
  }
  if (cs) FcCharSetDestroy(cs);
  FcPatternDestroy(p);
  return ok;
}

std::shared_ptr<WPdfCairo::Volto> PerFile(const std::string& file, int indice) {
  Sostituti& c = Cache();
  const std::string chiave = file + "#" + std::to_string(indice);
  {
    std::lock_guard<std::mutex> g(c.Blocco);
    if (auto it = c.PerFile.find(chiave); it != c.PerFile.end()) return it->second;
  }
  // Loaded without the cache lock, since opening a file is slow and takes the other two locks.
  auto v = DaFile(file, indice);
  std::lock_guard<std::mutex> g(c.Blocco);
  // If another thread stored this file meanwhile, its entry is returned. `v` was declared before
  // the guard, so a surplus face is released only after the cache lock is let go. A null is stored
  // too, so a file that failed to load is not tried again.
  return c.PerFile.emplace(chiave, v).first->second;
}

// Points far outside the page would overflow Cairo's fixed-point coordinates: keep them within a
// million pixels of the origin.
double Limita(double v) {
  // Tested first because a clamp lets NaN through. Infinities also become 0 rather than the limit.
  if (!std::isfinite(v)) return 0;
  return std::clamp(v, -1e6, 1e6);
}

// Setting a matrix that cannot be inverted puts a Cairo context into an error state in which all
// later drawing is ignored, so callers drop the one image or glyph instead. A uniform scale of
// 0.001 has determinant 1e-6 and passes; 1e-7 has 1e-14 and is refused.
bool Utilizzabile(const WPdfLMatrice& m) {
  for (double v : {m.a, m.b, m.c, m.d, m.e, m.f})
    if (!std::isfinite(v) || std::abs(v) > 1e9) return false;
  const double det = m.a * m.d - m.b * m.c;
  return std::isfinite(det) && std::abs(det) > 1e-12;
}

void ACairo(const WPdfLMatrice& m, cairo_matrix_t& out) { cairo_matrix_init(&out, m.a, m.b, m.c, m.d, m.e, m.f); }

// libjpeg's failures return here instead of ending the process.
struct ErroreJpeg {
  // Must stay the first member: libjpeg hands back a pointer to this part, and `UscitaJpeg` casts
  // it to the whole structure.
  jpeg_error_mgr Gestore;
  jmp_buf Salto;
};

// libjpeg requires that its error exit does not return, so control jumps to the `setjmp` in
// `DecodificaJpeg`.
void UscitaJpeg(j_common_ptr c) { longjmp(reinterpret_cast<ErroreJpeg*>(c->err)->Salto, 1); }
void SilenzioJpeg(j_common_ptr, int) {}
void NessunMessaggio(j_common_ptr) {}

// Decodes into a new ARGB32 surface, scaled by scala8 / 8; null on any failure or when the header
// declares more pixels than the cap. Only C objects live in this frame, so the long jump is safe.
cairo_surface_t* DecodificaJpeg(const uint8_t* dati, size_t n, int scala8) {
  jpeg_decompress_struct info;
  ErroreJpeg errore;
  // Both pointers change between `setjmp` and a possible jump; without `volatile` their values
  // would be indeterminate in the cleanup branch.
  cairo_surface_t* volatile superficie = nullptr;
  unsigned char* volatile riga = nullptr;
  info.err = jpeg_std_error(&errore.Gestore);
  errore.Gestore.error_exit = UscitaJpeg;
  errore.Gestore.emit_message = SilenzioJpeg;
  errore.Gestore.output_message = NessunMessaggio;
  // Reached again with 1 after any libjpeg error or a jump made below, which makes this the common
  // cleanup. Both pointers start null, so it works at whatever step the failure came.
  if (setjmp(errore.Salto)) {
    jpeg_destroy_decompress(&info);
    if (superficie) cairo_surface_destroy(superficie);
    free(riga);
    return nullptr;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, dati, static_cast<unsigned long>(n));
  jpeg_read_header(&info, TRUE);
  // Checked before decompression starts and the surface is allocated. The cap applies to the full
  // declared size even when a reduced decode is asked for: 8000 x 5000 is just accepted, 8000 x
  // 5001 is not.
  if (static_cast<int64_t>(info.image_width) * info.image_height > WPdfCairo::kPixelJpeg ||
      info.image_width == 0 || info.image_height == 0) {
    jpeg_destroy_decompress(&info);
    return nullptr;
  }
  // libjpeg does not convert four-component data to RGB, so it is asked for CMYK rows and the loop
  // below converts them. An Adobe marker is taken to mean that the inks are already stored
  // inverted.
  const bool cmyk = info.num_components == 4;
  const bool inverso = cmyk && info.saw_Adobe_marker;
  if (cmyk) info.out_color_space = JCS_CMYK;
  else info.out_color_space = JCS_EXT_BGRA;
  // Eighths of the full size, rounded up by libjpeg: 1000 pixels at 3 eighths become 375. The
  // output size is read only after the start call, which computes it.
  info.scale_num = static_cast<unsigned>(std::clamp(scala8, 1, 8));
  info.scale_denom = 8;
  info.dct_method = JDCT_ISLOW;
  jpeg_start_decompress(&info);
  const int w = static_cast<int>(info.output_width), h = static_cast<int>(info.output_height);
  superficie = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Cairo reports failure through the status of a surface that is never null; the jump reuses the
  // cleanup above.
  if (cairo_surface_status(superficie) != CAIRO_STATUS_SUCCESS) longjmp(errore.Salto, 1);
  unsigned char* pixel = cairo_image_surface_get_data(superficie);
  const int passo = cairo_image_surface_get_stride(superficie);
  riga = static_cast<unsigned char*>(malloc(static_cast<size_t>(w) * 4));
  if (!riga) longjmp(errore.Salto, 1);
  // Rows that the data does not reach stay as the decoder leaves them.
  while (info.output_scanline < info.output_height) {
    const int y = static_cast<int>(info.output_scanline);
    unsigned char* dest = pixel + static_cast<ptrdiff_t>(y) * passo;
    // BGRA rows are decoded straight into the surface; CMYK rows pass through the side buffer
    // because they still need converting.
    JSAMPROW r = cmyk ? riga : dest;
    if (jpeg_read_scanlines(&info, &r, 1) != 1) break;
    if (cmyk) {
      for (int x = 0; x < w; ++x) {
        int c = riga[4 * x], m = riga[4 * x + 1], yy = riga[4 * x + 2], k = riga[4 * x + 3];
        // Plain inks are inverted so that one formula serves both cases. Pure red without the
        // marker, 0, 255, 255, 0, becomes 255, 0, 0, 255, which gives blue 0, green 0 and red 255.
        if (!inverso) {
          c = 255 - c;
          m = 255 - m;
          yy = 255 - yy;
          k = 255 - k;
        }
        // With the inverted bytes, each channel is (1 - ink) x (1 - black).
        dest[4 * x + 0] = static_cast<unsigned char>(yy * k / 255);
        dest[4 * x + 1] = static_cast<unsigned char>(m * k / 255);
        dest[4 * x + 2] = static_cast<unsigned char>(c * k / 255);
        dest[4 * x + 3] = 255;
      }
    } else if (__BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__) {
      // ARGB32 pixels are 32-bit words in the machine's byte order. On little-endian machines the
      // B, G, R, A bytes already form that word; elsewhere each pixel is repacked.
      for (int x = 0; x < w; ++x) {
        const uint32_t v = 0xFF000000u | (static_cast<uint32_t>(dest[4 * x + 2]) << 16) |
                           (static_cast<uint32_t>(dest[4 * x + 1]) << 8) | dest[4 * x];
        std::memcpy(dest + 4 * x, &v, 4);
      }
    }
  }
  // Abort rather than finish, because finishing raises an error when the loop stopped before the
  // last row.
  jpeg_abort_decompress(&info);
  jpeg_destroy_decompress(&info);
  free(riga);
  // Cairo must be told that the pixels were written behind its back.
  cairo_surface_mark_dirty(superficie);
  return superficie;
}

}  // namespace wpdf_cairo

WPdfCairo::WPdfCairo(cairo_t* contesto, const WPdfLPagina& pagina, int, int, double scala) : cr_(contesto) {
  const double x0 = pagina.Box[0], y1 = pagina.Box[3];
  const double W = std::abs(pagina.Box[2] - pagina.Box[0]), H = std::abs(pagina.Box[3] - pagina.Box[1]);
  // Moves the box's top left corner to the origin and turns y downwards: x becomes x - x0 and y
  // becomes y1 - y.
  const WPdfLMatrice capovolgi{1, 0, 0, -1, -x0, y1};
  WPdfLMatrice rotazione;
  // Each turn is clockwise and includes the shift that brings the page back to positive
  // coordinates. For a 612 x 792 box turned by 90, the bottom left corner flips to (0, 792) and
  // then lands on (0, 0), the top left of the turned page.
  switch (pagina.Rotazione) {
    case 90: rotazione = {0, 1, -1, 0, H, 0}; break;
    case 180: rotazione = {-1, 0, 0, -1, W, H}; break;
    case 270: rotazione = {0, -1, 1, 0, 0, W}; break;
    default: break;
  }
  base_ = WPdfLMatrice::Per(WPdfLMatrice::Per(capovolgi, rotazione), WPdfLMatrice{scala, 0, 0, scala, 0, 0});
  // At 90 and 270 degrees `a` is 0 and the scale sits in `c`. The floor avoids a division by zero;
  // at a scale of 2 the minimum width becomes 0.5 page units.
  double s0 = std::abs(base_.a);
  if (s0 == 0) s0 = std::abs(base_.c);
  s0 = std::max(s0, 0.0001);
  larghezzaMinima_ = 1 / s0;
  // Path points are multiplied by `base_` in `Percorso`, so a matrix left on the context would be
  // applied on top of it.
  cairo_identity_matrix(cr_);
}

WPdfCairo::~WPdfCairo() {
  // The map owns its decoded surfaces; an entry for a failed decode holds null.
  for (auto& [k, j] : jpeg_)
    if (j.Superficie) cairo_surface_destroy(j.Superficie);
}

// Truncates rather than rounds: 0.5 gives 127.5 and so 127. The component has to be in 0..1, since
// the mask wraps larger values instead of limiting them.
int WPdfCairo::Canale(double v) { return static_cast<int>(v * 255) & 0xFF; }

void WPdfCairo::Colore(double r, double g, double b, double a) {
  cairo_set_source_rgba(cr_, Canale(r) / 255.0, Canale(g) / 255.0, Canale(b) / 255.0, Canale(a) / 255.0);
}

// Replaces the current path with this one in pixels. If the coordinates run out, building stops
// and the part made so far stays as the path.
void WPdfCairo::Percorso(const WPdfLPercorso& p) {
  cairo_new_path(cr_);
  size_t k = 0;
  const auto& c = p.Coordinate;
  // Reads two coordinates and advances `k` without a bounds check, so each command first checks
  // that enough are left. The calls must follow the order of the points.
  auto punto = [&](double& x, double& y) {
    base_.Punto(c[k], c[k + 1], x, y);
    x = wpdf_cairo::Limita(x);
    y = wpdf_cairo::Limita(y);
    k += 2;
  };
  for (char v : p.Comandi) {
    double x, y, x2, y2, x3, y3;
    switch (v) {
      case 'M':
        if (k + 2 > c.size()) return;
        punto(x, y);
        cairo_move_to(cr_, x, y);
        break;
      case 'L':
        if (k + 2 > c.size()) return;
        punto(x, y);
        cairo_line_to(cr_, x, y);
        break;
      case 'C':
        if (k + 6 > c.size()) return;
        punto(x, y);
        punto(x2, y2);
        punto(x3, y3);
        cairo_curve_to(cr_, x, y, x2, y2, x3, y3);
        break;
      case 'Z': cairo_close_path(cr_); break;
      default: break;
    }
  }
}

// Intersects with the clip already in force, so the clip can only shrink until `Ripristina` brings
// back the one saved by `Salva`.
void WPdfCairo::Ritaglia(const WPdfLPercorso& percorso, bool pariDispari) {
  Percorso(percorso);
  cairo_set_fill_rule(cr_, pariDispari ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  cairo_clip(cr_);
}

void WPdfCairo::Riempi(const WPdfLPercorso& percorso, bool pariDispari, double r, double g, double b, double a) {
  Percorso(percorso);
  // The fill rule is context state that clipping and stroking change as well, so it is set for
  // each fill.
  cairo_set_fill_rule(cr_, pariDispari ? CAIRO_FILL_RULE_EVEN_ODD : CAIRO_FILL_RULE_WINDING);
  Colore(r, g, b, a);
  cairo_fill(cr_);
}

void WPdfCairo::Traccia(const WPdfLPercorso& percorso, double larghezza, double r, double g, double b, double a) {
  Percorso(percorso);
  // The context matrix is the identity, so the line width has to be in pixels. At a scale of 2 the
  // minimum is 0.5: a width of 0.2 is raised to 0.5 and drawn 1 pixel wide, while a width of 3
  // gives 6 pixels.
  const double s0 = 1 / larghezzaMinima_;
  double w = std::max(larghezza, larghezzaMinima_) * s0;
  // A NaN width passes through the maximum above, so it is caught here together with infinity.
  if (!std::isfinite(w)) w = 1;
  cairo_set_line_width(cr_, std::min(w, 1e5));
  cairo_set_line_cap(cr_, CAIRO_LINE_CAP_BUTT);
  cairo_set_line_join(cr_, CAIRO_LINE_JOIN_MITER);
  cairo_set_miter_limit(cr_, 4);
  cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
  Colore(r, g, b, a);
  cairo_stroke(cr_);
}

void WPdfCairo::Salva() { cairo_save(cr_); }
void WPdfCairo::Ripristina() { cairo_restore(cr_); }

// The returned surface belongs to `jpeg_` and stays valid until a larger decode of the same data
// replaces it. The key is the address of the bytes; the entry also holds a reference to them, so
// that the address cannot be reused for other data.
cairo_surface_t* WPdfCairo::Jpeg(const std::shared_ptr<const WPdfLByte>& dati, int scala8) {
  auto it = jpeg_.find(dati.get());
  // A decode at the same or a larger scale is reused, including a failed one, which returns null
  // without another attempt.
  if (it != jpeg_.end() && it->second.Scala8 >= scala8) return it->second.Superficie;
  cairo_surface_t* s = wpdf_cairo::DecodificaJpeg(dati->data(), dati->size(), scala8);
  if (it != jpeg_.end()) {
    // When the larger decode fails, the smaller picture already at hand is still used.
    if (!s) return it->second.Superficie;
    if (it->second.Superficie) cairo_surface_destroy(it->second.Superficie);
    it->second = {dati, scala8, s};
  } else {
    jpeg_[dati.get()] = {dati, scala8, s};
  }
  return s;
}

void WPdfCairo::Immagine(const WPdfLImmagine& img, const WPdfLMatrice& matrice) {
  const WPdfLMatrice unita = WPdfLMatrice::Per(matrice, base_);
  if (!wpdf_cairo::Utilizzabile(unita)) return;
  // The size the image is drawn at, in pixels.
  const double lato1 = std::hypot(unita.a, unita.b), lato2 = std::hypot(unita.c, unita.d);
  cairo_surface_t* superficie = nullptr;
  // True only for a surface made here, which is destroyed at the end; a JPEG surface stays with
  // the cache.
  bool propria = false;
  int w = img.Larghezza, h = img.Altezza;
  if (img.Jpeg) {
    // Decode at the smallest eighth of the full size that still covers the drawn size.
    int scala8 = 8;
    if (img.Larghezza > 0 && img.Altezza > 0) {
      // The side needing more detail decides. An image 1000 pixels wide drawn 300 wide gives 0.3,
      // then 2.40024, so 3 eighths or 375 pixels. The small factor pushes exact eighths up a step:
      // 0.25 gives 2.0002 and so 3.
      const double f = std::max(lato1 / img.Larghezza, lato2 / img.Altezza);
      scala8 = std::clamp(static_cast<int>(std::ceil(f * 8 * 1.0001)), 1, 8);
    }
    superficie = Jpeg(img.Jpeg, scala8);
    if (!superficie) return;
    // The matrix below must use the decoded size, which may be smaller than the one stated by the
    // image.
    w = cairo_image_surface_get_width(superficie);
    h = cairo_image_surface_get_height(superficie);
  } else {
    // The loop reads four bytes per pixel without further checks, so a buffer that is too short is
    // refused here.
    if (w <= 0 || h <= 0 || img.Pixel.size() < static_cast<size_t>(w) * static_cast<size_t>(h) * 4) return;
    superficie = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    if (cairo_surface_status(superficie) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(superficie);
      return;
    }
    propria = true;
    unsigned char* dest = cairo_image_surface_get_data(superficie);
    const int passo = cairo_image_surface_get_stride(superficie);
    const uint8_t* src = img.Pixel.data();
    for (int y = 0; y < h; ++y) {
      auto* riga = reinterpret_cast<uint32_t*>(dest + static_cast<ptrdiff_t>(y) * passo);
      for (int x = 0; x < w; ++x, src += 4) {
        const uint32_t a = src[3];
        // Cairo expects colours already multiplied by alpha. The 127 rounds to the nearest value:
        // 200 at alpha 128 gives 25727 / 255, so 100. Writing whole words makes the result
        // independent of byte order.
        const uint32_t r = (src[0] * a + 127) / 255, g = (src[1] * a + 127) / 255, b = (src[2] * a + 127) / 255;
        riga[x] = (a << 24) | (r << 16) | (g << 8) | b;
      }
    }
    cairo_surface_mark_dirty(superficie);
  }
  if (w > 0 && h > 0) {
    // Surface pixels run downwards from the top, while the image's unit square has y upwards:
    // pixel (0, 0) goes to (0, 1) and (w, h) to (1, 0). The image matrix and the page matrix
    // follow.
    const WPdfLMatrice totale = WPdfLMatrice::Per(
        WPdfLMatrice::Per(WPdfLMatrice{1.0 / w, 0, 0, -1.0 / h, 0, 1}, matrice), base_);
    // Checked again because dividing by the pixel size shrinks the determinant, which may now be
    // too small.
    if (wpdf_cairo::Utilizzabile(totale)) {
      cairo_save(cr_);
      cairo_matrix_t m;
      wpdf_cairo::ACairo(totale, m);
      cairo_set_matrix(cr_, &m);
      // Has to come after the matrix, since Cairo fixes the source's position with the matrix in
      // force at this call.
      cairo_set_source_surface(cr_, superficie, 0, 0);
      cairo_pattern_t* p = cairo_get_source(cr_);
      // Repeats the border pixels outside the image, so that filtering does not blend the edges
      // with transparency.
      cairo_pattern_set_extend(p, CAIRO_EXTEND_PAD);
      // Enlarged images keep their pixels sharp; reduced ones are averaged.
      const bool riduce = lato1 < w * 0.9 || lato2 < h * 0.9;
      cairo_pattern_set_filter(p, riduce ? CAIRO_FILTER_GOOD : CAIRO_FILTER_NEAREST);
      cairo_new_path(cr_);
      cairo_rectangle(cr_, 0, 0, w, h);
      cairo_fill(cr_);
      cairo_restore(cr_);
    }
  }
  if (propria) cairo_surface_destroy(superficie);
}

// The key is the object's address, so a `WPdfLCarattere` has to stay alive while this surface is
// in use. The map belongs to one surface and needs no lock.
std::shared_ptr<WPdfCairo::Volto> WPdfCairo::Incorporato(const WPdfLCarattere& carattere) {
  if (auto it = incorporati_.find(&carattere); it != incorporati_.end()) return it->second;
  std::shared_ptr<Volto> v;
  if (const auto& prog = carattere.Programma()) {
    auto* prop = new wpdf_cairo::Proprieta;
    prop->Byte.assign(prog->begin(), prog->end());
    bool fatto = false;
    {
      std::lock_guard<std::mutex> g(wpdf_cairo::Blocco());
      fatto = wpdf_cairo::Libreria() &&
              FT_New_Memory_Face(wpdf_cairo::Libreria(), prop->Byte.data(),
                                 static_cast<FT_Long>(prop->Byte.size()), 0, &prop->Faccia) == 0;
    }
    // Called after the library lock has been released, since it takes the font lock. It also takes
    // over `prop`, which is deleted here only when no face was made.
    if (fatto) v = wpdf_cairo::Avvolgi(prop);
    else delete prop;
  }
  // Null is stored as well, so an absent or unusable program is not tried again for each glyph.
  incorporati_[&carattere] = v;
  return v;
}

std::shared_ptr<WPdfCairo::Volto> WPdfCairo::Sostituto(const WPdfLCarattere& carattere) {
  const int famiglia = static_cast<int>(carattere.Famiglia());
  // The two low bits hold the style, so keys never collide: family 1 in bold italic gives 4 + 2 +
  // 1 = 7.
  const int chiave = famiglia * 4 + (carattere.Grassetto() ? 2 : 0) + (carattere.Corsivo() ? 1 : 0);
  auto& cache = wpdf_cairo::Cache();
  {
    std::lock_guard<std::mutex> g(cache.Blocco);
    if (auto it = cache.PerChiave.find(chiave); it != cache.PerChiave.end()) return it->second;
  }
  const char* nome = famiglia == 1 ? "Liberation Serif" : famiglia == 2 ? "Liberation Mono" : "Liberation Sans";
  const int peso = carattere.Grassetto() ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR;
  const int inclinazione = carattere.Corsivo() ? FC_SLANT_ITALIC : FC_SLANT_ROMAN;
  std::string file, trovata;
  int indice = 0;
  std::shared_ptr<Volto> v;
  if (wpdf_cairo::Trova(nome, peso, inclinazione, 0, false, file, indice, trovata)) {
    auto base = wpdf_cairo::PerFile(file, indice);
    if (base) {
      // A Volto of its own, sharing the face, so that the fallback knows the style asked for.
      v = std::make_shared<Volto>();
      std::lock_guard<std::mutex> l(wpdf_cairo::Testo());
      v->Faccia = cairo_font_face_reference(base->Faccia);
      v->Scalato = cairo_scaled_font_reference(base->Scalato);
      v->Glifi = base->Glifi;
      // `Ripiego` searches by this family and the style below, which the `Volto` shared through
      // `PerFile` does not carry.
      v->Famiglia = trovata.empty() ? nome : trovata;
      v->Peso = peso;
      v->Inclinazione = inclinazione;
    }
  }
  std::lock_guard<std::mutex> g(cache.Blocco);
  return cache.PerChiave.emplace(chiave, v).first->second;
}

// Expects a `Volto` from `Sostituto`, whose family and style form both the search pattern and the
// key.
std::shared_ptr<WPdfCairo::Volto> WPdfCairo::Ripiego(const std::shared_ptr<Volto>& volto, char32_t cp) {
  if (wpdf_cairo::Indice(*volto, cp) != 0) return volto;
  auto& cache = wpdf_cairo::Cache();
  const std::string chiave = volto->Famiglia + '\x1F' + std::to_string(volto->Peso) + '\x1F' +
                             std::to_string(volto->Inclinazione) + '\x1F' + std::to_string(static_cast<uint32_t>(cp));
  {
    std::lock_guard<std::mutex> g(cache.Blocco);
    if (auto it = cache.PerCarattere.find(chiave); it != cache.PerCarattere.end()) return it->second;
  }
  std::string file, trovata;
  int indice = 0;
  // Stays the result when no font with the character can be loaded. It is cached like any other,
  // so the search is not repeated, and the character is then drawn as glyph 0.
  std::shared_ptr<Volto> v = volto;
  if (wpdf_cairo::Trova(volto->Famiglia.c_str(), volto->Peso, volto->Inclinazione, cp, true, file, indice, trovata))
    if (auto f = wpdf_cairo::PerFile(file, indice)) v = f;
  std::lock_guard<std::mutex> g(cache.Blocco);
  return cache.PerCarattere.emplace(chiave, v).first->second;
}

void WPdfCairo::DisegnaGlifi(const std::shared_ptr<Volto>& volto, const unsigned long* glifi,
                             const double* avanzamenti, size_t n, double larghezza, double totale,
                             const WPdfLMatrice& matrice) {
  double scala = 1;
  // Stretches the glyphs horizontally to the width the document gives: 0.55 over a natural total
  // of 0.5 scales by 1.1. The limits keep a bad width from distorting the shapes beyond half or
  // double; an unknown width leaves them as they are.
  if (totale > 0 && larghezza > 0) scala = std::clamp(larghezza / totale, 0.5, 2.0);
  // The negative y scale turns Cairo's downward glyph space into the upward text space before the
  // text and page matrices apply.
  const WPdfLMatrice t = WPdfLMatrice::Per(
      WPdfLMatrice::Per(WPdfLMatrice{scala, 0, 0, -1, 0, 0}, matrice), base_);
  if (!wpdf_cairo::Utilizzabile(t)) return;
  std::vector<cairo_glyph_t> g(n);
  double x = 0;
  for (size_t i = 0; i < n; ++i) {
    g[i].index = glifi[i];
    // Positions are in ems and unstretched, because the matrix already carries the stretch and the
    // size.
    g[i].x = x;
    g[i].y = 0;
    x += avanzamenti[i];
  }
  // Held until return, so the restore, which drops the context's font references, is covered too.
  // Callers must not hold it.
  std::lock_guard<std::mutex> l(wpdf_cairo::Testo());
  cairo_save(cr_);
  cairo_matrix_t m;
  wpdf_cairo::ACairo(t, m);
  cairo_set_matrix(cr_, &m);
  cairo_set_font_face(cr_, volto->Faccia);
  cairo_set_font_size(cr_, 1);
  cairo_font_options_t* o = wpdf_cairo::Opzioni();
  cairo_set_font_options(cr_, o);
  cairo_font_options_destroy(o);
  // Very large glyphs are filled as outlines rather than rasterised as glyph images.
  const double pixel = std::max(std::hypot(t.a, t.b), std::hypot(t.c, t.d));
  if (pixel > 256) {
    cairo_new_path(cr_);
    cairo_glyph_path(cr_, g.data(), static_cast<int>(n));
    cairo_fill(cr_);
  } else {
    cairo_show_glyphs(cr_, g.data(), static_cast<int>(n));
  }
  cairo_restore(cr_);
}

void WPdfCairo::Glifo(const std::string& testo, int codice, const WPdfLMatrice& matrice,
                      const WPdfLCarattere& carattere, double larghezza, double r, double g, double b,
                      double a) {
  // Set before the drawing helper saves the context, so both the embedded and the substitute path
  // inherit the colour.
  Colore(r, g, b, a);
  char32_t primo = 0;
  if (!testo.empty()) {
    size_t pos = 0;
    primo = WUtf16::Prossimo(testo, pos);
  }
  if (auto prog = Incorporato(carattere)) {
    long id = 0;
    const int cid = carattere.GlifoCid(codice);
    if (cid >= 0) {
      // A glyph number outside the face, or 0, leaves `id` at 0 and sends the character to the
      // substitute.
      id = (cid >= 1 && cid <= 65535 && cid < prog->Glifi) ? cid : 0;
    } else {
      if (!testo.empty()) id = static_cast<long>(wpdf_cairo::Indice(*prog, primo));
      // Symbol fonts place their codes in a private range from 0xF000, so code 0x41 is looked up
      // as 0xF041. The bare code comes last, for character maps indexed directly by it.
      if (id == 0 && codice >= 0) id = static_cast<long>(wpdf_cairo::Indice(*prog, 0xF000 + static_cast<char32_t>(codice)));
      if (id == 0 && codice >= 0) id = static_cast<long>(wpdf_cairo::Indice(*prog, static_cast<char32_t>(codice)));
    }
    if (id > 0) {
      const unsigned long glifo = static_cast<unsigned long>(id);
      const double vera = wpdf_cairo::Avanzamento(*prog, glifo);
      // A single glyph sits at the origin, so its advance is not needed for placing; the true one
      // goes in as the total for the stretch.
      const double zero = 0;
      DisegnaGlifi(prog, &glifo, &zero, 1, larghezza, vera, matrice);
      return;
    }
  }
  // A substitute is chosen and indexed by characters, so without text there is nothing to look up
  // and nothing is drawn.
  if (testo.empty()) return;
  auto volto = Sostituto(carattere);
  if (!volto) return;
  // The first character alone selects the face for the whole text; later ones that it lacks come
  // out as glyph 0.
  volto = Ripiego(volto, primo);
  std::vector<unsigned long> glifi;
  std::vector<double> avanzamenti;
  double totale = 0;
  // `Prossimo` advances `pos`. One code may stand for several characters, such as a ligature,
  // whose glyphs are set side by side and fitted together into the single width.
  for (size_t pos = 0; pos < testo.size();) {
    const char32_t cp = WUtf16::Prossimo(testo, pos);
    const unsigned long id = wpdf_cairo::Indice(*volto, cp);
    const double av = wpdf_cairo::Avanzamento(*volto, id);
    glifi.push_back(id);
    avanzamenti.push_back(av);
    totale += av;
  }
  DisegnaGlifi(volto, glifi.data(), avanzamenti.data(), glifi.size(), larghezza, totale, matrice);
}
