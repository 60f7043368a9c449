// The figures of the page's sections on the server's load and on what
// bounds the design: the machine, the tables of runs against the server and
// their baselines, the idle hold, the targets.
#pragma once

#include "runs.hpp"
#include "template.hpp"

namespace benchpage {

// The hard limit on this process's descriptors, -1 for none.
long descriptor_hard_limit();

// The placeholders of the server's sections and of "What bounds the design"
// from the set's runs: NAME.json each, NAME.socat-skipped (why a socat
// baseline was left out), load-start and load-end (the machine's load
// average), cores-2core (the cores of the two-core runs).
void load_fields(run_set &s, fields &out);

} // namespace benchpage
