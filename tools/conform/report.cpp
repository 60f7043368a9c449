// virez-conform's report: a line per case, the summary, or one JSON document.
#include "conform.hpp"

#include <array>
#include <cstdio>

namespace {

// The words serve both the printed line and the JSON "result" value, so the value is "not
// exercised" with a space, while the key in the JSON summary is not_exercised. The empty string is
// reached only by a value outside the three cases.
const char *verdict_text(verdict v) {
    switch (v) {
    case verdict::passed:
        return "passed";
    case verdict::failed:
        return "failed";
    case verdict::not_exercised:
        return "not exercised";
    }
    return "";
}

// Returns the text with its surrounding quotes. Bytes from 0x20 up, UTF-8 sequences included, pass
// through as they are.
std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative, compare below 0x20
        // and be escaped by mistake; the cast prevents that.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            std::array<char, 8> buf{};
            std::snprintf(buf.data(), buf.size(), "\\u%04x", byte);
            out += buf.data();
        } else {
            out += c;
        }
    }
    return out + "\"";
}

struct tally_counts {
    int passed = 0;
    int failed = 0;
    int not_exercised = 0;
};

// Whatever is neither passed nor failed counts as not exercised, so the three counts add up to the
// number of reports.
tally_counts count(const std::vector<case_report> &all) {
    tally_counts t;
    for (const auto &r : all)
        ++(r.out.result == verdict::passed   ? t.passed
           : r.out.result == verdict::failed ? t.failed
                                             : t.not_exercised);
    return t;
}

} // namespace

std::string number(double v) {
    std::array<char, 32> buf{};
    std::snprintf(buf.data(), buf.size(), "%.17g", v);
    return buf.data();
}

std::string ball_text(const ball_state &b) {
    return "(" + number(b.entry) + ", " + number(b.heading) + ", " + number(b.speed) + ")";
}

void print_line(const case_report &r) {
    std::string line = std::string(verdict_text(r.out.result)) + "  " + r.which->name + "  [" +
                       r.which->group + "; " + r.which->section + "]";
    if (r.out.result == verdict::failed) {
        if (!r.out.rule.empty())
            line += "  rule: " + r.out.rule;
        line += "  expected: " + r.out.expected + "  got: " + r.out.got;
    } else if (r.out.result == verdict::not_exercised) {
        line += "  needs: " + r.out.expected + "  got: " + r.out.got;
    }
    std::printf("%s  (%.1f s)\n", line.c_str(), r.out.seconds);
    // Output to a pipe or file is buffered in blocks; flushing shows each case as soon as it is
    // reported.
    std::fflush(stdout);
}

void print_summary(const std::vector<case_report> &all, double total_seconds) {
    const tally_counts t = count(all);
    std::printf("%zu cases: %d passed, %d failed, %d not exercised, in %.1f s\n", all.size(), t.passed,
                t.failed, t.not_exercised, total_seconds);
    std::fflush(stdout);
}

// Opens an object and an array that only print_json_summary closes, so the calls go head, cases,
// summary.
void print_json_head() {
    std::printf("{\n  \"cases\": [\n");
    std::fflush(stdout);
}

// The index counts from 0. With a total of 3, rows 0 and 1 end in a comma and row 2 does not;
// printing fewer rows than total leaves a trailing comma, which JSON forbids.
void print_json_case(const case_report &r, std::size_t index, std::size_t total) {
    std::printf("    {\"name\": %s, \"group\": %s, \"section\": %s, \"result\": %s, \"rule\": %s, "
                "\"expected\": %s, \"got\": %s, \"needs\": %s, \"seconds\": %.3f}%s\n",
                json_string(r.which->name).c_str(), json_string(r.which->group).c_str(),
                json_string(r.which->section).c_str(), json_string(verdict_text(r.out.result)).c_str(),
                json_string(r.out.rule).c_str(), json_string(r.out.expected).c_str(),
                json_string(r.out.got).c_str(), json_string(r.out.needs).c_str(), r.out.seconds,
                index + 1 < total ? "," : "");
    std::fflush(stdout);
}

void print_json_summary(const std::vector<case_report> &all, double total_seconds) {
    const tally_counts t = count(all);
    std::printf(
        "  ],\n  \"summary\": {\"cases\": %zu, \"passed\": %d, \"failed\": %d, \"not_exercised\": %d, "
        "\"seconds\": %.3f}\n}\n",
        all.size(), t.passed, t.failed, t.not_exercised, total_seconds);
    std::fflush(stdout);
}
