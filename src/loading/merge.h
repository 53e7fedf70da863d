#pragma once

#include <string>
#include <vector>

#include "loading/settings.h"
#include "support/json.h"

namespace envhatch {

// The text of a secret's value by its JSON kind: text unchanged, a number exactly as
// written, "true"/"false", "<nil>", "[a b 2]" for a list, "map[x:q y:1]" for an object
// (members by name in byte order; a repeated name keeps its later value).
std::string valueText(const json::Value& value);

// Stores every pair of `data` into `secrets` under its upper-cased key, in answer order:
// a later pair replaces an earlier one that upper-cases to the same name.
// Text values are moved, not copied; a value replaced, and what `data` still holds, are wiped.
void mergeSecret(SecretEnv& secrets, std::vector<json::Member> data);

// Overwrites every value of `secrets` and empties it.
void wipeSecrets(SecretEnv& secrets);

}  // namespace envhatch
