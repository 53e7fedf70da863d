#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"
#include "support/output.h"

namespace envhatch {

// True for a POSIX shell variable name: [A-Za-z_][A-Za-z0-9_]*.
bool isShellName(std::string_view name);

// "export NAME='value'\n": the value in single quotes with only ' written as '\'' so that a
// POSIX shell restores it byte for byte (line feeds, tabs and carriage returns included).
std::string exportLine(std::string_view name, std::string_view value);

// The export subcommand: loads the secrets and prints them in the shape ENVHATCH_FORMAT
// names (exportFormatFrom), by default one export line per valid name.
Result<> runExport(const Settings& settings, const platform::Environment& environment,
                   Output& out, Output& err);

}  // namespace envhatch
