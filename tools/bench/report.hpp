// virez-bench's report: the figures of a run beside its baselines, as a
// table or as one JSON object, and the JSON of an attack (report.cpp).
#pragma once

#include "attack.hpp"
#include "options.hpp"
#include "run.hpp"

namespace bench {

// Whether any check of the run failed.
bool failed(const result &r);
// The run through the server beside its baselines, each absent when null.
void report_json(const options &opt, const result &virez, const result *direct, const result *socat);
void report_table(const options &opt, const result &virez, const result *direct, const result *socat);

// Whether every honest player was seated and every honest game checked out,
// no foreign upgrade got through, and the server and the bridge gave back
// every descriptor.
bool attack_verified(const options &opt, const attack_result &r);
void report_attack_json(const options &opt, const attack_result &r);

} // namespace bench
