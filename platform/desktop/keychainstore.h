#pragma once

#include "platform/secretstore.h"

// The secret store through QtKeychain, in the secret host only (secrethost.cpp): its
// back end (libsecret, and GIO under it) is never mapped into the client.
namespace keychainstore {

secretstore::Answer read(const QString& service, const QString& name);
bool write(const QString& service, const QString& name, const QString& secret);

} // namespace keychainstore
