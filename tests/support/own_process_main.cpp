// The main function of test programs whose tests each need a process of their own (they make
// a choice that holds for the whole process, such as the log folder before the logging
// manager's first use, or load a library once per process). CTest runs every test in a
// process by itself; this main makes a direct run of the program give the same verdict.
//
// Listing the tests, asking for help, or selecting one test by its full name (as CTest does:
// --gtest_filter=Suite.Name) without repeating it runs GoogleTest as usual, in this process.
// Otherwise the program lists the tests the arguments select and runs each in a child process
// of its own: this program with the same arguments and --gtest_filter=<that test>. The
// children's output goes where the program's goes; a summary of the verdicts ends the run, and
// the program fails when a child fails (or ends by a signal, or exits with an error after its
// test passed).
//
// The flags that concern the whole run are this process's, never a child's:
// - --gtest_repeat=N runs the selection N times (forever when negative), a child per test and
//   repetition;
// - --gtest_shuffle runs the tests in a random order, as GoogleTest shuffles them (the suites,
//   then the tests within each suite), from --gtest_random_seed (0: from the clock) and the
//   next seed for each repetition; the seed is printed, and the same seed gives the same order;
// - --gtest_output=xml|json[:path] writes one report of every selected test, in GoogleTest's
//   format and at the file GoogleTest would choose: each child writes its report to a
//   temporary file, and the run's report merges them. A test whose child ended without its
//   report (a signal), or failed after it (an exit code), is reported failed with the reason;
//   a disabled test is listed as not run. With --gtest_repeat, the report is written after
//   each repetition and holds the last, as GoogleTest's does;
// - GoogleTest's sharding (GTEST_TOTAL_SHARDS, GTEST_SHARD_INDEX) picks the tests of this
//   shard as GoogleTest picks them; the listing checks the variables and writes
//   GTEST_SHARD_STATUS_FILE, and the children run without them;
// - --gtest_fail_fast (or GTEST_FAIL_FAST) skips the tests after the first that fails in a
//   repetition; they are listed as skipped in the summary and the report.
//
// Each child runs in a process group of its own. A stop signal (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM) to this program ends the running child's group and reaps it; the program then ends
// by that signal.

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/own_process_child.hpp"
#include "tests/support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace {

/// True when the arguments ask for help or for the list of tests, or the filter names a single
/// test (no wildcard, no second pattern, no negative pattern) that runs once.
bool runs_in_this_process(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--help" || a == "-h" || a == "-?" || a == "/?" || a == "--gtest_help") return true;
  }
  if (GTEST_FLAG_GET(list_tests)) return true;
  const std::string filter = GTEST_FLAG_GET(filter);
  return filter.find_first_of("*?:-") == std::string::npos && GTEST_FLAG_GET(repeat) == 1;
}

/// A test the arguments select, as --gtest_list_tests names it.
struct Test {
  std::string suite;  // "Suite", "Prefix/Suite"
  std::string name;   // "Name", "Name/0"
  bool runs = true;   // false for a disabled test (unless --gtest_also_run_disabled_tests)
  std::string full() const { return suite + "." + name; }
};

/// The tests in the output of --gtest_list_tests, the tests of a suite one after another.
std::vector<Test> parse_test_list(const std::string& listing, bool also_disabled) {
  std::vector<Test> tests;
  std::istringstream in(listing);
  std::string line;
  std::optional<std::string> suite;
  const auto first_word = [](const std::string& text) { return text.substr(0, text.find(' ')); };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line[0] != ' ') {
      const auto word = first_word(line);  // "Suite." or "Prefix/Suite.  # TypeParam = ..."
      suite = word.size() > 1 && word.back() == '.' ? std::optional(word.substr(0, word.size() - 1)) : std::nullopt;
      continue;
    }
    if (!suite) continue;
    const auto name = first_word(line.substr(line.find_first_not_of(' ')));  // "Name/0  # GetParam() = ..."
    if (name.empty()) continue;
    const bool disabled = suite->find("DISABLED_") != std::string::npos || name.rfind("DISABLED_", 0) == 0;
    tests.push_back({*suite, name, also_disabled || !disabled});
  }
  return tests;
}

