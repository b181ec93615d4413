/*
 * Turns path text into drawing steps in two layers. A small scanner hands out letters, numbers and
 * arc flags, and Leggi's loop keeps the current point, the subpath start and the last control
 * point that relative, closing and smooth commands depend on. Each arc goes to a helper that
 * appends its own steps. The fill-rule mark is cut off first by one function, which both public
 * methods share, so they agree on where the commands start.
 */
#include "ui/logica/VelPercorsoIcona.h"

#include <charconv>
#include <cmath>
#include <numbers>
#include <optional>

namespace {

// A cursor over the text, which it does not copy: the characters must outlive it. A failed read
// leaves the cursor on the bad token, past the separators before it.
class VelPercorsoLettore {
 public:
  explicit VelPercorsoLettore(std::string_view s) : s_(s) {}

  void Spazi() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == ',' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Fine() {
    Spazi();
    return i_ >= s_.size();
  }
  char Guarda() { return Fine() ? '\0' : s_[i_]; }
  // Does no bounds check and skips nothing, so call it only after Guarda, Fine or InizioNumero has
  // skipped the separators and found a character.
  char Prendi() { return s_[i_++]; }
  bool InizioNumero() {
    const char c = Guarda();
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.';
  }
  // Takes the longest run that still forms one number, since icon data often omits separators:
  // "1.5.5" reads as 1.5 and then .5, and "3-2" as 3 and then -2.
  std::optional<double> Numero() {
    Spazi();
    size_t j = i_;
    if (j < s_.size() && (s_[j] == '-' || s_[j] == '+')) ++j;
    bool cifre = false, punto = false;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c >= '0' && c <= '9') {
        cifre = true;
        ++j;
      } else if (c == '.' && !punto) {
        punto = true;
        ++j;
      } else {
        break;
      }
    }
    if (!cifre) return std::nullopt;
    // The exponent counts only when a digit follows; otherwise the "e" stays unread and the number
    // ends before it.
    if (j < s_.size() && (s_[j] == 'e' || s_[j] == 'E')) {
      size_t k = j + 1;
      if (k < s_.size() && (s_[k] == '-' || s_[k] == '+')) ++k;
      if (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') {
        while (k < s_.size() && s_[k] >= '0' && s_[k] <= '9') ++k;
        j = k;
      }
    }
    std::string_view t = s_.substr(i_, j - i_);
    // std::from_chars refuses a leading plus sign.
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    double v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    i_ = j;
    return v;
  }
  // An arc flag: a single 0 or 1, which may stand right before the next number.
  std::optional<bool> Bandiera() {
    // Numero would swallow too much here: in "01.5.5" the flags are 0 and 1, and the coordinates
    // .5 and .5 follow.
    Spazi();
    if (i_ < s_.size() && (s_[i_] == '0' || s_[i_] == '1')) return s_[i_++] == '1';
    return std::nullopt;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

// Converts the end-point form of an arc to a centre, a start angle and a sweep, then appends one
// cubic curve per quarter turn or less. Equal end points add nothing, and a zero radius gives a
// straight line.
void VelPercorsoArco(std::vector<VelPassoPercorso>& out, double x0, double y0, double rx, double ry, double angolo,
                     bool grande, bool orario, double x, double y) {
  if (x0 == x && y0 == y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0 || ry == 0) {
    out.push_back({VelPassoPercorso::Linea, 0, 0, 0, 0, x, y});
    return;
  }
  const double phi = angolo * std::numbers::pi / 180.0;
  const double c = std::cos(phi), s = std::sin(phi);
  const double dx = (x0 - x) / 2, dy = (y0 - y) / 2;
  // Half the chord, turned into the ellipse's own axes.
  const double x1 = c * dx + s * dy, y1 = -s * dx + c * dy;
  double lambda = (x1 * x1) / (rx * rx) + (y1 * y1) / (ry * ry);
  // Radii too short to reach both ends grow together until they just do: radius 1 between (0,0)
  // and (4,0) gives lambda 4, so both become 2.
  if (lambda > 1) {
    const double k = std::sqrt(lambda);
    rx *= k;
    ry *= k;
  }
  double num = rx * rx * ry * ry - rx * rx * y1 * y1 - ry * ry * x1 * x1;
  const double den = rx * rx * y1 * y1 + ry * ry * x1 * x1;
  // After that scaling, rounding can leave num slightly negative, and the square root would then
  // yield NaN.
  double coef = den == 0 ? 0 : std::sqrt(std::max(0.0, num / den));
  // Two centres fit the same ends and radii; the two flags together pick the side of the chord.
  if (grande == orario) coef = -coef;
  const double cx1 = coef * rx * y1 / ry, cy1 = -coef * ry * x1 / rx;
  const double cx = c * cx1 - s * cy1 + (x0 + x) / 2, cy = s * cx1 + c * cy1 + (y0 + y) / 2;
  auto angoloTra = [](double ux, double uy, double vx, double vy) {
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double t1 = angoloTra(1, 0, (x1 - cx1) / rx, (y1 - cy1) / ry);
  double dt = angoloTra((x1 - cx1) / rx, (y1 - cy1) / ry, (-x1 - cx1) / rx, (-y1 - cy1) / ry);
  // atan2 gives the short way round. A full turn is added or taken off when its sign disagrees
  // with the flag: -90° with `orario` set becomes 270°.
  if (!orario && dt > 0) dt -= 2 * std::numbers::pi;
  if (orario && dt < 0) dt += 2 * std::numbers::pi;
  // The tiny subtraction keeps rounding from adding a needless piece: 270° gives 3, not 4.
  const int pezzi = std::max(1, static_cast<int>(std::ceil(std::fabs(dt) / (std::numbers::pi / 2) - 1e-9)));
  const double d = dt / pezzi;
  // Handle length on the unit circle for a piece of angle d, about 0.5523 for a quarter turn.
  const double k = 4.0 / 3.0 * std::tan(d / 4);
  double t = t1;
  for (int i = 0; i < pezzi; ++i) {
    const double ca = std::cos(t), sa = std::sin(t), cb = std::cos(t + d), sb = std::sin(t + d);
    // Maps a unit-circle point to the drawing: scale by the radii, rotate, move to the centre.
    auto punto = [&](double px, double py, double& ox, double& oy) {
      ox = c * rx * px - s * ry * py + cx;
      oy = s * rx * px + c * ry * py + cy;
    };
    VelPassoPercorso p;
    p.T = VelPassoPercorso::Cubica;
    punto(ca - k * sa, sa + k * ca, p.X1, p.Y1);
    punto(cb + k * sb, sb - k * cb, p.X2, p.Y2);
    punto(cb, sb, p.X, p.Y);
    out.push_back(p);
    t += d;
  }
  out.back().X = x;  // land exactly on the end point
  out.back().Y = y;
}

}  // namespace

namespace {

// The data after a leading fill-rule mark ("F0" or "F1").
std::string_view VelPercorsoSenzaRegola(std::string_view dati) {
  // Without a mark the view comes back whole, leading blanks included, because PariDispari
  // recognises a missing mark by the unchanged length.
  size_t i = 0;
  while (i < dati.size() && (dati[i] == ' ' || dati[i] == '\t' || dati[i] == '\n' || dati[i] == '\r')) ++i;
  if (i + 1 < dati.size() && dati[i] == 'F' && (dati[i + 1] == '0' || dati[i + 1] == '1')) return dati.substr(i + 2);
  return dati;
}

}  // namespace

bool VelPercorsoIcona::PariDispari(std::string_view dati) {
  const std::string_view resto = VelPercorsoSenzaRegola(dati);
  // The character just before the rest is the mark's digit: for "F1M0 0" the lengths are 6 and 4,
  // so index 1 is read.
  return resto.size() == dati.size() || dati[dati.size() - resto.size() - 1] != '1';
}

// Each turn consumes a letter or a number, or leaves the loop, so it ends on any input. A
// command's step is appended only once all its arguments are read.
std::vector<VelPassoPercorso> VelPercorsoIcona::Leggi(std::string_view dati) {
  std::vector<VelPassoPercorso> out;
  VelPercorsoLettore r(VelPercorsoSenzaRegola(dati));
  double cx = 0, cy = 0, sx = 0, sy = 0;   // current point, start of the subpath
  // Shared by cubic and quadratic curves, so it is meaningful only when `ultimo` names a curve of
  // the same family.
  double ux = 0, uy = 0;                   // last control point (for S and T)
  char ultimo = 0;
  char comando = 0;
  while (!r.Fine()) {
    if (!r.InizioNumero()) {
      comando = r.Prendi();
    } else if (comando == 0 || comando == 'z' || comando == 'Z') {
      break;  // numbers without a command
    }
    const bool rel = comando >= 'a' && comando <= 'z';
    // Taken once per command, so all the pairs of a relative curve count from the point where it
    // starts.
    const double ox = rel ? cx : 0, oy = rel ? cy : 0;
    auto due = [&](double& x, double& y) {
      auto a = r.Numero();
      if (!a) return false;
      auto b = r.Numero();
      if (!b) return false;
      x = *a + ox;
      y = *b + oy;
      return true;
    };
    const char c = static_cast<char>(rel ? comando - 32 : comando);
    bool ok = true;
    switch (c) {
      case 'M': {
        double x, y;
        if (!(ok = due(x, y))) break;
        out.push_back({VelPassoPercorso::Muovi, 0, 0, 0, 0, x, y});
        cx = sx = x;
        cy = sy = y;
        comando = rel ? 'l' : 'L';  // further pairs are lines
        break;
      }
      case 'L': {
        double x, y;
        if (!(ok = due(x, y))) break;
        out.push_back({VelPassoPercorso::Linea, 0, 0, 0, 0, x, y});
        cx = x;
        cy = y;
        break;
      }
      case 'H': {
        auto v = r.Numero();
        if (!(ok = v.has_value())) break;
        cx = *v + ox;
        out.push_back({VelPassoPercorso::Linea, 0, 0, 0, 0, cx, cy});
        break;
      }
      case 'V': {
        auto v = r.Numero();
        if (!(ok = v.has_value())) break;
        cy = *v + oy;
        out.push_back({VelPassoPercorso::Linea, 0, 0, 0, 0, cx, cy});
        break;
      }
      case 'C':
      case 'S': {
        double x1, y1, x2, y2, x, y;
        if (c == 'C') {
          if (!(ok = due(x1, y1))) break;
        } else {
          const bool liscia = ultimo == 'C' || ultimo == 'S';
          // The mirror of the last control point about the current one: (8,6) seen from (10,10)
          // gives (12,14). After any other command the current point itself serves.
          x1 = liscia ? 2 * cx - ux : cx;
          y1 = liscia ? 2 * cy - uy : cy;
        }
        if (!(ok = due(x2, y2) && due(x, y))) break;
        out.push_back({VelPassoPercorso::Cubica, x1, y1, x2, y2, x, y});
        ux = x2;
        uy = y2;
        cx = x;
        cy = y;
        break;
      }
      case 'Q':
      case 'T': {
        double qx, qy, x, y;
        if (c == 'Q') {
          if (!(ok = due(qx, qy))) break;
        } else {
          const bool liscia = ultimo == 'Q' || ultimo == 'T';
          qx = liscia ? 2 * cx - ux : cx;
          qy = liscia ? 2 * cy - uy : cy;
        }
        if (!(ok = due(x, y))) break;
        // The same curve raised to a cubic: ends 0 and 9 with control 6 give controls 4 and 7.
        out.push_back({VelPassoPercorso::Cubica, cx + 2.0 / 3 * (qx - cx), cy + 2.0 / 3 * (qy - cy),
                       x + 2.0 / 3 * (qx - x), y + 2.0 / 3 * (qy - y), x, y});
        // Keep the quadratic's own control point, not the cubic ones, because a following T
        // mirrors it.
        ux = qx;
        uy = qy;
        cx = x;
        cy = y;
        break;
      }
      case 'A': {
        auto rx = r.Numero();
        // Each read happens only if the one before succeeded, so the dereferences below are valid
        // once `orario` has a value.
        auto ry = rx ? r.Numero() : std::nullopt;
        auto ang = ry ? r.Numero() : std::nullopt;
        auto grande = ang ? r.Bandiera() : std::nullopt;
        auto orario = grande ? r.Bandiera() : std::nullopt;
        double x, y;
        if (!(ok = orario.has_value() && due(x, y))) break;
        VelPercorsoArco(out, cx, cy, *rx, *ry, *ang, *grande, *orario, x, y);
        cx = x;
        cy = y;
        break;
      }
      case 'Z':
        // The pen returns to the subpath's start, from which a following relative command counts.
        out.push_back({VelPassoPercorso::Chiudi, 0, 0, 0, 0, sx, sy});
        cx = sx;
        cy = sy;
        break;
      default:
        ok = false;
    }
    if (!ok) break;
    ultimo = c;
  }
  return out;
}
