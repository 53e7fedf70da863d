#include "net/srv.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <thread>
#include <utility>

#include "net/url.h"

namespace envhatch::net {

std::vector<platform::SrvRecord> orderSrvRecords(std::vector<platform::SrvRecord> records,
                                                 const std::function<double()>& random) {
  std::stable_sort(records.begin(), records.end(),
                   [](const platform::SrvRecord& a, const platform::SrvRecord& b) {
                     return a.priority < b.priority;
                   });
  for (auto group = records.begin(); group != records.end();) {
    auto end = std::find_if(group, records.end(), [&](const platform::SrvRecord& record) {
      return record.priority != group->priority;
    });
    // Weighted choice without replacement: each pick takes the record on which a random point
    // of the remaining weights falls; records of weight 0 keep their order at the end.
    std::uint64_t sum = 0;
    for (auto it = group; it != end; ++it) sum += it->weight;
    for (auto first = group; sum > 0 && end - first > 1; ++first) {
      auto point = static_cast<std::uint64_t>(random() * static_cast<double>(sum));
      if (point >= sum) point = sum - 1;
      std::uint64_t running = 0;
      for (auto it = first; it != end; ++it) {
        running += it->weight;
        if (running > point) {
          std::rotate(first, it, it + 1);
          break;
        }
      }
      sum -= first->weight;
    }
    group = end;
  }
  return records;
}

namespace {

// The result of `lookup` for `name`, waited for at most `within`; nullopt when that time runs
// out first.
std::optional<Result<std::vector<platform::SrvRecord>>> lookupSrvWithin(
    const SrvLookup& lookup, std::string name, std::optional<std::chrono::nanoseconds> within) {
  using Records = Result<std::vector<platform::SrvRecord>>;
  if (!within) return lookup(name);
  if (*within <= std::chrono::nanoseconds::zero()) return std::nullopt;
  // The resolver knows nothing of our time limit, so it runs on a thread that may be left
  // behind.
  std::promise<Records> promise;
  std::future<Records> result = promise.get_future();
  std::thread([lookup, name = std::move(name), promise = std::move(promise)]() mutable {
    promise.set_value(lookup(name));
  }).detach();
  // Waited for in steps, so that a far deadline never overflows the clock inside the wait.
  for (std::chrono::nanoseconds left = *within; left > std::chrono::nanoseconds::zero();) {
    std::chrono::nanoseconds step = std::min<std::chrono::nanoseconds>(left, std::chrono::hours(1));
    if (result.wait_for(step) == std::future_status::ready) return result.get();
    left -= step;
  }
  return std::nullopt;
}

}  // namespace

SrvTarget findSrvTarget(const SrvLookup& lookup, const std::function<double()>& random,
                        std::string_view hostname, std::optional<std::chrono::nanoseconds> within) {
  auto records = lookupSrvWithin(lookup, "_http._tcp." + std::string(hostname), within);
  if (!records) return SrvTarget{true, std::nullopt};
  // A failed lookup or one without records leaves the connection to the address.
  if (!*records || (*records)->empty()) return {};
  platform::SrvRecord first = orderSrvRecords(std::move(**records), random).front();
  // A target of "." says that the service is not offered there. The name may come with the
  // root's trailing dot, which a connection address does not carry.
  std::string_view target = first.target;
  while (target.ends_with('.')) target.remove_suffix(1);
  if (target.empty()) return {};
  return SrvTarget{false, joinHostPort(target, std::to_string(first.port))};
}

}  // namespace envhatch::net