std::string plural(std::size_t n) { return std::to_string(n) + (n == 1 ? " test" : " tests"); }

/// GoogleTest's sharding: the shards (GTEST_TOTAL_SHARDS) and this run's (GTEST_SHARD_INDEX),
/// or nothing when the run is not sharded. The listing has checked the variables as GoogleTest
/// checks them (a wrong value ends it with an error).
struct Shard {
  long total = 1;
  long index = 0;
};

std::optional<Shard> shard_of_run() {
  const char* total = std::getenv("GTEST_TOTAL_SHARDS");
  const char* index = std::getenv("GTEST_SHARD_INDEX");
  if (total == nullptr || index == nullptr) return std::nullopt;
  const Shard shard{std::strtol(total, nullptr, 10), std::strtol(index, nullptr, 10)};
  if (shard.total <= 1) return std::nullopt;
  return shard;
}

/// The tests of `shard`, split as GoogleTest splits them: counted over the whole program in
/// the order they are declared, the n-th test that runs belongs to shard n % total; a test that
/// does not run (disabled) goes with the next one that runs, and is reported in its shard.
std::vector<Test> tests_of_shard(const std::vector<Test>& tests, const Shard& shard) {
  std::vector<Test> selected;
  long runs_before = 0;
  for (const auto& test : tests) {
    if (runs_before % shard.total == shard.index) selected.push_back(test);
    if (test.runs) ++runs_before;
  }
  return selected;
}

/// What a child's wait status says about its end: "" for a normal exit with code 0.
std::string end_of(int status) {
  if (status == -1) return "could not be started";
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return "exited with code " + std::to_string(WEXITSTATUS(status));
  return "";
}

// ---------------------------------------------------------------------------------------------
// --gtest_shuffle

constexpr int kMaxRandomSeed = 99999;  // GoogleTest's seeds run from 1 to this

/// The first seed, as GoogleTest takes it from --gtest_random_seed (0: from the clock).
int first_seed() {
  const auto flag = static_cast<unsigned>(GTEST_FLAG_GET(random_seed));
  const auto raw = flag != 0 ? flag
                             : static_cast<unsigned>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
  return static_cast<int>((raw - 1U) % static_cast<unsigned>(kMaxRandomSeed)) + 1;
}

int next_seed(int seed) { return seed >= kMaxRandomSeed ? 1 : seed + 1; }

/// The tests in a random order that `seed` gives: the suites shuffled, then the tests within
/// each suite.
std::vector<Test> shuffled(const std::vector<Test>& tests, int seed) {
  std::vector<std::vector<Test>> suites;
  for (const auto& test : tests) {
    if (suites.empty() || suites.back().front().suite != test.suite) suites.emplace_back();
    suites.back().push_back(test);
  }
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  std::shuffle(suites.begin(), suites.end(), random);
  std::vector<Test> order;
  for (auto& suite : suites) {
    std::shuffle(suite.begin(), suite.end(), random);
    order.insert(order.end(), suite.begin(), suite.end());
  }
  return order;
}

// ---------------------------------------------------------------------------------------------
// --gtest_output

/// A report file that --gtest_output asks for: its format ("xml" or "json") and path, chosen
/// as GoogleTest chooses them (no path: test_detail.<format>; a path that ends with "/": a
/// folder, in which the file is named after the program and does not replace another).
struct ReportFile {
  std::string format;
  fs::path path;
};

std::optional<ReportFile> report_file(const char* program) {
  const std::string flag = GTEST_FLAG_GET(output);
  if (flag.empty()) return std::nullopt;
  const auto colon = flag.find(':');
  ReportFile file{flag.substr(0, colon), {}};
  if (file.format != "xml" && file.format != "json") return std::nullopt;  // each child warns, as GoogleTest does
  const std::string path = colon == std::string::npos ? "" : flag.substr(colon + 1);
  if (path.empty()) {
    file.path = fs::current_path() / ("test_detail." + file.format);
  } else if (path.back() != '/') {
    file.path = fs::absolute(path);
  } else {
    const std::string base = fs::path(program).filename().string();
    for (int n = 0;; ++n) {
      file.path = fs::absolute(path) / (base + (n == 0 ? "" : "_" + std::to_string(n)) + "." + file.format);
      if (!fs::exists(file.path)) break;
    }
  }
  return file;
}

