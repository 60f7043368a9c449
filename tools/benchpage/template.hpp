// The page's template (benchmarks.md.in): its prose as it is printed, each
// figure a placeholder {{name}}, and a line that stands only when a run was
// made opening with {{if name}}.
#pragma once

#include <map>
#include <string>

namespace benchpage {

// The text of each placeholder, by name.
using fields = std::map<std::string, std::string>;

// The template with each {{name}} replaced by its text. A line that begins
// with {{if name}} is kept, without that mark, when name has a text that is
// not empty, and left out otherwise. Returns false, naming it in error, for
// a placeholder that fields lacks or one left open.
bool render(const std::string &text, const fields &values, std::string &out, std::string &error);

} // namespace benchpage
