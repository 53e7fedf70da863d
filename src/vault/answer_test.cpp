/*
 * Pins down how answer bodies are read and how failures are worded, mostly through tables of
 * bodies with the exact text expected. The error tests build an HttpResponse and send it through
 * makeApiError and apiErrorText together. The reading tests call readAnswer directly, and the KV
 * tests go through kvFrom, which joins readAnswer to kvSecretFromAnswer. Because whole texts are
 * compared, a change of wording in answer.cpp has to be made here too.
 */
#include "vault/answer.h"

#include <gtest/gtest.h>

namespace envhatch::vault {
namespace {

// Builds a response with only the parts that makeApiError reads: status, body and headers.
net::HttpResponse answerOf(int status, std::string body, std::vector<net::Header> headers = {}) {
  net::HttpResponse response;
  response.status = status;
  response.body = std::move(body);
  response.headers = std::move(headers);
  return response;
}

// Covers both forms of the text. {"other":1} is an object without "errors", so it is shown as
// decoded with an empty list, while {"errors":[1]} holds no strings and is shown whole as a raw
// message. The messages "a" and "b" run together as "* a* b".
TEST(ApiErrorText, ReadsLikeVaultTools) {
  const std::string url = "https://127.0.0.1:8200/v1/kv/data/app";
  struct Case {
    const char* what;
    net::HttpResponse response;
    std::string text;
  };
  const Case cases[] = {
      {"one message", answerOf(403, "{\"errors\":[\"permission denied\"]}\n"),
       "Error making API request.\n\nURL: GET " + url +
           "\nCode: 403. Errors:\n\n* permission denied"},
      {"messages run together", answerOf(400, R"({"errors":["a","b"]})"),
       "Error making API request.\n\nURL: GET " + url + "\nCode: 400. Errors:\n\n* a* b"},
      {"no messages", answerOf(404, "{\"errors\":[]}\n"),
       "Error making API request.\n\nURL: GET " + url + "\nCode: 404. Errors:\n\n"},
      {"errors member missing", answerOf(500, R"({"other":1})"),
       "Error making API request.\n\nURL: GET " + url + "\nCode: 500. Errors:\n\n"},
      {"body not JSON", answerOf(502, "<html>bad gateway</html>"),
       "Error making API request.\n\nURL: GET " + url +
           "\nCode: 502. Raw Message:\n\n<html>bad gateway</html>"},
      {"empty body", answerOf(503, ""),
       "Error making API request.\n\nURL: GET " + url + "\nCode: 503. Raw Message:\n\n"},
      {"errors not texts", answerOf(400, R"({"errors":[1]})"),
       "Error making API request.\n\nURL: GET " + url +
           "\nCode: 400. Raw Message:\n\n{\"errors\":[1]}"},
      {"namespace shown", answerOf(403, R"({"errors":["x"]})", {{"X-Vault-Namespace", "team/"}}),
       "Error making API request.\n\nNamespace: team/\nURL: GET " + url +
           "\nCode: 403. Errors:\n\n* x"},
      {"root namespace hidden",
       answerOf(403, R"({"errors":["x"]})", {{"x-vault-namespace", "root/"}}),
       "Error making API request.\n\nURL: GET " + url + "\nCode: 403. Errors:\n\n* x"},
  };
  for (const Case& c : cases) {
    // Adds the case's description to any failure, since all cases share the same check.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(apiErrorText(makeApiError("GET", url, c.response)), c.text);
  }
}

TEST(ApiErrorText, ShowsServerTextsSafely) {
  const std::string url = "http://h:1/v1/x";
  const std::string head = "Error making API request.\n\nURL: GET " + url + "\nCode: ";
  // Terminal control sequences arrive escaped; line feeds and tabs stay.
  EXPECT_EQ(apiErrorText(makeApiError(
                "GET", url,
                answerOf(403, R"({"errors":["\u001b]0;owned\u0007\nline\ttab\u009b2J"]})",
                         {{"X-Vault-Namespace", "ns\x1b[2J"}}))),
            "Error making API request.\n\nNamespace: ns\\x1b[2J\nURL: GET " + url +
                "\nCode: 403. Errors:\n\n* \\x1b]0;owned\\x07\nline\ttab\\u009b2J");
  // Not JSON, so it takes the raw path; carriage return and DEL are escaped there as well.
  EXPECT_EQ(apiErrorText(makeApiError("GET", url, answerOf(502, "a\rb\x7f"))),
            head + "502. Raw Message:\n\na\\x0db\\x7f");
  // Bytes of the C1 range that are not UTF-8 (CSI, OSC, ST) in a body that is not JSON and
  // in the namespace header.
  EXPECT_EQ(apiErrorText(makeApiError("GET", url,
                                      answerOf(403,
                                               "\x9b"
                                               "2J\x9d"
                                               "0;owned\x9c",
                                               {{"X-Vault-Namespace",
                                                 "ns\x9b"
                                                 "2J/"}}))),
            "Error making API request.\n\nNamespace: ns\\x9b2J/\nURL: GET " + url +
                "\nCode: 403. Raw Message:\n\n\\x9b2J\\x9d0;owned\\x9c");
  // Only the first 64 KiB of a long body, cut between characters.
  std::string body = std::string(kShownBodyLimit - 1, 'x') + "\xC3\xA9" + std::string(1000, 'y');
  // The limit of 65536 bytes falls inside the two-byte character that follows 65535 x's. The cut
  // moves back in front of it, which leaves out 2 + 1000 = 1002 bytes.
  EXPECT_EQ(apiErrorText(makeApiError("GET", url, answerOf(502, body))),
            head + "502. Raw Message:\n\n" + std::string(kShownBodyLimit - 1, 'x') +
                "\n... (1002 more bytes not shown)");
}

// Only the first JSON value is read, so the text after the closing brace does no harm. "Data" with
// a capital still fills the data member.
TEST(ReadAnswer, ReadsEnvelope) {
  Result<std::optional<VaultAnswer>> answer =
      readAnswer(R"({"request_id":"r","lease_duration":0,"Data":{"k":1.50},"warnings":["w1"],)"
                 R"("auth":{"client_token":"t"},"wrap_info":null} trailing text)");
  ASSERT_TRUE(answer) << answer.error().text;
  ASSERT_TRUE(*answer);
  const VaultAnswer& got = **answer;
  ASSERT_TRUE(got.data);
  ASSERT_EQ(got.data->members.size(), 1u);
  // The number keeps the spelling it had in the body, including its last zero.
  EXPECT_EQ(got.data->members[0].value.text, "1.50");
  EXPECT_EQ(got.warnings, std::vector<std::string>{"w1"});
  EXPECT_TRUE(got.auth);
  // A null member counts as missing.
  EXPECT_FALSE(got.wrapInfo);
}

// Separates the three results of readAnswer: an error, no answer, and an answer. Here "errors"
// alone is no answer, but beside another member it becomes the error. White space is not an empty
// body, so it reaches the parser and fails with "EOF".
TEST(ReadAnswer, FollowsBodyRules) {
  struct Case {
    const char* what;
    const char* body;
    bool answered;      // when no error: whether an answer came
    const char* error;  // nullptr: no error
  };
  // The case of empty envelope members still expects an answer: nothing in it counts as content,
  // so the object is taken as a plain map.
  const Case cases[] = {
      {"empty body", "", false, nullptr},
      {"white space", " \n", false, "EOF"},
      {"errors alone", "{\"errors\":[]}\n", false, nullptr},
      {"errors beside other members", R"({"errors":["x","y"],"other":1})", false, "x y"},
      {"bare object becomes data", R"({"foo":"bar"})", true, nullptr},
      {"empty envelope members", R"({"request_id":"","data":null,"lease_duration":0})", true,
       nullptr},
      {"top-level null", "null", true, nullptr},
      {"array", "[1]", false, "json: cannot unmarshal array into an answer envelope"},
      {"warnings of wrong kind", R"({"warnings":"w"})", false,
       "json: cannot unmarshal string into answer member \"warnings\" of type list of strings"},
      {"data of wrong kind", R"({"data":[1]})", false,
       "json: cannot unmarshal array into answer member \"data\" of type map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::optional<VaultAnswer>> answer = readAnswer(c.body);
    // `answered` has no meaning for these cases, as there is no value to look at.
    if (c.error != nullptr) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().text, c.error);
    } else {
      ASSERT_TRUE(answer) << answer.error().text;
      EXPECT_EQ(answer->has_value(), c.answered);
    }
  }
}

