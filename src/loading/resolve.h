#pragma once

#include <optional>

#include "loading/config.h"
#include "loading/settings.h"
#include "platform/environment.h"

namespace envhatch {

// The settings with the members that the options left empty filled: from the project file, then
// from the environment, then the engine "kv". Entries are taken unchanged (ENVHATCH_PATH is split
// at every ",", nothing is trimmed).
Settings resolveSettings(const Settings& given, const std::optional<Config>& config,
                         const platform::Environment& environment);

}  // namespace envhatch
