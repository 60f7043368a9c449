// The lobby under load: admission beside the bench's floor (virez-bench
// --admission) and a flood from many sources (--flood), the hostile load's
// last rows, and the rooms (--rooms) beside them (lobby.cpp).
#pragma once

#include "template.hpp"

#include <string>

namespace benchpage {

// The fields of hostile-admission.json, hostile-distributed.json,
// hostile-rooms.json and hostile-rooms-haproxy.json in dir;
// each run's mark empty, and its figures dashes, when it was not made.
void lobby_fields(const std::string &dir, fields &out);

} // namespace benchpage
