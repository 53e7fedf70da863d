/*
 * Turns command-line words into option values and plain arguments. classifyWord decides from a
 * word's spelling alone what it is; Parser then walks the words once, looks names up in the option
 * set, and takes a value from the same word or the next. Each value goes through setOptionValue,
 * which converts it, writes it to the bound variable and marks the option changed. That mark is
 * shared state: it decides whether a list value replaces or appends. The first error ends the
 * walk, and values already written stay.
 */
#include "cli/option_parser.h"

#include <optional>

#include "cli/csv.h"
#include "support/text.h"

namespace envhatch::cli {

namespace {

// The reason when a value does not fit the option's kind.
Result<> assign(Option& option, std::string_view value) {
  switch (option.kind) {
    case OptionKind::Text: *option.text = std::string(value); return {};
    case OptionKind::Boolean: {
      std::optional<bool> parsed = text::parseBoolWord(value);
      if (!parsed) return fail("parsing " + text::quote(value) + ": invalid syntax");
      *option.boolean = *parsed;
      return {};
    }
    case OptionKind::TextList: {
      std::vector<std::string> entries;
      // An empty value skips the CSV reader and means no entries, so "--path=" as the first use
      // still empties a preset list.
      if (!value.empty()) {
        Result<std::vector<std::string>> record = readCsvRecord(value);
        if (!record) return std::unexpected(record.error());
        entries = std::move(*record);
      }
      // `changed` still tells of earlier uses here, because setOptionValue sets it only after this
      // returns. With the preset {"preset"}, "-p a" gives {a} and then "--path=b,c" gives {a, b,
      // c}.
      if (!option.changed) {
        *option.list = std::move(entries);
      } else {
        option.list->insert(option.list->end(), entries.begin(), entries.end());
      }
      return {};
    }
  }
  return {};
}

// Without the cast a byte above 0x7F would turn negative where char is signed, and would no longer
// name the rune of that byte value.
std::string quoteLetter(char letter) { return text::quoteRune(static_cast<unsigned char>(letter)); }

// Good for one walk, as next_ only moves forward. It keeps references, so the set, the words and
// the callback must outlive it.
class Parser {
 public:
  Parser(const OptionSet& set, const std::vector<std::string>& words, const SecretValueSeen& seen)
      : set_(set), words_(words), seen_(seen) {}

  Result<ParsedWords> run() {
    ParsedWords parsed;
    while (next_ < words_.size()) {
      // From here on next_ is the word after the current one: next_ - 1 is the current word's
      // index, and next_ is where a separate value would stand.
      const std::string& word = words_[next_++];
      const OptionWord classified = classifyWord(word);
      switch (classified.kind) {
        case WordKind::Plain: parsed.args.push_back(word); break;
        case WordKind::EndOfOptions:
          parsed.terminated = true;
          // The rest is copied unread, so a second "--" becomes an argument.
          parsed.args.insert(parsed.args.end(), words_.begin() + static_cast<long>(next_),
                             words_.end());
          return parsed;
        case WordKind::Long:
          if (Result<> step = longOption(word, classified); !step) {
            return std::unexpected(step.error());
          }
          break;
        case WordKind::ShortGroup:
          if (Result<> step = shortGroup(classified.name); !step) {
            return std::unexpected(step.error());
          }
          break;
      }
    }
    return parsed;
  }

 private:
  Result<> longOption(const std::string& word, const OptionWord& classified) {
    // Catches "--=x" (empty name) and "---path" (name "-path"). A bare "--" does not get here, as
    // it is classified as the end of the options.
    if (classified.name.empty() || classified.name.front() == '-') {
      return fail("bad flag syntax: " + word);
    }
    Option* option = findLong(set_, classified.name);
    if (option == nullptr) return fail("unknown flag: --" + std::string(classified.name));

    std::string value;
    // A present but empty value counts: "--role=" sets the empty text and leaves the next word
    // alone.
    if (classified.value) {
      value = *classified.value;
      tellSecret(*option, next_ - 1, word.size() - classified.value->size());
    } else if (option->kind == OptionKind::Boolean) {
      value = "true";
    } else if (next_ < words_.size()) {
      // The next word is taken whatever it looks like, even "--engine" or "--". Its index must be
      // reported before next_ moves on.
      tellSecret(*option, next_, 0);
      value = words_[next_++];
    } else {
      return fail("flag needs an argument: " + word);
    }
    return setOptionValue(*option, value);
  }

