/*
 * Checks the reader and the writer of comma-separated records against tables of literal inputs.
 * Successful reads compare the whole entry list, failed reads the exact error text with its line
 * and column, and the writer is compared with finished records.
 */
#include "cli/csv.h"

#include <gtest/gtest.h>

namespace envhatch::cli {
namespace {

TEST(CsvRecord, ReadsEntries) {
  struct Case {
    const char* what;
    std::string value;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"one entry", "a", {"a"}},
      {"nothing is trimmed", "a, b", {"a", " b"}},
      {"two commas give an empty entry", "a,,b", {"a", "", "b"}},
      {"trailing comma", "a,", {"a", ""}},
      {"lone comma", ",", {"", ""}},
      {"quoted entry with a comma", "\"a,b\",c", {"a,b", "c"}},
      {"doubled quote", "\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"empty quoted entry", "\"\",x", {"", "x"}},
      {"line feed inside quotes", "\"a\nb\",c", {"a\nb", "c"}},
      {"CRLF inside quotes becomes LF", "\"a\r\nb\"", {"a\nb"}},
      {"only the first record", "a,b\nc,d", {"a", "b"}},
      {"CRLF ends the record", "a\r\nb", {"a"}},
      {"empty lines before the record", "\n\r\n\na,b", {"a", "b"}},
      {"quoted entry at the end of a line", "\"a\"\nb", {"a"}},
      {"carriage return at the end is dropped", "a\r", {"a"}},
      {"carriage return inside an entry stays", "a\rb", {"a\rb"}},
      {"non-ASCII bytes", "\xc3\xa9t\xc3\xa9,x", {"\xc3\xa9t\xc3\xa9", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<std::string>> record = readCsvRecord(c.value);
    // Ends the whole test at the first failing case, because the next line dereferences the
    // result.
    ASSERT_TRUE(record) << record.error().text;
    EXPECT_EQ(*record, c.entries);
  }
}

TEST(CsvRecord, ReportsErrors) {
  struct Case {
    const char* what;
    std::string value;
    std::string error;
  };
  // Columns count bytes from 1. A bare quote is reported at the quote itself, so `a,b"` gives 4; a
  // missing closing quote is reported one past the last byte, so `"abc` gives 5. The "record on
  // line" prefix appears only when the error lies on a later line than the record's start; skipped
  // empty lines do not bring it about.
  const Case cases[] = {
      {"bare quote", "ab\"c", "parse error on line 1, column 3: bare \" in non-quoted-field"},
      {"bare quote in a later entry", "a,b\"",
       "parse error on line 1, column 4: bare \" in "
       "non-quoted-field"},
      {"text after a closing quote", "\"a\"b",
       "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"missing closing quote", "\"abc",
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field"},
      {"missing closing quote over lines", "\"a\nbc",
       "record on line 1; parse error on line 2, column 3: extraneous or missing \" in "
       "quoted-field"},
      {"bare quote on a later line of the record", "\"a\nb\",c\"d",
       "record on line 1; parse error on line 2, column 5: bare \" in non-quoted-field"},
      {"record after empty lines", "\n\na\"",
       "parse error on line 3, column 2: bare \" in non-quoted-field"},
      {"nothing but line breaks", "\n\r\n", "EOF"},
      {"lone carriage return", "\r", "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<std::string>> record = readCsvRecord(c.value);
    ASSERT_FALSE(record);
    EXPECT_EQ(record.error().text, c.error);
  }
}

TEST(CsvRecord, WritesRecords) {
  EXPECT_EQ(writeCsvRecord({}), "");
  // The space inside "b c" needs no quotes, unlike the leading one in the next check.
  EXPECT_EQ(writeCsvRecord({"a", "b c"}), "a,b c");
  EXPECT_EQ(writeCsvRecord({"a,b", "say \"x\"", " lead"}), "\"a,b\",\"say \"\"x\"\"\",\" lead\"");
}

}  // namespace
}  // namespace envhatch::cli