TEST(ReadAnswer, BareObjectBecomesData) {
  Result<std::optional<VaultAnswer>> answer = readAnswer(R"({"request_id":"","data":null})");
  ASSERT_TRUE(answer && *answer);
  ASSERT_TRUE((*answer)->data);
  // All of the body becomes data, even the member named "data" with its null. The expected text
  // has the names in the order json::write gives them, not in that of the body.
  EXPECT_EQ(json::write(*(*answer)->data), R"({"data":null,"request_id":""})");
}

// Runs a body through both steps. A body that is no answer is replaced by an empty VaultAnswer,
// which gives a secret without data and not an error.
Result<KvSecret> kvFrom(const char* body) {
  Result<std::optional<VaultAnswer>> answer = readAnswer(body);
  if (!answer) return std::unexpected(answer.error());
  return kvSecretFromAnswer(answer->value_or(VaultAnswer{}));
}

// The pairs must come out in the order of the body and with their numbers as written: 1e3 is not
// turned into 1000, and 12345678901234567890 is beyond the range of long long, so any conversion
// to it would fail. Both members named "a" are kept.
TEST(KvSecretFromAnswer, ReadsDataAndMetadata) {
  Result<KvSecret> secret = kvFrom(
      R"({"data":{"data":{"port":8080,"f":1.50,"e":1e3,"big":12345678901234567890,"a":"x","a":"y"},)"
      R"("metadata":{"created_time":"2025-01-03T23:37:19.65449147Z","custom_metadata":null,)"
      R"("deletion_time":"","destroyed":false,"version":3}}})");
  ASSERT_TRUE(secret) << secret.error().text;
  ASSERT_TRUE(secret->data);
  std::vector<std::string> seen;
  for (const json::Member& member : *secret->data)
    seen.push_back(member.name + "=" + member.value.text);
  EXPECT_EQ(seen, (std::vector<std::string>{"port=8080", "f=1.50", "e=1e3",
                                            "big=12345678901234567890", "a=x", "a=y"}));
  EXPECT_EQ(secret->metadata.version, 3);
  EXPECT_EQ(secret->metadata.createdTime, "2025-01-03T23:37:19.65449147Z");
  // The empty deletion time in the body is accepted and leaves the field empty.
  EXPECT_EQ(secret->metadata.deletionTime, "");
  EXPECT_FALSE(secret->metadata.destroyed);
}