  // `letters` is a view into the word before the one at next_.
  Result<> shortGroup(std::string_view letters) {
    const std::string& word = words_[next_ - 1];
    while (!letters.empty()) {
      // For compatibility a group is passed over from "test." on, not read as short forms.
      if (letters.starts_with("test.")) return {};
      char letter = letters.front();
      std::string_view rest = letters.substr(1);
      Option* option = findShort(set_, letter);
      if (option == nullptr) {
        // Names what is left of the group, not the whole word: "-uv" with a known boolean u
        // reports 'v' in -v.
        return fail("unknown shorthand flag: " + quoteLetter(letter) + " in -" +
                    std::string(letters));
      }
      std::string value;
      // Comes before the boolean case so that "-u=false" works. The size check leaves out a
      // trailing "=": "-e=" then takes "=" as its value, and "-u=" sets u and fails on the letter
      // "=".
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
        tellSecret(*option, next_ - 1, word.size() - value.size());
        rest = {};
      } else if (option->kind == OptionKind::Boolean) {
        value = "true";
      } else if (letters.size() > 1) {
        value = letters.substr(1);
        // The value runs to the end of the word, so its offset is the difference of the sizes: for
        // "-ekv2" it is 5 - 3 = 2.
        tellSecret(*option, next_ - 1, word.size() - value.size());
        rest = {};
      } else if (next_ < words_.size()) {
        tellSecret(*option, next_, 0);
        value = words_[next_++];
      } else {
        return fail("flag needs an argument: " + quoteLetter(letter) + " in -" +
                    std::string(letters));
      }
      Result<> set = setOptionValue(*option, value);
      if (!set) return set;
      letters = rest;
    }
    return {};
  }

  void tellSecret(const Option& option, size_t word, size_t offset) const {
    // Calling an empty std::function would throw, hence the test of seen_.
    if (option.secret && seen_) seen_(word, offset);
  }

  const OptionSet& set_;
  const std::vector<std::string>& words_;
  const SecretValueSeen& seen_;
  size_t next_ = 0;
};

}  // namespace

OptionWord classifyWord(std::string_view word) {
  // Also guards the reads of word[1] below, as "" and "-" return here.
  if (word.size() < 2 || word[0] != '-') return {};
  if (word == "--") return {WordKind::EndOfOptions, {}, std::nullopt};
  if (word[1] != '-') return {WordKind::ShortGroup, word.substr(1), std::nullopt};
  std::string_view rest = word.substr(2);
  // Only the first "=" separates, so "--path=a=b" has the value "a=b".
  const size_t equals = rest.find('=');
  if (equals == std::string_view::npos) return {WordKind::Long, rest, std::nullopt};
  return {WordKind::Long, rest.substr(0, equals), rest.substr(equals + 1)};
}

Option* findLong(const OptionSet& set, std::string_view name) {
  for (Option* option : set) {
    if (option->name == name) return option;
  }
  return nullptr;
}

Option* findShort(const OptionSet& set, char letter) {
  // 0 marks an option without a short form; without this check, letter 0 would match the first
  // such option.
  if (letter == 0) return nullptr;
  for (Option* option : set) {
    if (option->shorthand == letter) return option;
  }
  return nullptr;
}

// An unknown name yields false, so locate() treats it as an option that takes the next word.
bool isBooleanLong(const OptionSet& set, std::string_view name) {
  Option* option = findLong(set, name);
  return option != nullptr && option->kind == OptionKind::Boolean;
}

bool isBooleanShort(const OptionSet& set, char letter) {
  Option* option = findShort(set, letter);
  return option != nullptr && option->kind == OptionKind::Boolean;
}

Result<ParsedWords> parseOptions(const OptionSet& set, const std::vector<std::string>& words,
                                 const SecretValueSeen& seen) {
  return Parser(set, words, seen).run();
}

Result<> setOptionValue(Option& option, std::string_view value) {
  Result<> assigned = assign(option, value);
  if (!assigned) {
    return fail("invalid argument " + text::quote(value) + " for " +
                text::quote(optionNames(option)) + " flag: " + assigned.error().text);
  }
  // Set only on success: after a rejected first value, the next list value still replaces the
  // preset.
  option.changed = true;
  return {};
}

std::string optionNames(const Option& option) {
  if (option.shorthand != 0) return std::string("-") + option.shorthand + ", --" + option.name;
  return "--" + option.name;
}

}  // namespace envhatch::cli
