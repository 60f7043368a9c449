// The lobby under load: admission beside the bench's floor (virez-bench
// --admission) and a flood from many sources (--flood), the hostile load's
// last rows (lobby.cpp).
#pragma once

#include "template.hpp"

#include <string>

namespace benchpage {

// The fields of hostile-admission.json and hostile-distributed.json in dir;
// each run's mark empty, and its figures dashes, when it was not made.
void lobby_fields(const std::string &dir, fields &out);

} // namespace benchpage
