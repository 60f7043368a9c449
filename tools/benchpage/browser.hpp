// The figures of the page's section on the browser path: the same games
// through a WebSocket bridge (lighttpd over ws and wss, websockify) beside
// TCP, the hold, the targets.
#pragma once

#include "runs.hpp"
#include "template.hpp"

namespace benchpage {

// The placeholders of "The browser path" from the set's runs:
// browser-*.json, and beside them NAME.skipped (why a run was not made),
// NAME.err and NAME.bridge.log (why one could not be made, when its JSON has
// no verdict), browser-load-start and browser-load-end.
void browser_fields(run_set &s, fields &out);

} // namespace benchpage
