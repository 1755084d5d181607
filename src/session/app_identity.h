// The application's MLS identity across restarts.
//
// An application whose identity provider holds an MLS signature key pair keeps it
// in its encrypted store under "app-identity". The session layer restores it once
// while it is built, before it asks the provider for the identity text its name's
// id is derived from; the moderator's and participant's state persistence write it
// again each time they store their session record. Failures are logged, never
// returned: a failed restore keeps the provider as given, a failed write keeps the
// stored value. The record holds the private key: it appears in no log line.
#pragma once

#include "auth/auth_provider.h"
#include "persistence/store.h"

namespace vorn::session {

// The provider to use from now on: `provider` itself, or a copy that carries the
// stored identity.
auth::AuthProvider restore_app_identity(const persistence::EncryptedStore& store, auth::AuthProvider provider);

// Writes the provider's identity under "app-identity"; a provider without one
// (a static token, or no key pair yet) writes nothing.
void persist_app_identity(const persistence::EncryptedStore& store, const auth::AuthProvider& provider);

}  // namespace vorn::session
