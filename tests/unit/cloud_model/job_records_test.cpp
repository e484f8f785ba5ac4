/*
 * Runs JSON bodies through the readers for offers, jobs and text lines, and checks the step
 * decision and the addresses built for jobs. The refusal tests loop over tables of bodies and want
 * a failed result whose message contains the row's fragment. The nesting tests use job_carrying to
 * place a generated value at two different depths of a job, so one loop covers both. The memory
 * test compares the kernel's peak counter before and after a read, which ties it to Linux procfs.
 */
#include "cloud_model/job_records.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/nested_json.h"

namespace tovi::cloud_model {
namespace {

// Bodies that must not read, with a part of the reason each gives.
struct Refused {
  std::string_view body;
  // Matched as a substring of the message. An empty reason is found in every string, so such a row
  // checks the refusal alone.
  std::string_view reason;
};

TEST(JobRecords, OffersThatRead) {
  auto plain = read_offer(R"({"challenge":"c-1"})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->challenge, "c-1");
  EXPECT_FALSE(plain->step);

  // An explicit null step reads the same as a missing one. Unknown members are skipped and names
  // match by exact case: "Challenge":5 is neither a duplicate of challenge nor a type error.
  auto null_step = read_offer(R"( {"challenge":"c-2","step":null,"type":"ignored","Challenge":5} )");
  ASSERT_TRUE(null_step) << null_step.error().message;
  EXPECT_EQ(null_step->challenge, "c-2");
  EXPECT_FALSE(null_step->step);

  // The settled value is 2^64 - 1, the largest a 64-bit unsigned number holds. Passing it through
  // a double would round it up to 2^64, so this row also guards against reading counts as floating
  // point. The step comes before the challenge to show that member order is free.
  auto stepped = read_offer(R"({"step":{"completed":1,"limit":3,"calls":2,"settled":18446744073709551615},"challenge":"c"})");
  ASSERT_TRUE(stepped) << stepped.error().message;
  ASSERT_TRUE(stepped->step);
  EXPECT_EQ(stepped->step->completed, 1u);
  EXPECT_EQ(stepped->step->limit, 3u);
  EXPECT_EQ(stepped->step->calls, 2u);
  EXPECT_EQ(stepped->step->settled, 18446744073709551615u);

  // The array form, nested too.
  auto array = read_offer(R"(["c-3",[0,3,0,0]])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(array->challenge, "c-3");
  ASSERT_TRUE(array->step);
  EXPECT_EQ(array->step->limit, 3u);
}

TEST(JobRecords, OffersThatAreRefused) {
  for (auto [body, reason] : {
           // Counts must be written as integers: 1.0 is refused although it is whole, and
           // 18446744073709551616 is one past the largest value. In the last row the raw literal
           // keeps the backslash, so the reader sees the escape \x, which JSON does not have, and
           // not a byte 0xFF.
           Refused{R"({"step":null})", "missing field `challenge`"},
           Refused{R"({"challenge":"a","challenge":"b"})", "duplicate field `challenge`"},
           Refused{R"({"challenge":"a","step":{"completed":0,"limit":1,"calls":0,"settled":0,"limit":2}})",
                   "duplicate field `limit`"},
           Refused{R"({"challenge":7})", "expected a string"},
           Refused{R"({"challenge":"a","step":{"completed":-1,"limit":1,"calls":0,"settled":0}})", "u64"},
           Refused{R"({"challenge":"a","step":{"completed":2.5,"limit":1,"calls":0,"settled":0}})", "u64"},
           Refused{R"({"challenge":"a","step":{"completed":1.0,"limit":1,"calls":0,"settled":0}})", "u64"},
           Refused{R"({"challenge":"a","step":{"completed":18446744073709551616,"limit":1,"calls":0,"settled":0}})", "u64"},
           Refused{R"({"challenge":"a","step":{"completed":0,"limit":1,"calls":0}})", "missing field `settled`"},
           Refused{R"({"challenge":"a","step":"soon"})", "struct Step"},
           Refused{R"(["a"])", "invalid length 1, expected struct Offer with 2 elements"},
           Refused{R"(["a",null,3])", "invalid length 3"},
           Refused{R"("a")", "expected struct Offer"},
           Refused{R"({"challenge":"a"} {"challenge":"b"})", ""},
           Refused{R"({"challenge":"a"}x)", ""},
           Refused{"\xEF\xBB\xBF{\"challenge\":\"a\"}", ""},
           Refused{"", ""},
           Refused{R"({"challenge":"\xff"})", ""},
       }) {
    auto offer = read_offer(body);
    // This must stop the test on failure, because the next line reads error(), which exists only
    // on a refused result. The rows after a failing one are then not run.
    ASSERT_FALSE(offer) << body;
    EXPECT_NE(offer.error().message.find(reason), std::string::npos) << body << " -> " << offer.error().message;
  }
}

TEST(JobRecords, JobsThatRead) {
  // A null inference gives an empty optional, not a JSON null value, so callers can't tell it from
  // a missing one.
  auto inference = read_job(R"({"id":"j","ticket":"t","inference":null,"workerScope":null,
                                "display":{"actor":"a","threadId":"th","runId":"r"},
                                "localKey":{"actor":"a","version":"v1"}})");
  ASSERT_TRUE(inference) << inference.error().message;
  EXPECT_FALSE(inference->inference);
  EXPECT_FALSE(inference->mcp);
  EXPECT_FALSE(inference->worker_scope);
  ASSERT_TRUE(inference->display);
  EXPECT_EQ(inference->display->thread_id, "th");
  EXPECT_EQ(inference->display->run_id, "r");
  ASSERT_TRUE(inference->local_key);
  EXPECT_EQ(inference->local_key->version, "v1");

  // Inside the values carried through, a repeated name keeps its last value and members sort.
  auto mcp = read_job(R"({"id":"j","ticket":"t","workerScope":"s","inference":{"z":1,"a":{"k":1,"k":2}},
                          "mcp":{"endpoint":"https://m.example/","ticket":"mt"}})");
  ASSERT_TRUE(mcp) << mcp.error().message;
  EXPECT_EQ(mcp->worker_scope, "s");
  EXPECT_EQ(mcp->inference->dump(), R"({"a":{"k":2},"z":1})");
  auto repeated_in_value = read_job(R"({"id":"j","ticket":"t","inference":{"k":1,"k":2}})");
  ASSERT_TRUE(repeated_in_value) << repeated_in_value.error().message;
  EXPECT_EQ(repeated_in_value->inference->dump(), R"({"k":2})");
  ASSERT_TRUE(mcp->mcp);
  // All five members are written even when the job left them out: arguments and name become null
  // and operationOnly becomes false.
  EXPECT_EQ(mcp_job_json(*mcp->mcp).dump(),
            R"({"arguments":null,"endpoint":"https://m.example/","name":null,"operationOnly":false,"ticket":"mt"})");

  // In array form position decides the meaning. The sixth element is the MCP part, itself in the
  // order endpoint, ticket, operationOnly, name, arguments. Sorting also reaches objects inside
  // arrays, while the array's own order stays.
  auto full = read_job(R"(["j","t",null,null,null,["https://m","mt",true,"tool",{"b":[1,{"y":0,"x":0}],"a":"é"}],null])");
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_EQ(mcp_job_json(*full->mcp).dump(),
            R"({"arguments":{"a":"é","b":[1,{"x":0,"y":0}]},"endpoint":"https://m","name":"tool","operationOnly":true,"ticket":"mt"})");
}

TEST(JobRecords, JobsThatAreRefused) {
  for (auto [body, reason] : {
           // operationOnly may be left out, but an explicit null is refused. "ID" counts as an
           // unknown member, so that row fails for the missing id. The duplicate check also holds
           // for an object nested in a job given as an array.
           Refused{R"({"id":"j","ticket":"t","mcp":{"ticket":"mt"}})", "missing field `endpoint`"},
           Refused{R"({"id":"j","ticket":"t","mcp":{"endpoint":"e","ticket":"mt","operationOnly":null}})",
                   "expected a boolean"},
           Refused{R"({"id":"j","ticket":"t","mcp":{"endpoint":"e","ticket":"mt","name":3}})", "expected a string"},
           Refused{R"({"id":"j","ticket":"t","mcp":{"endpoint":"e","endpoint":"f","ticket":"mt"}})",
                   "duplicate field `endpoint`"},
           Refused{R"({"id":"j","ticket":"t","id":"k"})", "duplicate field `id`"},
           Refused{R"({"id":"j"})", "missing field `ticket`"},
           Refused{R"({"ID":"j","ticket":"t"})", "missing field `id`"},
           Refused{R"({"id":"j","ticket":"t","display":{"actor":"a","threadId":"b"}})", "missing field `runId`"},
           Refused{R"({"id":"j","ticket":"t","display":"main"})", "struct DisplayTarget"},
           Refused{R"({"id":"j","ticket":"t","localKey":[1,"v"]})", "expected a string"},
           Refused{R"({"id":"j","ticket":"t","localKey":true})", "struct LocalKey"},
           Refused{R"({"id":"j","ticket":"t","mcp":[]})", "invalid length 0, expected struct McpJob with 5 elements"},
           Refused{R"(["j","t",{"actor":"a","threadId":"b","runId":"c","runId":"d"},null,null,null,null])",
                   "duplicate field `runId`"},
           Refused{R"(["j","t"])", "expected struct Job with 7 elements"},
           Refused{R"(null)", "struct Job"},
       }) {
    auto job = read_job(body);
    ASSERT_FALSE(job) << body;
    EXPECT_NE(job.error().message.find(reason), std::string::npos) << body << " -> " << job.error().message;
  }
}

// A claim reply carrying `value` as its inference (one level below the job) or as its
// MCP arguments (two levels below).
struct Carrier {
  std::string_view member;
  // Containers around the value: the job object alone for inference, the job and its mcp object
  // for arguments.
  std::size_t outer_levels;
};
constexpr Carrier carriers[] = {{"inference", 1}, {"arguments", 2}};

// The value is pasted in unescaped, so it must already be JSON text. Any member other than
// "inference" takes the arguments form.
std::string job_carrying(const Carrier& carrier, const std::string& value) {
  if (carrier.member == "inference") return R"({"id":"j","ticket":"t","inference":)" + value + "}";
  return R"({"id":"j","ticket":"t","mcp":{"endpoint":"e","ticket":"m","arguments":)" + value + "}}";
}

TEST(JobRecords, TwoHundredFiftySixLevelsReadAndOneMoreIsRefused) {
  for (bool objects : {false, true}) {
    for (const Carrier& carrier : carriers) {
      const std::string what = std::string(carrier.member) + (objects ? " in objects" : " in arrays");
      // The limit counts the whole body. For arguments the value gets 256 - 2 = 254 levels, and
      // the two objects around it bring the total to exactly 256.
      const std::string value = tovi::test::nested_json(256 - carrier.outer_levels, objects);
      auto deepest = read_job(job_carrying(carrier, value));
      ASSERT_TRUE(deepest) << what << ": " << deepest.error().message;
      if (deepest->mcp) {
        EXPECT_EQ(deepest->mcp->arguments->dump(), value) << what;
        EXPECT_EQ(mcp_job_json(*deepest->mcp)["arguments"].dump(), value) << what;
      } else {
        EXPECT_EQ(deepest->inference->dump(), value) << what;
      }

      auto deeper = read_job(job_carrying(carrier, tovi::test::nested_json(257 - carrier.outer_levels, objects)));
      ASSERT_FALSE(deeper) << what;
      // Compared in full, so a refusal for some other parse error does not pass as the depth
      // limit.
      EXPECT_EQ(deeper.error().message, "nested more than 256 levels deep") << what;
    }
  }
}

// Resident memory of this process at its peak (VmHWM) since the last reset, in bytes.
std::optional<long> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB after padding. stol skips the blanks and stops at the
    // unit, so a line with 2048 kB returns 2097152.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6)) * 1024;
  }
  // Also reached when the file cannot be opened, since the first getline then fails.
  return std::nullopt;
}

// Sets the peak back to the memory resident now.
bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // Pushes the buffered write to the kernel now, so that a refused write shows in the stream state
  // returned below. Left to the destructor, it would fail after the result was taken.
  clear.flush();
  return static_cast<bool>(clear);
}

// A reply of 200 KB whose nesting used to cost memory by the square of its depth (and a
// stack frame per level to copy it) is refused on its way in.
TEST(JobRecords, AClaimReplyNestedAHundredThousandLevelsIsRefusedInLittleMemory) {
  // 20 MiB, about a hundred times the size of the body.
  constexpr long allowance = 20L << 20;
  for (const Carrier& carrier : carriers) {
    // Built before the reset, so the body's own memory is part of the idle figure and not of the
    // growth measured.
    const std::string body = job_carrying(carrier, tovi::test::nested_json(100000, false));
    // Without a reset, an earlier higher peak could hide the growth of this read and let the test
    // pass for nothing.
    if (!reset_peak_resident()) GTEST_SKIP() << "/proc/self/clear_refs cannot be written here";
    auto idle = peak_resident_bytes();
    ASSERT_TRUE(idle);
    auto job = read_job(body);
    auto peak = peak_resident_bytes();
    ASSERT_TRUE(peak);
    EXPECT_FALSE(job) << carrier.member;
    EXPECT_LT(*peak - *idle, allowance) << carrier.member << ": " << (*peak - *idle) << " bytes above idle";
  }
}

TEST(JobRecords, TextLines) {
  // Blanks and line ends after the object are accepted; the last case shows that other trailing
  // text is not.
  auto text = read_text("{\"type\":\"desktop-text\",\"id\":\"m1\",\"delta\":\"Hi\"} \t\r\n");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->id, "m1");
  EXPECT_EQ(text->delta, "Hi");
  EXPECT_FALSE(read_text(R"({"type":"desktop-text","id":"m1"})"));
  EXPECT_NE(read_text(R"({"type":"desktop-text","id":1,"delta":"x"})").error().message.find("expected a string"),
            std::string::npos);
  EXPECT_FALSE(read_text("{\"type\":\"desktop-text\",\"id\":\"m\",\"delta\":\"x\"} x\n"));
}

TEST(JobRecords, StepCommands) {
  struct Case {
    Step step;
    std::string_view command;
  };
  // The numbers are completed, limit, calls, settled. With steps left, the first step advances,
  // and a later one advances when it made calls and all are settled: {1,3,2,2} goes on, {1,3,2,1}
  // and {1,3,0,0} finish. Reaching the limit finishes regardless, as {3,2,1,1} shows.
  for (auto [step, command] : {
           Case{{0, 3, 0, 0}, "advance"},
           Case{{2, 2, 0, 0}, "finish"},
           Case{{1, 3, 2, 2}, "advance"},
           Case{{1, 3, 0, 0}, "finish"},
           Case{{1, 3, 2, 1}, "finish"},
           Case{{0, 0, 0, 0}, "finish"},
           Case{{3, 2, 1, 1}, "finish"},
       }) {
    EXPECT_EQ(step_command(step), command) << step.completed << " " << step.limit << " " << step.calls << " "
                                           << step.settled;
  }
}


// The cloud's id stays one segment of the job's own folder, and is read back from it as
// sent; an id the URL parser would change has no address at all.
TEST(JobRecords, JobUrlsKeepTheIdInsideItsFolderAsSent) {
  auto base = url::Url::parse("https://cloud.example/app/");
  ASSERT_TRUE(base);
  const std::string folder = "https://cloud.example/app/api/desktop-model/result/";
  struct Case {
    std::string id;
    std::optional<std::string> segment;  // none: no address
  };
  // A percent sign is itself encoded, because URL parsers treat %2e%2e as a parent folder. They
  // also drop tabs and line breaks anywhere, turning ".\t." into "..", and trim blanks and control
  // characters at the end of the address, so "a " is refused while " ." survives. The literal
  // "\x01" "b" is split because b is a hex digit and would otherwise join the escape.
  const std::vector<Case> cases = {
      {"8f14e45f-ceea-467f-a8f6-3b1d9c2a5e10", "8f14e45f-ceea-467f-a8f6-3b1d9c2a5e10"},
      {"../next", "..%2Fnext"},
      {"%2e%2e", "%252e%252e"},
      {"%", "%25"},
      {"100%25", "100%2525"},
      {"a\\..\\b", "a%5C..%5Cb"},
      {"a?b#c", "a%3Fb%23c"},
      // Encoded by the parser and decoded by the cloud: the id survives.
      {"a b", "a%20b"},
      {" .", "%20."},
      {"\x01" "b", "%01b"},
      {"\xC3\xA9", "%C3%A9"},
      // Changed by the parser.
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {".\t.", std::nullopt},
      {"..\n", std::nullopt},
      {"\r..", std::nullopt},
      {"a\tb", std::nullopt},
      {". ", std::nullopt},
      {"a ", std::nullopt},
      {"a\x01", std::nullopt},
      {"\xFF", std::nullopt},
  };
  for (const auto& [id, segment] : cases) {
    for (std::string_view kind : {"result", "active"}) {
      auto url = job_url(*base, kind, id);
      // Once this holds, a present url means a present segment, which the dereference below relies
      // on.
      ASSERT_EQ(url.has_value(), segment.has_value()) << kind << " " << testing::PrintToString(id);
      if (!url) continue;
      std::string expected = folder + *segment;
      // Replaces the last "result", six characters long. This hits the folder name because no id
      // in the table contains that word; a new one that did would be altered instead.
      if (kind == "active") expected.replace(expected.rfind("result"), 6, "active");
      EXPECT_EQ(url->href(), expected) << testing::PrintToString(id);
    }
  }
}

}  // namespace
}  // namespace tovi::cloud_model
