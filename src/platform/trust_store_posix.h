#pragma once

// Where the POSIX side looks for the system's trusted certificates, apart from the file system
// so that the choice is tested on its own.

#include <functional>
#include <string>

#include "platform/trust_store.h"

namespace envhatch::platform {

// The first bundle that `exists` of Debian and Ubuntu, Fedora and RHEL, SUSE, and RHEL's
// extracted store, and /etc/ssl/certs when it `exists`.
SystemTrustStore findTrustStoreFiles(const std::function<bool(const std::string& path)>& exists);

}  // namespace envhatch::platform