/// Seconds as GoogleTest writes them ("0.007", "1.5", "0").
std::string seconds_text(long long millis) {
  std::ostringstream out;
  out << static_cast<double>(millis) * 1e-3;
  return out.str();
}

long long millis_of(const std::string& seconds) {  // "0.007" or "0.007s"
  try {
    return std::llround(std::stod(seconds) * 1000.0);
  } catch (const std::exception&) {
    return 0;
  }
}

/// What a suite (or a whole run) counts.
struct Counts {
  long long tests = 0, failures = 0, disabled = 0, skipped = 0, errors = 0, millis = 0;
  void add(const Counts& other) {
    tests += other.tests;
    failures += other.failures;
    disabled += other.disabled;
    skipped += other.skipped;
    errors += other.errors;
    millis += other.millis;
  }
};

/// A test suite of the run's report: its first child's record of it (the XML start tag, or the
/// JSON object without its test cases), its test cases as the children wrote them, and the
/// sum of their counts.
struct Suite {
  std::string name;
  std::string record;
  std::vector<std::string> cases;
  Counts counts;
};

/// The run's report in one of GoogleTest's formats, merged from the children's reports. A
/// format reads a child's report, makes and extends test cases, and writes the whole.
class Report {
 public:
  virtual ~Report() = default;

  /// Adds the suites and cases of a child's report; false when the text is no report.
  /// `passed_per_report` tells whether the report records no failure.
  bool add_child_report(const std::string& text, bool& passed_per_report) {
    last_.clear();
    Counts top;
    if (!read(text, top)) return false;
    passed_per_report = top.failures == 0 && top.errors == 0;
    return true;
  }

  /// Adds a failure with `message` to the case of `test` in the report last added; false when
  /// that report has no such case.
  bool add_failure(const Test& test, const std::string& message) {
    for (const auto& [suite_index, case_index] : last_) {
      auto& s = suites_[suite_index];
      auto& c = s.cases[case_index];
      if (s.name != test.suite || case_name(c) != test.name) continue;
      c = with_failure(c, message);
      ++s.counts.failures;
      return true;
    }
    return false;
  }

  /// Adds a case for `test` that failed with `message` (no report of its own) or, with an
  /// empty message, that did not run (disabled).
  void add_case(const Test& test, const std::string& message, long long millis) {
    auto& s = suite(test.suite, empty_suite(test.suite));
    s.cases.push_back(new_case(test, message, millis));
    const long long ran = message.empty() ? 0 : 1;
    s.counts.add({1, ran, 1 - ran, 0, 0, millis});
  }

  /// Adds a case for `test`, skipped after an earlier test failed (--gtest_fail_fast).
  void add_skipped(const Test& test) {
    auto& s = suite(test.suite, empty_suite(test.suite));
    s.cases.push_back(skipped_case(test));
    s.counts.add({1, 0, 0, 1, 0, 0});
  }

  /// The report of the run: its suites, the run's time, and the seed when it was shuffled.
  virtual std::string text(long long millis, std::optional<int> seed) const = 0;

 protected:
  /// Reads a child's report into `add_suite` and `add_case_read`; the report's own counts go
  /// to `top`. False when the text is no report.
  virtual bool read(const std::string& text, Counts& top) = 0;
  virtual std::string case_name(const std::string& test_case) const = 0;
  virtual std::string with_failure(const std::string& test_case, const std::string& message) const = 0;
  /// The record of a suite no child reported (the run holds only its disabled tests).
  virtual std::string empty_suite(const std::string& name) const = 0;
  virtual std::string new_case(const Test& test, const std::string& message, long long millis) const = 0;
  virtual std::string skipped_case(const Test& test) const = 0;

  /// The suite `name` with `counts` added; a new suite is added at the end with `record`.
  Suite& add_suite(const std::string& name, const std::string& record, const Counts& counts) {
    auto& s = suite(name, record);
    s.counts.add(counts);
    return s;
  }

