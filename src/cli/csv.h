#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace envhatch::cli {

// Reads the first record of `value` as comma-separated values by RFC 4180: entries are
// separated by ",", an entry that begins with a double quote runs to its closing quote
// ("" inside stands for one quote), and a line break outside quotes ends the record. Empty
// lines before the record are skipped; nothing but line breaks gives the error "EOF".
// Errors read "parse error on line L, column C: reason", with "record on line R; " in
// front when the record began on an earlier line.
Result<std::vector<std::string>> readCsvRecord(std::string_view value);

// The entries written as one record: an entry is quoted when it holds a comma, a quote or
// a line break, or begins with a space.
std::string writeCsvRecord(const std::vector<std::string>& entries);

}  // namespace envhatch::cli
