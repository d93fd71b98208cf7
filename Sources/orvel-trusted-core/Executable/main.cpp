// orvel-trusted-core: the root daemon of the trusted core. It takes no
// arguments and always works on the system root "/". Its gate holds no
// sync-agent activation authority, so every start-up composes and recovers
// the protected stores and then ends refused, with status 70.
#include "orvel-trusted-core/TrustedCoreDaemon.hpp"

int main() {
    using orvel::orvel_trusted_core::TrustedCoreDaemon;
    using orvel::orvel_trusted_core::TrustedCoreDaemonDeployment;
    TrustedCoreDaemon::run(TrustedCoreDaemonDeployment::released());
}
