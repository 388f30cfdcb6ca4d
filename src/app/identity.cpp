/*
 * Builds the identity from the build settings on first call, then shares it.
 */
#include "app/identity.hpp"

#include "app/build_settings.hpp"

namespace velmo::app {

const BuildIdentity& build_identity() {
    static const BuildIdentity identity{kVersion, kBuildMajor, kUpdaterEndpoint, kUpdaterPubkey, false};
    return identity;
}

}  // namespace velmo::app
