#pragma once

// The parts of the client that tests reach without a network.

#include <memory>
#include <optional>
#include <string_view>

#include "platform/environment.h"
#include "support/error.h"
#include "vault/operation.h"
#include "vault/records.h"

namespace envhatch::vault {

class VaultClient;  // vault/client.h

// Creates the client as newVaultClient does, but sends every request through `transfers`,
// which must outlive it.
Result<std::unique_ptr<VaultClient>> newVaultClientWithTransfers(
    const platform::Environment& environment, ClientHooks hooks, net::Transfers& transfers);

// What apiWrite makes of an operation's outcome.
Result<std::optional<VaultAnswer>> finishWrite(const Outcome& outcome);

// What readKvSecret makes of an operation's outcome; `location` is "<mount>/data/<path>".
// A successful answer's body is taken (takeAnswer): it is left wiped and empty.
Result<KvSecret> finishKvRead(std::string_view location, Outcome& outcome);

}  // namespace envhatch::vault
