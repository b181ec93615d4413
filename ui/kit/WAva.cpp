#include "ui/kit/WAva.h"

#include <QBoxLayout>

QWidget* WAva::Children(QWidget* pannello, std::initializer_list<QWidget*> figli) {
  QLayout* l = pannello->layout();
  if (!l) l = new QVBoxLayout(pannello);
  for (QWidget* f : figli) {
    if (!f) continue;
    const auto allineamento = static_cast<Qt::Alignment>(f->property("velAllineamento").toInt());
    if (auto* g = qobject_cast<QGridLayout*>(l)) {
      const QVariant sc = f->property("velSpanColonne"), sr = f->property("velSpanRighe");
      g->addWidget(f, f->property("velRiga").toInt(), f->property("velColonna").toInt(), sr.isValid() ? sr.toInt() : 1,
                   sc.isValid() ? sc.toInt() : 1, allineamento);
    } else if (auto* b = qobject_cast<QBoxLayout*>(l)) {
      b->addWidget(f, 0, allineamento);
    } else {
      l->addWidget(f);
    }
  }
  return pannello;
}

void WAva::Lega(QWidget* w, WAvaRuolo ruolo, const char* chiave) {
  switch (ruolo) {
    case WAvaRuolo::Sfondo:
      w->setAttribute(Qt::WA_StyledBackground, true);
      w->setProperty("velSfondo", chiave);
      break;
    case WAvaRuolo::Testo:
      w->setProperty("velTesto", chiave);
      break;
    case WAvaRuolo::Bordo:
      w->setProperty("velBordo", chiave);
      break;
  }
  Ridisegna(w);
}

void WAva::Stato(QWidget* w, const char* stato) {
  w->setProperty("velStato", QString::fromUtf8(stato));
  Ridisegna(w);
}

void WAva::Ridisegna(QWidget* w) {
  // A widget not yet polished takes its properties into account when it is first shown: polishing
  // it here would only do the work twice (it dominates building a page of many controls).
  if (!w->testAttribute(Qt::WA_WState_Polished)) return;
  w->style()->unpolish(w);
  w->style()->polish(w);
  w->update();
}