  void add_case_read(Suite& s, std::string test_case) {
    s.cases.push_back(std::move(test_case));
    last_.push_back({static_cast<std::size_t>(&s - suites_.data()), s.cases.size() - 1});
  }

  Counts totals() const {
    Counts sum;
    for (const auto& s : suites_) sum.add(s.counts);
    return sum;
  }

  std::vector<Suite> suites_;
  std::string timestamp_;  // the first child's, when the run began

 private:
  Suite& suite(const std::string& name, const std::string& record) {
    for (auto& s : suites_) {
      if (s.name == name) return s;
    }
    suites_.push_back({name, record, {}, {}});
    return suites_.back();
  }

  std::vector<std::pair<std::size_t, std::size_t>> last_;  // the cases of the report last added
};

// The XML report. GoogleTest's XML escapes '<', '>', '&' and quotes in attribute values, and
// writes failure texts as CDATA sections, so elements are found by their tags outside CDATA.

std::string xml_escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        out += "&#x0A;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string xml_attribute(const std::string& tag, const std::string& name) {
  const auto at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return "";
  const auto begin = at + name.size() + 3;
  return tag.substr(begin, tag.find('"', begin) - begin);
}

void set_xml_attribute(std::string& tag, const std::string& name, const std::string& value) {
  const auto at = tag.find(" " + name + "=\"");
  if (at == std::string::npos) return;
  const auto begin = at + name.size() + 3;
  tag.replace(begin, tag.find('"', begin) - begin, value);
}

/// The end of the start tag at `begin` (after its '>'), or npos.
std::size_t xml_tag_end(const std::string& text, std::size_t begin) {
  const auto gt = text.find('>', begin);
  return gt == std::string::npos ? std::string::npos : gt + 1;
}

/// The end of the element `name` whose start tag is at `begin` (after its end tag), or npos.
std::size_t xml_element_end(const std::string& text, std::size_t begin, const std::string& name) {
  auto pos = xml_tag_end(text, begin);
  if (pos == std::string::npos || text[pos - 2] == '/') return pos;
  const std::string end_tag = "</" + name + ">";
  while (pos != std::string::npos) {
    const auto end = text.find(end_tag, pos);
    const auto cdata = text.find("<![CDATA[", pos);
    if (end == std::string::npos || cdata > end) return end == std::string::npos ? end : end + end_tag.size();
    pos = text.find("]]>", cdata);
    if (pos != std::string::npos) pos += 3;
  }
  return pos;
}

Counts xml_counts(const std::string& tag) {
  const auto number = [&](const char* name) {
    const auto value = xml_attribute(tag, name);
    return value.empty() ? 0LL : std::stoll(value);
  };
  return {number("tests"),   number("failures"), number("disabled"),
          number("skipped"), number("errors"),   millis_of(xml_attribute(tag, "time"))};
}

std::string xml_failure(const std::string& message) {
  return "<failure message=\"" + xml_escaped(message) + "\" type=\"\"><![CDATA[" + message + "]]></failure>";
}

class XmlReport : public Report {
 public:
  std::string text(long long millis, std::optional<int> seed) const override {
    const auto sum = totals();
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites tests=\"" + std::to_string(sum.tests) +
                      "\" failures=\"" + std::to_string(sum.failures) + "\" disabled=\"" +
                      std::to_string(sum.disabled) + "\" errors=\"" + std::to_string(sum.errors) + "\" time=\"" +
                      seconds_text(millis) + "\" timestamp=\"" + timestamp_ + "\"";
    if (seed) out += " random_seed=\"" + std::to_string(*seed) + "\"";
    out += " name=\"AllTests\">\n";
    for (const auto& s : suites_) {
      auto tag = s.record;
      set_xml_attribute(tag, "tests", std::to_string(s.counts.tests));
      set_xml_attribute(tag, "failures", std::to_string(s.counts.failures));
      set_xml_attribute(tag, "disabled", std::to_string(s.counts.disabled));
      set_xml_attribute(tag, "skipped", std::to_string(s.counts.skipped));
      set_xml_attribute(tag, "errors", std::to_string(s.counts.errors));
      set_xml_attribute(tag, "time", seconds_text(s.counts.millis));
      out += "  " + tag + "\n";
      for (const auto& c : s.cases) out += "    " + c + "\n";
      out += "  </testsuite>\n";
    }
    return out + "</testsuites>\n";
  }

