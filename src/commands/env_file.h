#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "loading/secrets.h"
#include "platform/environment.h"
#include "support/error.h"

namespace envhatch {

enum class Quoting { Double, None };

// One line of the .env file: NAME="value"\n with " written as \" and line feeds as \n, or
// NAME=value\n unchanged.
std::string envFileLine(std::string_view name, std::string_view value, Quoting quoting);

// The env subcommand: loads the secrets and writes .env in the current directory.
Result<> runEnvFile(Settings& settings, const platform::Environment& environment,
                    Quoting quoting, std::ostream& err);

}  // namespace envhatch
