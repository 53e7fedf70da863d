#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "loading/settings.h"
#include "platform/environment.h"
#include "support/error.h"
#include "support/output.h"

namespace envhatch {

enum class Quoting { Double, None };

// One line of the .env file: NAME="value"\n with " written as \" and line feeds as \n, or
// NAME=value\n unchanged.
std::string envFileLine(std::string_view name, std::string_view value, Quoting quoting);

// False for a name that would break its .env line or the lines after it: empty, starting
// with "#", or holding a line feed, a carriage return, "=" or NUL.
bool isEnvFileName(std::string_view name);

// The whole .env content: one envFileLine per name that isEnvFileName accepts, in the
// secrets' order.
std::string envFileContent(const SecretEnv& secrets, Quoting quoting);

// The env subcommand: loads the secrets and replaces .env in the current directory with one
// line per name that isEnvFileName accepts.
Result<> runEnvFile(const Settings& settings, const platform::Environment& environment,
                    Quoting quoting, Output& err);

}  // namespace envhatch
