/*
 * Turns a stored placement into an opening position and a closing state into the placement to
 * store. Neither direction keeps state: the caller passes the stored value in and saves the
 * result.
 */
#include "ui/logica/VelPiazzamento.h"

#include <algorithm>

std::optional<VelPosizioneFinestra> VelPiazzamento::Ripristina(const std::optional<VelFinestra>& salvata,
                                                               const std::vector<VelRettangolo>& schermi,
                                                               double scala, double minimaL, double minimaA) {
  if (!salvata || schermi.empty()) return std::nullopt;
  // A scale of zero or less counts as 1.0.
  const VelFinestra p = VelStatoUi::DentroGliSchermi(*salvata, schermi, scala > 0 ? scala : 1.0);
  VelPosizioneFinestra r;
  r.X = p.X;
  r.Y = p.Y;
  // A size that is not a number (a damaged file) counts as the minimum.
  r.L = std::max(minimaL, p.L == p.L ? p.L : 0.0);
  r.A = std::max(minimaA, p.A == p.A ? p.A : 0.0);
  r.Massimizzata = p.Massimizzata;
  return r;
}

VelFinestra VelPiazzamento::DaSalvare(const VelChiusuraFinestra& c, const std::optional<VelFinestra>& salvata) {
  if (c.Stato == VelStatoFinestra::Normale) return VelFinestra{c.X, c.Y, c.L, c.A, false};
  // With nothing stored, the reported values stand in even for a maximised window. Closing
  // minimised clears the maximised flag.
  VelFinestra p = salvata ? *salvata : VelFinestra{c.X, c.Y, c.L, c.A, false};
  p.Massimizzata = c.Stato == VelStatoFinestra::Massimizzata;
  return p;
}
