#pragma once

// The POSIX side's reader of DNS answers, apart from the resolver so that it is tested and
// fuzzed on its own.

#include <span>
#include <vector>

#include "platform/dns.h"
#include "support/error.h"

namespace envhatch::platform {

// The SRV records (class IN) of the answer section of the DNS message `answer`, in message
// order; records of other types there are skipped. Fails with "malformed DNS answer" when the
// message, a record or a target name does not read.
Result<std::vector<SrvRecord>> readSrvAnswer(std::span<const unsigned char> answer);

}  // namespace envhatch::platform
