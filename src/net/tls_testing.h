#pragma once

// What tests read of a certificate set, whose OpenSSL objects stay inside tls.cpp.

#include <cstddef>

#include "net/tls.h"

namespace envhatch::net {

// How many certificates `set` holds.
std::size_t certificateCount(const CertificateSet& set);

}  // namespace envhatch::net
