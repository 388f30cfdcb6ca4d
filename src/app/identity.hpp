// What one build of the program is: its version, the major it was built as, and the update feed
// and the key its updates are signed with. The program links the definition below, made from the
// build's settings; the update tests link builds of their own that report other versions.
#pragma once

#include <cstdint>
#include <string>

namespace velmo::app {

struct BuildIdentity {
    std::string version;  // a semantic version
    std::uint64_t major = 0;
    std::string updater_endpoint;
    std::string updater_pubkey;               // base64 of a minisign public-key file
    bool insecure_updater_transport = false;  // plain http allowed for the feed and the download
};

const BuildIdentity& build_identity();

}  // namespace velmo::app