 protected:
  bool read(const std::string& text, Counts& top) override {
    const auto at_top = text.find("<testsuites ");
    if (at_top == std::string::npos || text.find("</testsuites>") == std::string::npos) return false;
    const auto top_tag = text.substr(at_top, xml_tag_end(text, at_top) - at_top);
    if (timestamp_.empty()) timestamp_ = xml_attribute(top_tag, "timestamp");
    top = xml_counts(top_tag);
    for (auto at = text.find("<testsuite ", at_top); at != std::string::npos; at = text.find("<testsuite ", at)) {
      const auto tag_end = xml_tag_end(text, at);
      const auto end = xml_element_end(text, at, "testsuite");
      if (tag_end == std::string::npos || end == std::string::npos) return false;
      const auto tag = text.substr(at, tag_end - at);
      auto& s = add_suite(xml_attribute(tag, "name"), tag, xml_counts(tag));
      for (auto c = text.find("<testcase ", tag_end); c != std::string::npos && c < end;) {
        const auto case_end = xml_element_end(text, c, "testcase");
        if (case_end == std::string::npos) return false;
        add_case_read(s, text.substr(c, case_end - c));
        c = text.find("<testcase ", case_end);
      }
      at = end;
    }
    return true;
  }

  std::string case_name(const std::string& test_case) const override {
    return xml_attribute(test_case.substr(0, xml_tag_end(test_case, 0)), "name");
  }

  std::string with_failure(const std::string& test_case, const std::string& message) const override {
    auto c = test_case;
    const auto failure = "\n      " + xml_failure(message) + "\n    ";
    if (c.compare(c.size() - 2, 2, "/>") == 0)
      c.replace(c.find_last_not_of(' ', c.size() - 3) + 1, std::string::npos, ">" + failure + "</testcase>");
    else
      c.insert(c.size() - std::strlen("</testcase>"), failure);
    return c;
  }

  std::string empty_suite(const std::string& name) const override {
    return "<testsuite name=\"" + xml_escaped(name) +
           "\" tests=\"0\" failures=\"0\" disabled=\"0\" skipped=\"0\" errors=\"0\" time=\"0\">";
  }

  std::string new_case(const Test& test, const std::string& message, long long millis) const override {
    const bool ran = !message.empty();
    const auto c = "<testcase name=\"" + xml_escaped(test.name) + "\" status=\"" + (ran ? "run" : "notrun") +
                   "\" result=\"" + (ran ? "completed" : "suppressed") + "\" time=\"" + seconds_text(millis) +
                   "\" classname=\"" + xml_escaped(test.suite) + "\" />";
    return ran ? with_failure(c, message) : c;
  }

  std::string skipped_case(const Test& test) const override {
    return "<testcase name=\"" + xml_escaped(test.name) +
           "\" status=\"run\" result=\"skipped\" time=\"0\" classname=\"" + xml_escaped(test.suite) +
           "\">\n      <skipped message=\"\"><![CDATA[]]></skipped>\n    </testcase>";
  }
};

// The JSON report, read and written with nlohmann::ordered_json (GoogleTest's order of keys).

using Json = nlohmann::ordered_json;

Counts json_counts(const Json& object) {
  const auto number = [&](const char* key) { return object.contains(key) ? object[key].get<long long>() : 0LL; };
  return {number("tests"),   number("failures"), number("disabled"),
          number("skipped"), number("errors"),   millis_of(object.value("time", "0s"))};
}

void set_json_counts(Json& object, const Counts& counts) {
  for (const auto& [key, value] : {std::pair{"tests", counts.tests},
                                   {"failures", counts.failures},
                                   {"disabled", counts.disabled},
                                   {"skipped", counts.skipped},
                                   {"errors", counts.errors}}) {
    if (object.contains(key)) object[key] = value;
  }
  if (object.contains("time")) object["time"] = seconds_text(counts.millis) + "s";
}

