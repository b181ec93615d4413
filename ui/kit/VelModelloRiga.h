#pragma once
// A row template for lists of items of one type: one function turns an item into its row widget.
// Items of any other type get an empty text block, never an error.

#include <QLabel>
#include <QWidget>

#include <any>
#include <functional>

template <class T>
class VelModelloRiga {
 public:
  explicit VelModelloRiga(std::function<QWidget*(const T&)> costruisci) : costruisci_(std::move(costruisci)) {}
  QWidget* Build(const std::any& voce) const {
    if (const T* t = std::any_cast<T>(&voce)) return costruisci_(*t);
    return new QLabel;
  }
  bool Match(const std::any& voce) const { return std::any_cast<T>(&voce) != nullptr; }

 private:
  std::function<QWidget*(const T&)> costruisci_;
};
