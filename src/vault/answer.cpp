/*
 * Turns the bodies of Vault's HTTP answers into envelopes, KV secrets and error texts. A
 * successful body is parsed, checked member by member and moved into a VaultAnswer, from which
 * kvSecretFromAnswer then takes the pairs and the version metadata. A failed answer goes through
 * makeApiError instead, and apiErrorText writes the result for the user. Large values are moved
 * rather than copied, so a parsed value must not be read as a whole once parts of it have been
 * taken.
 */
#include "vault/answer.h"

#include <charconv>
#include <set>
#include <utility>

#include "support/text.h"

namespace envhatch::vault {

namespace {

using json::Value;
using Kind = json::Value::Kind;

// A map member by its exact name; the last one wins when a name repeats.
const Value* findExact(const Value& object, std::string_view name) {
  const Value* found = nullptr;
  for (const json::Member& member : object.members) {
    if (member.name == name) found = &member.value;
  }
  return found;
}

// as_const picks the const overload above; without it the call would come back to this one
// forever. Casting const away again is allowed because the caller's object is not const.
Value* findExact(Value& object, std::string_view name) {
  return const_cast<Value*>(findExact(std::as_const(object), name));
}

// A member found without regard to case, to be moved out.
Value* findMember(Value& object, std::string_view name) {
  return const_cast<Value*>(json::findMember(object, name));
}

// The kind of a value in a KV answer, for error texts. The value itself is not written: on a
// version 1 mount these members are the stored secret's own (a key named "data" or
// "version"), and secrets never go into error texts.
std::string typeAndValue(const Value& value) {
  return std::string(json::kindName(value.kind)) + " (value not shown)";
}

// The whole number text must be an integer: "3" is read, while "1.5" and "1e3" stop before the end
// and fail. A value too large for long long fails as well, and `out` is left as it was when
// nothing could be stored.
bool readInteger(const Value& value, long long& out) {
  if (value.kind != Kind::Number) return false;
  const char* first = value.text.data();
  const char* last = first + value.text.size();
  auto [end, error] = std::from_chars(first, last, out);
  return error == std::errc() && end == last;
}

// One item that is not a string refuses the whole list. An empty array gives an empty list, which
// callers tell apart from nullopt.
std::optional<std::vector<std::string>> readTextList(const Value& value) {
  if (value.kind != Kind::Array) return std::nullopt;
  std::vector<std::string> texts;
  for (const Value& item : value.items) {
    if (item.kind != Kind::String) return std::nullopt;
    texts.push_back(item.text);
  }
  return texts;
}

// Names the kind that was found and never the value. Callers pass on only the error(), because
// their own Result holds another type.
Result<void> wrongMember(std::string_view name, const Value& value, std::string_view expected) {
  return fail("json: cannot unmarshal " + std::string(json::kindName(value.kind)) +
              " into answer member " + text::quote(name) + " of type " + std::string(expected));
}

// The envelope's members that this program knows; names match without regard to case. The
// caller moves the body itself in afterwards, so that it is not copied.
// The parts of the envelope are moved out of `body`, not copied.
Result<VaultAnswer> decodeEnvelope(Value& body, bool& empty) {
  VaultAnswer answer;
  // Stays true until a member holds something: a text that is not empty, a duration other than 0,
  // a true flag, or any map or list that is not null. So {"request_id":"","lease_duration":0}
  // counts as empty, but {"data":{}} does not. answerFrom uses this to tell an envelope from a
  // bare object.
  empty = true;
  if (body.kind == Kind::Null) return answer;
  if (body.kind != Kind::Object) {
    return fail("json: cannot unmarshal " + std::string(json::kindName(body.kind)) +
                " into an answer envelope");
  }
  // Of these three only the kind and whether they are empty matter; their texts are not kept in
  // the answer.
  for (const char* name : {"request_id", "lease_id", "mount_type"}) {
    const Value* member = json::findMember(body, name);
    if (member == nullptr || member->kind == Kind::Null) continue;
    if (member->kind != Kind::String)
      return std::unexpected(wrongMember(name, *member, "string").error());
    if (!member->text.empty()) empty = false;
  }
  if (const Value* member = json::findMember(body, "lease_duration");
      member != nullptr && member->kind != Kind::Null) {
    long long seconds = 0;
    if (!readInteger(*member, seconds)) {
      return std::unexpected(wrongMember("lease_duration", *member, "integer").error());
    }
    if (seconds != 0) empty = false;
  }
  if (const Value* member = json::findMember(body, "renewable");
      member != nullptr && member->kind != Kind::Null) {
    if (member->kind != Kind::Bool)
      return std::unexpected(wrongMember("renewable", *member, "bool").error());
    if (member->boolean) empty = false;
  }
  if (Value* member = findMember(body, "data"); member != nullptr && member->kind != Kind::Null) {
    if (member->kind != Kind::Object)
      return std::unexpected(wrongMember("data", *member, "map").error());
    answer.data = std::move(*member);
    // Must go with the move above: answerFrom takes the whole body as data only when `empty` is
    // still true, and by now the body has lost this member's value. The same holds for auth and
    // wrap_info below.
    empty = false;
  }
  if (const Value* member = json::findMember(body, "warnings");
      member != nullptr && member->kind != Kind::Null) {
    std::optional<std::vector<std::string>> warnings = readTextList(*member);
    if (!warnings)
      return std::unexpected(wrongMember("warnings", *member, "list of strings").error());
    answer.warnings = std::move(*warnings);
    empty = false;
  }
  if (Value* member = findMember(body, "auth"); member != nullptr && member->kind != Kind::Null) {
    if (member->kind != Kind::Object)
      return std::unexpected(wrongMember("auth", *member, "object").error());
    answer.auth = std::move(*member);
    empty = false;
  }
  if (Value* member = findMember(body, "wrap_info");
      member != nullptr && member->kind != Kind::Null) {
    if (member->kind != Kind::Object)
      return std::unexpected(wrongMember("wrap_info", *member, "object").error());
    answer.wrapInfo = std::move(*member);
    empty = false;
  }
  return answer;
}

// A range that runs past the end gives false rather than reading there, so this can be called
// before the length is known.
bool isDigits(std::string_view value, size_t from, size_t count) {
  if (from + count > value.size()) return false;
  for (size_t i = from; i < from + count; ++i) {
    if (value[i] < '0' || value[i] > '9') return false;
  }
  return true;
}

// The range must have passed isDigits first, since nothing is checked here. "2025" builds up as 2,
// 20, 202, 2025.
int number(std::string_view value, size_t from, size_t count) {
  int result = 0;
  for (size_t i = from; i < from + count; ++i) result = result * 10 + (value[i] - '0');
  return result;
}

// Members that are missing or null leave their field at its default, so an empty map gives default
// metadata. The first member of a wrong kind ends the reading with an error that names the member
// but not its value.
Result<VersionMetadata> decodeMetadata(const Value& source) {
  auto failure = [](std::string detail) {
    return fail("error decoding metadata from API response into VersionMetadata: " + detail);
  };
  VersionMetadata metadata;
  if (const Value* version = json::findMember(source, "version");
      version != nullptr && version->kind != Kind::Null) {
    if (!readInteger(*version, metadata.version)) {
      return failure("'version' expected an integer, got " + typeAndValue(*version));
    }
  }
  for (auto [name, target] : {std::pair{"created_time", &metadata.createdTime},
                              std::pair{"deletion_time", &metadata.deletionTime}}) {
    const Value* time = json::findMember(source, name);
    if (time == nullptr || time->kind == Kind::Null) continue;
    if (time->kind != Kind::String) {
      return failure("'" + std::string(name) + "' expected a time text, got " +
                     typeAndValue(*time));
    }
    // An empty deletion time means the version has none.
    if (time->text.empty() && std::string_view(name) == "deletion_time") continue;
    // An empty created_time is not skipped like an empty deletion_time; it comes here and is
    // refused.
    if (!isRfc3339(time->text)) {
      return failure("'" + std::string(name) + "' is not an RFC 3339 time");
    }
    *target = time->text;
  }
  if (const Value* destroyed = json::findMember(source, "destroyed");
      destroyed != nullptr && destroyed->kind != Kind::Null) {
    if (destroyed->kind != Kind::Bool) {
      return failure("'destroyed' expected a bool, got " + typeAndValue(*destroyed));
    }
    metadata.destroyed = destroyed->boolean;
  }
  return metadata;
}

}  // namespace

// Never fails: a body that cannot be read as Vault's error object is kept as raw text. A null
// body, or an object whose "errors" is missing or null, counts as decoded with no messages. An
// empty body, an array, or "errors" holding anything but strings ends up raw.
ApiError makeApiError(std::string method, std::string url, const net::HttpResponse& response) {
  ApiError error;
  error.method = std::move(method);
  error.url = std::move(url);
  error.status = response.status;
  error.nameSpace = response.header("X-Vault-Namespace");
  Result<Value> body = json::parseFirst(response.body);
  bool decoded = false;
  if (body && body->kind == Kind::Null) {
    decoded = true;
  } else if (body && body->kind == Kind::Object) {
    const Value* errors = json::findMember(*body, "errors");
    if (errors == nullptr || errors->kind == Kind::Null) {
      decoded = true;
    } else if (std::optional<std::vector<std::string>> texts = readTextList(*errors)) {
      error.errors = std::move(*texts);
      decoded = true;
    }
  }
  // Exactly one entry, even for an empty body; apiErrorText relies on that for the raw form.
  if (!decoded) {
    error.raw = true;
    error.errors = {response.body};
  }
  return error;
}

// The server's own texts are shown with their control characters escaped, and a body that is
// not Vault's error object only in part: it may be a whole page of anything.
std::string apiErrorText(const ApiError& error) {
  std::string out = "Error making API request.\n\n";
  if (!error.nameSpace.empty() && error.nameSpace != "root/") {
    out += "Namespace: " + text::escapeControls(error.nameSpace) + "\n";
  }
  out += "URL: " + error.method + " " + error.url + "\n";
  out += "Code: " + std::to_string(error.status) + ". " + (error.raw ? "Raw Message" : "Errors") +
         ":\n\n";
  if (error.raw && error.errors.size() == 1) {
    out += text::escapeControls(text::truncateForDisplay(error.errors[0], kShownBodyLimit));
  } else {
    std::string messages;
    // Nothing is put between messages, so "a" and "b" give "* a* b".
    for (const std::string& message : error.errors) messages += "* " + message;
    // Cut before escaping, so the limit counts the server's own bytes and the escaped text may
    // come out longer.
    out += text::escapeControls(text::truncateForDisplay(messages, kShownBodyLimit));
  }
  return out;
}

bool isBlank(std::string_view body) {
  // An empty body is "no answer" to readAnswer rather than an error, so it must not count as
  // blank.
  if (body.empty()) return false;
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

namespace {

// Takes the parsed value as its own, since parts of it, or all of it, are moved into the answer.
Result<std::optional<VaultAnswer>> answerFrom(Result<Value> parsed) {
  if (!parsed) return std::unexpected(parsed.error());
  bool empty = true;
  Result<VaultAnswer> answer = decodeEnvelope(*parsed, empty);
  if (!answer) return std::unexpected(answer.error());
  // decodeEnvelope has refused everything but objects and null, so the second test lets a
  // top-level null through as an answer without data.
  if (!empty || parsed->kind != Kind::Object) return std::optional<VaultAnswer>(std::move(*answer));

  // An envelope without any of its members: a bare object, read as a plain map.
  std::set<std::string> names;
  // A set, so that a repeated name counts once: a body with "errors" twice and nothing else still
  // has one name.
  for (const json::Member& member : parsed->members) names.insert(member.name);
  if (const Value* errors = findExact(*parsed, "errors")) {
    // Comes before the kind check, so "errors" standing alone means no answer whatever it holds.
    if (names.size() == 1) return std::nullopt;
    std::optional<std::vector<std::string>> texts = readTextList(*errors);
    if (!texts) {
      return fail("json: cannot unmarshal " + std::string(json::kindName(errors->kind)) +
                  " into \"errors\" of type list of strings");
    }
    // With other members beside it, "errors" makes the body a failure: ["x","y"] becomes the error
    // "x y".
    return fail(
        text::escapeControls(text::truncateForDisplay(text::join(*texts, " "), kShownBodyLimit)));
  }
  // Nothing has been moved out of the body when `empty` is true, so it is still whole here. The
  // object {} has no names and gives an answer without data.
  if (!names.empty()) answer->data = std::move(*parsed);
  return std::optional<VaultAnswer>(std::move(*answer));
}

}  // namespace

Result<std::optional<VaultAnswer>> readAnswer(std::string_view body) {
  if (body.empty()) return std::nullopt;
  return answerFrom(json::parseFirst(body));
}

Result<std::optional<VaultAnswer>> takeAnswer(std::string& body) {
  if (body.empty()) return std::nullopt;
  return answerFrom(json::parseFirstWiping(body));
}

// An answer without a data map is no error: it gives a secret with default metadata and no pairs,
// and the envelope stays readable in secret.answer. Names inside the data map must match exactly,
// unlike those of the envelope.
Result<KvSecret> kvSecretFromAnswer(VaultAnswer answer) {
  KvSecret secret;
  if (answer.data) {
    Value& dataMap = *answer.data;
    Value* inner = findExact(dataMap, "data");
    if (inner == nullptr) return fail("missing expected 'data' element");
    // Null is let through: it leaves secret.data unset while the metadata is still read, as for a
    // deleted version.
    if (inner->kind != Kind::Object && inner->kind != Kind::Null) {
      return fail("unexpected type for 'data' element: " + typeAndValue(*inner));
    }
    const Value* source = findExact(dataMap, "metadata");
    // Only a missing "metadata" is accepted; a null one is an error.
    if (source != nullptr && source->kind != Kind::Object) {
      return fail("unable to get version metadata: unexpected type for 'metadata' element: " +
                  typeAndValue(*source));
    }
    // Without a "metadata" member the data map itself is searched, so {"data":{},"version":7}
    // gives version 7.
    Result<VersionMetadata> metadata = decodeMetadata(source != nullptr ? *source : dataMap);
    if (!metadata) return fail("unable to get version metadata", metadata.error());
    secret.metadata = std::move(*metadata);
    // Moved, not copied: the pairs are the bulk of the answer.
    if (inner->kind == Kind::Object) secret.data = std::move(inner->members);
  }
  // Has to come last, because dataMap, inner and source all point into `answer`. The pairs moved
  // to secret.data are no longer in the envelope kept here.
  secret.answer = std::move(answer);
  return secret;
}

// Checks fixed positions first, then the calendar and clock ranges, then the optional fraction and
// the zone. The length test stands ahead of the single-character lookups so that these stay inside
// the text; 20 is the shortest form, 19 characters up to the seconds and a "Z".
bool isRfc3339(std::string_view value) {
  // 2006-01-02T15:04:05[.fraction](Z|+07:00)
  if (!isDigits(value, 0, 4) || value.size() < 20 || value[4] != '-' || !isDigits(value, 5, 2) ||
      value[7] != '-' || !isDigits(value, 8, 2) || value[10] != 'T' || !isDigits(value, 11, 2) ||
      value[13] != ':' || !isDigits(value, 14, 2) || value[16] != ':' || !isDigits(value, 17, 2)) {
    return false;
  }
  int year = number(value, 0, 4);
  int month = number(value, 5, 2);
  int day = number(value, 8, 2);
  if (month < 1 || month > 12) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gets its 29th day only in a leap year: 2024 gives 29, 2023 gives 28, and 1900 gives
  // 28 because it divides by 100 but not by 400.
  int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days) return false;
  if (number(value, 11, 2) > 23 || number(value, 14, 2) > 59 || number(value, 17, 2) > 59) {
    return false;
  }
  // The first character after the seconds, where either a fraction or the zone begins.
  size_t i = 19;
  if (i < value.size() && (value[i] == '.' || value[i] == ',')) {
    size_t start = ++i;
    while (i < value.size() && value[i] >= '0' && value[i] <= '9') ++i;
    // A separator needs at least one digit after it, so "19.Z" is refused.
    if (i == start) return false;
  }
  std::string_view zone = value.substr(i);
  if (zone == "Z") return true;
  // An offset is exactly six characters, as in "+09:00"; "+0900" has five and fails. The length
  // test also covers the lookups after it.
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !isDigits(zone, 1, 2) ||
      zone[3] != ':' || !isDigits(zone, 4, 2)) {
    return false;
  }
  return number(zone, 1, 2) <= 23 && number(zone, 4, 2) <= 59;
}

}  // namespace envhatch::vault
