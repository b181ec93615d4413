#pragma once
// Reply and forward prefixes stripped from subjects, in their order (one table for replies,
// forwards and conversations).

#include <string>
#include <vector>

const std::vector<std::string>& VelPrefissiRisposta();
