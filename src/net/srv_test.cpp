#include "net/srv.h"

#include <gtest/gtest.h>

namespace envhatch::net {
namespace {

TEST(OrderSrvRecords, LowestPriorityFirstThenByWeight) {
  using platform::SrvRecord;
  std::vector<SrvRecord> records = {
      {20, 0, 1, "backup"}, {10, 1, 2, "light"}, {10, 3, 3, "heavy"}, {10, 0, 4, "zero"}};
  auto targets = [](const std::vector<SrvRecord>& ordered) {
    std::vector<std::string> names;
    for (const SrvRecord& record : ordered) names.push_back(record.target);
    return names;
  };
  // A random point in the first quarter of the weights falls on "light", beyond it on "heavy";
  // a weight of zero is only ever taken last within its priority.
  EXPECT_EQ(targets(orderSrvRecords(records, [] { return 0.1; })),
            (std::vector<std::string>{"light", "heavy", "zero", "backup"}));
  EXPECT_EQ(targets(orderSrvRecords(records, [] { return 0.3; })),
            (std::vector<std::string>{"heavy", "light", "zero", "backup"}));
  EXPECT_EQ(targets(orderSrvRecords(records, [] { return 0.999999; })),
            (std::vector<std::string>{"heavy", "light", "zero", "backup"}));
  EXPECT_TRUE(orderSrvRecords({}, [] { return 0.5; }).empty());
}

}  // namespace
}  // namespace envhatch::net
