#include "platform/trust_store.h"

namespace envhatch::platform {

std::optional<std::vector<std::string>> systemRootCertificates() { return std::nullopt; }

}  // namespace envhatch::platform
