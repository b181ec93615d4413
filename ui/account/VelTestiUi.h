#pragma once
// The translated text of a key as the widgets of this library take it.

#include <QString>

#include <string_view>

#include "foundation/app/WTranslate.h"
#include "ui/kit/VelUi.h"

namespace VelAccountUi {
inline QString T(std::string_view chiave, std::string_view italiano) { return VelQ(WTranslate::T(chiave, italiano)); }
}  // namespace VelAccountUi
