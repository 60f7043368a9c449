// The figures of the page's section "Hostile load": a row for each case of
// virez-bench --attack and the targets, from the runs' JSON.
#pragma once

#include "template.hpp"

#include <string>

namespace benchpage {

// The placeholders of "Hostile load" from the runs in dir
// (hostile-CASE.json); false when dir holds none.
bool hostile_fields(const std::string &dir, fields &out);

} // namespace benchpage
