#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <cstring>
#include <vector>

#include "platform/dns.h"
#include "platform/dns_posix.h"

namespace envhatch::platform {

namespace {

// Resolver state of our own (res_n*), so that nothing global is touched.
class ResolverState {
 public:
  ResolverState() { std::memset(&state_, 0, sizeof state_); }
  ~ResolverState() {
    if (ready_) res_nclose(&state_);
  }
  ResolverState(const ResolverState&) = delete;
  ResolverState& operator=(const ResolverState&) = delete;

  bool init() {
    ready_ = res_ninit(&state_) == 0;
    return ready_;
  }
  res_state get() { return &state_; }

 private:
  struct __res_state state_;
  bool ready_ = false;
};

}  // namespace

Result<std::vector<SrvRecord>> readSrvAnswer(std::span<const unsigned char> answer) {
  auto malformed = [] { return fail("malformed DNS answer"); };
  ns_msg message;
  if (ns_initparse(answer.data(), static_cast<int>(answer.size()), &message) != 0) {
    return malformed();
  }
  std::vector<SrvRecord> records;
  int count = ns_msg_count(message, ns_s_an);
  for (int i = 0; i < count; ++i) {
    ns_rr record;
    if (ns_parserr(&message, ns_s_an, i, &record) != 0) return malformed();
    if (ns_rr_type(record) != ns_t_srv || ns_rr_class(record) != ns_c_in) continue;
    const unsigned char* data = ns_rr_rdata(record);
    if (ns_rr_rdlen(record) < 7) return malformed();
    SrvRecord srv;
    srv.priority = static_cast<std::uint16_t>(ns_get16(data));
    srv.weight = static_cast<std::uint16_t>(ns_get16(data + 2));
    srv.port = static_cast<std::uint16_t>(ns_get16(data + 4));
    char target[NS_MAXDNAME];
    if (dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0) {
      return malformed();
    }
    srv.target = target;
    records.push_back(std::move(srv));
  }
  return records;
}

Result<std::vector<SrvRecord>> lookupSrv(const std::string& name) {
  ResolverState resolver;
  if (!resolver.init()) return fail("lookup " + name + ": cannot read the resolver configuration");
  std::vector<unsigned char> answer(65536);
  int length = res_nquery(resolver.get(), name.c_str(), ns_c_in, ns_t_srv, answer.data(),
                          static_cast<int>(answer.size()));
  if (length < 0) {
    // No such name, or a name without SRV records: nothing to use, but not a fault.
    if (resolver.get()->res_h_errno == HOST_NOT_FOUND || resolver.get()->res_h_errno == NO_DATA) {
      return std::vector<SrvRecord>{};
    }
    return fail("lookup " + name + ": " + hstrerror(resolver.get()->res_h_errno));
  }
  Result<std::vector<SrvRecord>> records =
      readSrvAnswer(std::span<const unsigned char>(answer.data(), static_cast<size_t>(length)));
  if (!records) return fail("lookup " + name, records.error());
  return records;
}

}  // namespace envhatch::platform