class JsonReport : public Report {
 public:
  std::string text(long long millis, std::optional<int> seed) const override {
    const auto sum = totals();
    Json report = {
        {"tests", sum.tests}, {"failures", sum.failures}, {"disabled", sum.disabled}, {"errors", sum.errors}};
    if (seed) report["random_seed"] = *seed;
    report["timestamp"] = timestamp_;
    report["time"] = seconds_text(millis) + "s";
    report["name"] = "AllTests";
    report["testsuites"] = Json::array();
    for (const auto& s : suites_) {
      auto record = Json::parse(s.record);
      set_json_counts(record, s.counts);
      record["testsuite"] = Json::array();
      for (const auto& c : s.cases) record["testsuite"].push_back(Json::parse(c));
      report["testsuites"].push_back(std::move(record));
    }
    return report.dump(2) + "\n";
  }

 protected:
  bool read(const std::string& text, Counts& top) override {
    const auto report = Json::parse(text, nullptr, false);
    if (report.is_discarded() || !report.is_object() || !report.contains("testsuites")) return false;
    if (timestamp_.empty()) timestamp_ = report.value("timestamp", "");
    top = json_counts(report);
    for (const auto& child_suite : report["testsuites"]) {
      auto record = child_suite;
      record.erase("testsuite");
      auto& s = add_suite(child_suite.value("name", ""), record.dump(), json_counts(child_suite));
      for (const auto& c : child_suite.value("testsuite", Json::array())) add_case_read(s, c.dump());
    }
    return true;
  }

  std::string case_name(const std::string& test_case) const override {
    return Json::parse(test_case).value("name", "");
  }

  std::string with_failure(const std::string& test_case, const std::string& message) const override {
    auto c = Json::parse(test_case);
    c["failures"].push_back(Json{{"failure", message}, {"type", ""}});
    return c.dump();
  }

  std::string empty_suite(const std::string& name) const override {
    return Json{{"name", name}, {"tests", 0}, {"failures", 0}, {"disabled", 0}, {"errors", 0}, {"time", "0s"}}.dump();
  }

  std::string new_case(const Test& test, const std::string& message, long long millis) const override {
    const bool ran = !message.empty();
    const Json c = {{"name", test.name},
                    {"status", ran ? "RUN" : "NOTRUN"},
                    {"result", ran ? "COMPLETED" : "SUPPRESSED"},
                    {"time", seconds_text(millis) + "s"},
                    {"classname", test.suite}};
    return ran ? with_failure(c.dump(), message) : c.dump();
  }

  std::string skipped_case(const Test& test) const override {
    return Json{
        {"name", test.name}, {"status", "RUN"}, {"result", "SKIPPED"}, {"time", "0s"}, {"classname", test.suite}}
        .dump();
  }
};

