#pragma once
// The writer of the whole profile's backup, as the mail engine calls it (the importers' layer
// provides it, the program sets it). Part of the engine's shared core.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>

#include "foundation/schema/VelRecordImpostazioni.h"
#include "foundation/schema/VelRecordStato.h"

// Writes the backup of the whole profile: destination, paths, number of mail records, number of
// accounts, byte progress, token → its description.
using VelEsportatoreBackup =
    std::function<VelInfoBackup(const std::filesystem::path&, const VelPercorsiBackup&, int32_t, int32_t,
                                const std::function<void(int64_t)>&, std::stop_token)>;
