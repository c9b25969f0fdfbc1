#pragma once

// Test-only: lets the tests on Linux take the route the probe's channel takes on macOS.
namespace netcheck {

// Leaves out the resolver-file step when the probe opens its channel, so that c-ares reads the
// system's resolver configuration and then LOCALDOMAIN and RES_OPTIONS, as it does on macOS.
void skipResolverFileStepForTesting(bool skip);

// How many times the probe has opened its channel again without the resolver variables.
int channelReopensForTesting();

}  // namespace netcheck