std::unique_ptr<Report> new_report(const std::string& format) {
  if (format == "xml") return std::make_unique<XmlReport>();
  return std::make_unique<JsonReport>();
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
  using hand::testing::end_if_stopped;
  using hand::testing::run_self;
  const std::vector<std::string> args(argv + 1, argv + argc);
  ::testing::InitGoogleTest(&argc, argv);
  if (runs_in_this_process(args)) return RUN_ALL_TESTS();
  hand::testing::handle_stop_signals();

  std::vector<std::string> list_args = args;
  list_args.insert(list_args.end(), {"--gtest_list_tests", "--gtest_output="});  // a list, no report file
  std::string listing;
  const int list_status = run_self(list_args, &listing, false);
  end_if_stopped();
  if (list_status != 0) {
    std::fprintf(stderr, "could not list the tests (wait status %d):\n%s", list_status, listing.c_str());
    return 1;
  }
  const auto shard = shard_of_run();
  auto tests = parse_test_list(listing, GTEST_FLAG_GET(also_run_disabled_tests));
  if (shard) tests = tests_of_shard(tests, *shard);
  const auto runnable =
      static_cast<std::size_t>(std::count_if(tests.begin(), tests.end(), [](const Test& test) { return test.runs; }));
  const int repeat = GTEST_FLAG_GET(repeat);
  if (runnable <= 1 && repeat == 1) {
    hand::testing::release_stop_signals();
    return RUN_ALL_TESTS();
  }

  // A child runs its test once, in the order given here, and writes its report where this
  // process reads it; the flags given later override the same flags given before.
  const auto report_to = report_file(argv[0]);
  std::vector<std::string> child_args = args;
  child_args.insert(child_args.end(), {"--gtest_repeat=1", "--gtest_shuffle=0"});
  fs::path reports_dir;
  if (report_to) reports_dir = hand::testing::temp_dir("hand-own-process-reports");
  const bool shuffle = GTEST_FLAG_GET(shuffle);
  int seed = first_seed();

  bool all_passed = true;
  for (int iteration = 0; repeat < 0 || iteration < repeat; ++iteration) {
    if (repeat != 1) std::printf("\nRepeating all tests (iteration %d) . . .\n\n", iteration + 1);
    if (shard) std::printf("Note: This is test shard %ld of %ld.\n", shard->index + 1, shard->total);
    if (shuffle) std::printf("Note: Randomizing tests' orders with a seed of %d .\n", seed);
    const auto order = shuffle ? shuffled(tests, seed) : tests;
    const auto report = report_to ? new_report(report_to->format) : nullptr;
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> failed;
    std::vector<std::string> skipped;  // after the first failure, with --gtest_fail_fast
    for (const auto& test : order) {
      if (!test.runs) {
        if (report) report->add_case(test, "", 0);
        continue;
      }
      if (!failed.empty() && GTEST_FLAG_GET(fail_fast)) {
        skipped.push_back(test.full());
        if (report) report->add_skipped(test);
        continue;
      }
      auto run_args = child_args;
      run_args.push_back("--gtest_filter=" + test.full());
      const auto child_report = reports_dir / ("child." + (report_to ? report_to->format : std::string()));
      if (report) {
        std::error_code error;
        fs::remove(child_report, error);
        run_args.push_back("--gtest_output=" + report_to->format + ":" + child_report.string());
      }
      const auto started = std::chrono::steady_clock::now();
      const int status = run_self(run_args, nullptr, true);
      end_if_stopped();
      const auto millis =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
      auto end = end_of(status);
      bool passed_per_report = true;
      if (report && !report->add_child_report(read_file(child_report), passed_per_report)) {
        const bool ended_badly = !end.empty() && status != -1;
        if (end.empty()) end = "wrote no report";  // and the run's report would leave it out
        report->add_case(test, test.full() + " " + end + (ended_badly ? " before its report" : ""), millis);
      } else if (report && !end.empty() && passed_per_report &&
                 !report->add_failure(test, test.full() + " passed, then its process " + end)) {
        report->add_case(test, test.full() + " " + end, millis);
      }
      if (!end.empty()) {
        // A test that failed says so in its own words; any other end is worth a word here.
        failed.push_back(WIFEXITED(status) && WEXITSTATUS(status) == 1 ? test.full() : test.full() + " (" + end + ")");
      }
    }
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();

    const auto ran = runnable - skipped.size();
    std::printf("\n[==========] %s ran, each in a process of its own.\n", plural(ran).c_str());
    std::printf("[  PASSED  ] %s.\n", plural(ran - failed.size()).c_str());
    if (!skipped.empty()) {
      std::printf("[  SKIPPED ] %s, listed below:\n", plural(skipped.size()).c_str());
      for (const auto& test : skipped) std::printf("[  SKIPPED ] %s\n", test.c_str());
    }
    if (!failed.empty()) {
      std::printf("[  FAILED  ] %s, listed below:\n", plural(failed.size()).c_str());
      for (const auto& f : failed) std::printf("[  FAILED  ] %s\n", f.c_str());
      all_passed = false;
    }
    std::fflush(stdout);
    if (report) {
      std::error_code error;
      fs::create_directories(report_to->path.parent_path(), error);
      std::ofstream out(report_to->path, std::ios::binary | std::ios::trunc);
      out << report->text(millis, shuffle ? std::optional(seed) : std::nullopt);
      out.close();
      if (!out) {
        std::fprintf(stderr, "could not write the report %s\n", report_to->path.c_str());
        all_passed = false;
      }
    }
    if (shuffle) seed = next_seed(seed);
  }
  end_if_stopped();
  return all_passed ? 0 : 1;
}