// A null inner "data" is valid and leaves secret.data unset, while the metadata beside it is still
// read in full.
TEST(KvSecretFromAnswer, DeletedVersionHasNoData) {
  Result<KvSecret> secret =
      kvFrom(R"({"data":{"data":null,"metadata":{"created_time":"2023-12-13T10:02:50.823640388Z",)"
             R"("deletion_time":"2023-12-13T10:02:58.636595415Z","destroyed":true,"version":2}}})");
  ASSERT_TRUE(secret) << secret.error().text;
  EXPECT_FALSE(secret->data);
  EXPECT_EQ(secret->metadata.deletionTime, "2023-12-13T10:02:58.636595415Z");
  EXPECT_TRUE(secret->metadata.destroyed);
}

// The wrap_info object makes this a real envelope, so the body is not taken as a bare map and
// there is no data to look into. The envelope must still be reachable through secret.answer.
TEST(KvSecretFromAnswer, WithoutDataMapGivesNoDataAndNoError) {
  Result<KvSecret> secret = kvFrom(R"({"wrap_info":{"token":"w","ttl":300}})");
  ASSERT_TRUE(secret) << secret.error().text;
  EXPECT_FALSE(secret->data);
  EXPECT_TRUE(secret->answer.wrapInfo);
}

// "version" stands directly beside the inner "data" here, so the metadata is read from the data
// map itself.
TEST(KvSecretFromAnswer, MetadataFromDataMapWhenNoMetadataMember) {
  Result<KvSecret> secret = kvFrom(R"({"data":{"data":{"k":"v"},"version":7}})");
  ASSERT_TRUE(secret) << secret.error().text;
  EXPECT_EQ(secret->metadata.version, 7);
}

