// The page's parts: what comes before "Hostile load", the section itself (up
// to the next one), and what follows; the template has the same, and each
// part asked for is rendered in the page's place.
#include "page.hpp"

#include "browser.hpp"
#include "hostile.hpp"
#include "load.hpp"
#include "proc.hpp"
#include "protocol.hpp"
#include "runs.hpp"
#include "template.hpp"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <ctime>
#include <thread>

namespace benchpage {

namespace {

constexpr std::string_view HOSTILE_HEADING = "## Hostile load\n";

struct page_parts {
    std::string head;    // before "Hostile load"
    std::string hostile; // the section, up to the next one
    std::string rest;
};

page_parts split(const std::string &text) {
    std::size_t begin =
        text.starts_with(HOSTILE_HEADING) ? 0 : text.rfind(std::string("\n").append(HOSTILE_HEADING));
    std::size_t end = text.size();
    if (begin == std::string::npos) {
        begin = end;
    } else {
        begin += text[begin] == '\n' ? 1 : 0;
        if (const std::size_t next = text.find("\n## ", begin + HOSTILE_HEADING.size());
            next != std::string::npos)
            end = next + 1;
    }
    return {text.substr(0, begin), text.substr(begin, end - begin), text.substr(end)};
}

// The figures every part has: the day, the machine's cores, the countdown.
fields common_fields() {
    fields f;
    const std::time_t now = std::time(nullptr);
    std::array<char, 32> date{};
    std::strftime(date.data(), date.size(), "%Y-%m-%d", std::gmtime(&now));
    f["date"] = date.data();
    f["hardware_threads"] = std::to_string(std::thread::hardware_concurrency());
    f["countdown_s"] = std::to_string(COUNTDOWN_SECONDS);
    return f;
}

bool render_part(const std::string &part, const fields &values, std::string &out) {
    std::string error;
    if (!render(part, values, out, error)) {
        std::fprintf(stderr, "virez-bench-page: the template: %s\n", error.c_str());
        return false;
    }
    return true;
}

// The sections before "Hostile load" from the runs in dir, ending in one
// line end as the page joins them.
bool load_part(const std::string &part, const std::string &dir, std::string &out) {
    run_set s{dir, {}};
    if (!write_plot_data(s))
        return false;
    fields f = common_fields();
    load_fields(s, f);
    browser_fields(s, f);
    if (!render_part(part, f, out))
        return false;
    while (out.ends_with("\n\n"))
        out.pop_back();
    return true;
}

// Joins the parts with one blank line between the sections.
std::string join(std::string head, std::string hostile, const std::string &rest) {
    if (!head.empty() && !hostile.empty()) {
        if (head.back() != '\n')
            head += '\n';
        if (!head.ends_with("\n\n"))
            head += '\n';
    }
    if (!hostile.empty() && !rest.empty() && !hostile.ends_with("\n\n"))
        hostile += '\n';
    return head + hostile + rest;
}

bool read_text(const std::string &path, std::string &text, bool may_be_absent) {
    if (proc::read_file(path, text) || (may_be_absent && errno == ENOENT))
        return true;
    std::fprintf(stderr, "virez-bench-page: cannot read %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

} // namespace

bool write_page(const report_request &req) {
    std::string text;
    std::string template_text;
    if (!read_text(req.page, text, true) || !read_text(req.page_template, template_text, false))
        return false;
    page_parts page = split(text);
    const page_parts form = split(template_text);
    if (!req.runs.empty() && !load_part(form.head, req.runs, page.head))
        return false;
    if (!req.hostile_runs.empty()) {
        fields f = common_fields();
        if (hostile_fields(req.hostile_runs, f)) {
            if (!render_part(form.hostile, f, page.hostile))
                return false;
            std::fputs(page.hostile.c_str(), stdout);
        } else if (req.runs.empty()) {
            std::fprintf(stderr, "virez-bench-page: no hostile-*.json in %s\n", req.hostile_runs.c_str());
            return false;
        }
    }
    const std::string tmp = req.page + ".new";
    if (!write_file(tmp, join(page.head, page.hostile, page.rest)))
        return false;
    if (std::rename(tmp.c_str(), req.page.c_str()) != 0) {
        std::fprintf(stderr, "virez-bench-page: cannot write %s: %s\n", req.page.c_str(),
                     std::strerror(errno));
        return false;
    }
    return true;
}

} // namespace benchpage
