// Wires a session's MLS client to the node: the token provider it takes its
// identity token and MLS signature keys from, the verifier that checks other
// members' tokens, and the application's group-state store. The session
// controller calls these when it builds a session's `Mls` (Part of session
// start), so the MLS component itself needs neither auth nor persistence.
#pragma once

#include <memory>

#include "auth/auth_provider.h"
#include "mls/mls.h"
#include "persistence/group_state_store.h"

namespace vorn::session {

// The provider is shared with the node; installing fresh MLS keys replaces it
// in place, so later tokens carry the new public key.
mls::TokenSource token_source(std::shared_ptr<auth::AuthProvider> provider);
mls::ClaimsVerifier claims_verifier(auth::AuthVerifier verifier);
// The encrypted view of the store when it is persistent; memory otherwise.
mls::MlsStorage group_storage(persistence::GroupStateStore store);

}  // namespace vorn::session
