// docs/benchmarks.md put together: the template's sections filled in from
// the runs asked for, the page's other sections kept as they were.
#pragma once

#include <string>

namespace benchpage {

struct report_request {
    std::string page;          // the page to rewrite
    std::string page_template; // benchmarks.md.in
    std::string runs;          // with it, the sections before "Hostile load" and the plots' data
    std::string hostile_runs; // with it, "Hostile load" (kept as it was when runs is given and this has none)
};

// Rewrites the page's sections from the runs asked for, the others kept as
// they were; with runs, also DIR/closed.dat, open10.dat and browser.dat,
// what tools/bench/plots.gp draws. Prints the hostile load's section when
// it writes it. Returns false, saying why, when it cannot.
bool write_page(const report_request &req);

} // namespace benchpage
