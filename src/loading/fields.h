#pragma once

#include <string>
#include <string_view>

#include "support/json.h"

// Reading records out of decoded JSON the way this program's files and answers are read:
// members are applied one by one in document order, a member name matching a field without
// regard to letter case, and a later repetition overriding an earlier one.
namespace envhatch::fields {

// True when `name` names the field `field` without regard to letter case (text::equalFold).
bool sameName(std::string_view name, std::string_view field);

// The error text for a value of the wrong kind at `place` (such as "secrets.path"):
// "cannot read number into secrets.path: expected string".
std::string wrongKind(json::Value::Kind found, std::string_view place, std::string_view expected);

}  // namespace envhatch::fields
