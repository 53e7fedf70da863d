#include <windows.h>

#include <windns.h>

#include <memory>

#include "platform/dns.h"
#include "platform/windows_util.h"

namespace envhatch::platform {

namespace {

struct RecordListFree {
  void operator()(DNS_RECORDW* records) const {
    ::DnsRecordListFree(reinterpret_cast<PDNS_RECORD>(records), DnsFreeRecordList);
  }
};

}  // namespace

Result<std::vector<SrvRecord>> lookupSrv(const std::string& name) {
  DNS_RECORDW* found = nullptr;
  // The wide query fills wide records, whatever the narrow PDNS_RECORD of the header says.
  DNS_STATUS status = ::DnsQuery_W(windows::wide(name).c_str(), DNS_TYPE_SRV, DNS_QUERY_STANDARD,
                                   nullptr, reinterpret_cast<PDNS_RECORD*>(&found), nullptr);
  std::unique_ptr<DNS_RECORDW, RecordListFree> records(found);
  // No such name, or a name without SRV records: nothing to use, but not a fault.
  if (status == DNS_ERROR_RCODE_NAME_ERROR || status == DNS_INFO_NO_RECORDS) {
    return std::vector<SrvRecord>{};
  }
  if (status != 0) return fail("lookup " + name + ": " + windows::errorText(status));
  std::vector<SrvRecord> result;
  for (const DNS_RECORDW* record = records.get(); record != nullptr; record = record->pNext) {
    if (record->wType != DNS_TYPE_SRV || record->Flags.S.Section != DnsSectionAnswer) continue;
    SrvRecord srv;
    srv.priority = record->Data.SRV.wPriority;
    srv.weight = record->Data.SRV.wWeight;
    srv.port = record->Data.SRV.wPort;
    if (record->Data.SRV.pNameTarget != nullptr) {
      srv.target = windows::narrow(record->Data.SRV.pNameTarget);
    }
    result.push_back(std::move(srv));
  }
  return result;
}

}  // namespace envhatch::platform
