/*
 * Turns comma-separated text into a list of entries and back. Reading pulls single lines through a
 * small reader, skips the empty ones, then walks a view over the current line entry by entry,
 * fetching a further line only while a quoted entry is open. Lines and byte columns, both counted
 * from 1, are tracked on the way so that an error can name its place. Writing is one pass that
 * quotes an entry only where its bytes call for it.
 */
#include "cli/csv.h"

#include <string>

namespace envhatch::cli {

namespace {

constexpr const char* kBareQuote = "bare \" in non-quoted-field";
constexpr const char* kQuote = "extraneous or missing \" in quoted-field";

// Hands out the value line by line, each with its line feed; a carriage return before a
// line feed, or at the very end, is dropped.
class LineReader {
 public:
  explicit LineReader(std::string_view value) : rest_(value) {}

  // False at the end of the value. Every call counts a line, the one at the end included.
  bool next(std::string& line) {
    ++lineNumber_;
    if (rest_.empty()) {
      line.clear();
      return false;
    }
    size_t feed = rest_.find('\n');
    if (feed == std::string_view::npos) {
      line.assign(rest_);
      rest_ = {};
      // rest_ was not empty, so the line holds at least one byte and back() is valid.
      if (line.back() == '\r') line.pop_back();
    } else {
      line.assign(rest_.substr(0, feed + 1));
      rest_.remove_prefix(feed + 1);
    }
    if (line.size() >= 2 && line.ends_with("\r\n")) line.erase(line.size() - 2, 1);
    return true;
  }

  int lineNumber() const { return lineNumber_; }

 private:
  std::string_view rest_;
  int lineNumber_ = 0;
};

size_t lineFeedLength(std::string_view line) {
  return !line.empty() && line.back() == '\n' ? 1 : 0;
}

std::unexpected<Error> parseError(int recordLine, int line, size_t column, const char* reason) {
  std::string where = "parse error on line " + std::to_string(line) + ", column " +
                      std::to_string(column) + ": " + reason;
  if (recordLine != line) where = "record on line " + std::to_string(recordLine) + "; " + where;
  return fail(std::move(where));
}

}  // namespace

Result<std::vector<std::string>> readCsvRecord(std::string_view value) {
  LineReader reader(value);
  std::string line;
  bool more = false;
  while ((more = reader.next(line)) && line.size() == lineFeedLength(line)) {
  }
  if (!more) return fail("EOF");

  std::vector<std::string> entries;
  const int recordLine = reader.lineNumber();
  int positionLine = recordLine;
  size_t column = 1;
  std::string_view rest = line;
  while (true) {
    if (rest.empty() || rest.front() != '"') {
      size_t comma = rest.find(',');
      std::string_view entry = comma == std::string_view::npos
                                   ? rest.substr(0, rest.size() - lineFeedLength(rest))
                                   : rest.substr(0, comma);
      if (size_t quote = entry.find('"'); quote != std::string_view::npos) {
        return parseError(recordLine, reader.lineNumber(), column + quote, kBareQuote);
      }
      entries.emplace_back(entry);
      if (comma == std::string_view::npos) return entries;
      // After a trailing comma rest is empty, and the next round adds the empty last entry: `a,`
      // gives "a" and "".
      rest.remove_prefix(comma + 1);
      column += comma + 1;
      continue;
    }

    rest.remove_prefix(1);
    column += 1;
    std::string entry;
    while (true) {
      size_t quote = rest.find('"');
      if (quote != std::string_view::npos) {
        entry.append(rest.substr(0, quote));
        rest.remove_prefix(quote + 1);
        column += quote + 1;
        if (!rest.empty() && rest.front() == '"') {
          entry += '"';
          rest.remove_prefix(1);
          column += 1;
        } else if (!rest.empty() && rest.front() == ',') {
          rest.remove_prefix(1);
          column += 1;
          entries.push_back(std::move(entry));
          break;
        } else if (lineFeedLength(rest) == rest.size()) {
          entries.push_back(std::move(entry));
          return entries;
        } else {
          // column is already past the quote, hence the step back: `"a"b` has reached 4 and
          // reports 3.
          return parseError(recordLine, reader.lineNumber(), column - 1, kQuote);
        }
      } else if (!rest.empty()) {
        // The quoted entry goes on in the next line.
        entry.append(rest);
        column += rest.size();
        // rest points into line, so its bytes have to be appended before this call overwrites
        // them. The result needs no check: at the end line is left empty, and the next round takes
        // the error branch below.
        reader.next(line);
        rest = line;
        if (!rest.empty()) {
          ++positionLine;
          column = 1;
        }
      } else {
        return parseError(recordLine, positionLine, column, kQuote);
      }
    }
  }
}

std::string writeCsvRecord(const std::vector<std::string>& entries) {
  std::string record;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) record += ',';
    const std::string& entry = entries[i];
    // A leading tab counts like a leading space; blanks further inside an entry do not cause
    // quoting.
    bool quoted = entry.find_first_of(",\"\r\n") != std::string::npos ||
                  (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t'));
    if (!quoted) {
      record += entry;
      continue;
    }
    record += '"';
    for (char c : entry) {
      if (c == '"') record += '"';
      record += c;
    }
    record += '"';
  }
  return record;
}

}  // namespace envhatch::cli