// Each case stops at a different check, and the prefixes show how far it came: a wrong inner
// "data" fails before any metadata is read, so its text lacks "unable to get version metadata". A
// null "metadata" is refused although a missing one is not. For the version 1.5 the integer
// reading stops at the point, and the error says "number" without showing it.
TEST(KvSecretFromAnswer, ReportsMalformedSecrets) {
  struct Case {
    const char* what;
    const char* body;
    const char* error;
  };
  const Case cases[] = {
      {"version 1 mount", R"({"data":{"k":"v"},"lease_duration":2764800})",
       "missing expected 'data' element"},
      // On a version 1 mount these members are the stored secret's; their values stay out.
      {"version 1 secret with a key named data", R"({"data":{"data":"hunter2"}})",
       "unexpected type for 'data' element: string (value not shown)"},
      {"version 1 secret with a key named version", R"({"data":{"data":{},"version":"1.2.3"}})",
       "unable to get version metadata: error decoding metadata from API response into "
       "VersionMetadata: 'version' expected an integer, got string (value not shown)"},
      {"inner data not a map", R"({"data":{"data":"text"}})",
       "unexpected type for 'data' element: string (value not shown)"},
      {"metadata not a map", R"({"data":{"data":{},"metadata":[1]}})",
       "unable to get version metadata: unexpected type for 'metadata' element: array (value not "
       "shown)"},
      {"metadata null", R"({"data":{"data":{},"metadata":null}})",
       "unable to get version metadata: unexpected type for 'metadata' element: null (value not "
       "shown)"},
      {"version text", R"({"data":{"data":{},"metadata":{"version":"3"}}})",
       "unable to get version metadata: error decoding metadata from API response into "
       "VersionMetadata: 'version' expected an integer, got string (value not shown)"},
      {"version fraction", R"({"data":{"data":{},"metadata":{"version":1.5}}})",
       "unable to get version metadata: error decoding metadata from API response into "
       "VersionMetadata: 'version' expected an integer, got number (value not shown)"},
      {"created time not RFC 3339",
       R"({"data":{"data":{},"metadata":{"created_time":"yesterday"}}})",
       "unable to get version metadata: error decoding metadata from API response into "
       "VersionMetadata: 'created_time' is not an RFC 3339 time"},
      {"destroyed text", R"({"data":{"data":{},"metadata":{"destroyed":"true"}}})",
       "unable to get version metadata: error decoding metadata from API response into "
       "VersionMetadata: 'destroyed' expected a bool, got string (value not shown)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<KvSecret> secret = kvFrom(c.body);
    // Has to stop the test when no error came, since error() is read next.
    ASSERT_FALSE(secret);
    EXPECT_EQ(secret.error().text, c.error);
  }
}

// The accepted texts cover "Z", a fraction with a positive offset, and a leap day with a negative
// one.
TEST(IsRfc3339, AcceptsOnlyDateTimesWithZone) {
  for (const char* good :
       {"2025-01-03T23:37:19Z", "2025-01-03T23:37:19.5+09:00", "2024-02-29T00:00:00-00:30"}) {
    EXPECT_TRUE(isRfc3339(good)) << good;
  }
  // Each of these breaks a rule of its own: among others a space in place of "T", month 13, 29
  // February in the common year 2023, hour 24, no zone, a point without digits, and an offset
  // without its colon.
  for (const char* bad : {"", "2025-01-03", "2025-01-03 23:37:19Z", "2025-13-01T00:00:00Z",
                          "2023-02-29T00:00:00Z", "2025-01-03T24:00:00Z", "2025-01-03T23:37:19",
                          "2025-01-03T23:37:19.Z", "2025-01-03T23:37:19+0900"}) {
    EXPECT_FALSE(isRfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace envhatch::vault
