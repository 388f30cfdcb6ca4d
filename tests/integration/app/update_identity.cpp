// The identity of the update tests' own builds of the program: the version they are compiled
// with, and the feed and the key the test made, from the environment. The program itself never
// reads these variables.
#include <cstdlib>

#include "app/identity.hpp"

namespace velmo::app {

const BuildIdentity& build_identity() {
    static const BuildIdentity identity = [] {
        auto env = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v ? v : "");
        };
        return BuildIdentity{VELMO_TEST_BUILD_VERSION, VELMO_TEST_BUILD_MAJOR,
                             env("VELMO_TEST_UPDATER_ENDPOINT"), env("VELMO_TEST_UPDATER_PUBKEY"), true};
    }();
    return identity;
}

}  // namespace velmo::app
