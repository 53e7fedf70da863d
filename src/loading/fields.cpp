/*
 * Compares member names without regard to letter case and puts together the error text for a JSON
 * value of an unexpected kind.
 */
#include "loading/fields.h"

#include "support/text.h"

namespace envhatch::fields {

bool sameName(std::string_view name, std::string_view field) { return text::equalFold(name, field); }

std::string wrongKind(json::Value::Kind found, std::string_view place, std::string_view expected) {
  return "cannot read " + std::string(json::kindName(found)) + " into " + std::string(place) +
         ": expected " + std::string(expected);
}

}  // namespace envhatch::fields
