#include "platform/dns_posix.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace envhatch::platform {
namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<unsigned char>(value >> 8));
  out.push_back(static_cast<unsigned char>(value & 0xff));
}

// A name in wire form: its labels, then the root's empty label.
Bytes wireName(const std::string& name) {
  Bytes out;
  size_t begin = 0;
  while (begin < name.size()) {
    size_t end = name.find('.', begin);
    if (end == std::string::npos) end = name.size();
    out.push_back(static_cast<unsigned char>(end - begin));
    out.insert(out.end(), name.begin() + static_cast<long>(begin),
               name.begin() + static_cast<long>(end));
    begin = end + 1;
  }
  out.push_back(0);
  return out;
}

struct Record {
  std::uint16_t type = 33;  // SRV
  Bytes data;
};

Bytes srvData(std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
              const Bytes& target) {
  Bytes out;
  for (std::uint16_t value : {priority, weight, port}) put16(out, value);
  out.insert(out.end(), target.begin(), target.end());
  return out;
}

// An answer to the SRV question for _http._tcp.vault.test as a server sends it: each answer
// record names the question by a pointer to it.
Bytes answer(const std::vector<Record>& records) {
  Bytes out;
  for (std::uint16_t value : {0x5e11, 0x8180, 1, static_cast<int>(records.size()), 0, 0})
    put16(out, static_cast<std::uint16_t>(value));
  Bytes question = wireName("_http._tcp.vault.test");
  out.insert(out.end(), question.begin(), question.end());
  put16(out, 33);
  put16(out, 1);
  for (const Record& record : records) {
    put16(out, 0xc00c);  // the name at offset 12: the question's
    put16(out, record.type);
    put16(out, 1);  // class IN
    put16(out, 0);  // TTL
    put16(out, 600);
    put16(out, static_cast<std::uint16_t>(record.data.size()));
    out.insert(out.end(), record.data.begin(), record.data.end());
  }
  return out;
}

TEST(ReadSrvAnswer, ReadsTheSrvRecordsOfTheAnswerSection) {
  // A target may also point into the message: here to "vault.test" within the question.
  Bytes pointer = {0xc0, 12 + 11};
  Bytes message = answer({{33, srvData(10, 5, 8200, wireName("node-a.test"))},
                          {5, wireName("alias.test")},  // a CNAME: skipped
                          {33, srvData(20, 0, 8201, pointer)},
                          {33, srvData(1, 1, 0, wireName(""))}});
  Result<std::vector<SrvRecord>> records = readSrvAnswer(message);
  ASSERT_TRUE(records) << records.error().text;
  ASSERT_EQ(records->size(), 3u);
  const SrvRecord expected[] = {{10, 5, 8200, "node-a.test"},
                                {20, 0, 8201, "vault.test"},
                                {1, 1, 0, ""}};  // the root name: written as the empty text
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*records)[i].priority, expected[i].priority);
    EXPECT_EQ((*records)[i].weight, expected[i].weight);
    EXPECT_EQ((*records)[i].port, expected[i].port);
    EXPECT_EQ((*records)[i].target, expected[i].target);
  }

  Result<std::vector<SrvRecord>> none = readSrvAnswer(answer({}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReadSrvAnswer, RefusesMalformedAnswers) {
  Bytes whole = answer({{33, srvData(10, 5, 8200, wireName("node-a.test"))}});
  Bytes cutShort(whole.begin(), whole.end() - 4);
  Bytes headerOnly(whole.begin(), whole.begin() + 12);
  Bytes targetCut = answer({{33, srvData(10, 5, 8200, {6, 'n', 'o'})}});
  Bytes shortData = answer({{33, {0, 10, 0, 5, 0x20, 0x08}}});
  // A target whose pointer leads back to itself.
  Bytes loop = answer({{33, srvData(10, 5, 8200, {0xc0, 0})}});
  loop.back() = static_cast<unsigned char>(loop.size() - 2);
  struct Case {
    const char* what;
    Bytes message;
  };
  const Case cases[] = {
      {"cut inside the record", cutShort},      {"records announced but missing", headerOnly},
      {"target beyond the message", targetCut}, {"record data without target", shortData},
      {"target that points at itself", loop},   {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<std::vector<SrvRecord>> records = readSrvAnswer(c.message);
    ASSERT_FALSE(records);
    EXPECT_EQ(records.error().text, "malformed DNS answer");
  }
}

}  // namespace
}  // namespace envhatch::platform
