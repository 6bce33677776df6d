#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/json.hpp"

namespace cairnlight {
namespace {

std::string nested(std::size_t depth, std::string_view open, std::string_view close,
                   std::string_view inner = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Runs `work` in a child process whose address space may grow by at most `headroom` bytes, so
// that memory beyond linear in the input fails the case instead of the machine. (Under the
// address sanitizer, whose shadow memory needs the address space, only the outcome is checked.)
bool succeeds_within(std::size_t headroom, const std::function<bool()>& work) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
#ifndef __SANITIZE_ADDRESS__
    long pages = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    const rlim_t limit = rlim_t(pages) * rlim_t(::sysconf(_SC_PAGESIZE)) + headroom;
    const rlimit cap{limit, limit};
    ::setrlimit(RLIMIT_AS, &cap);
#else
    (void)headroom;
#endif
    bool ok = false;
    try {
      ok = work();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

constexpr std::size_t kMiB = std::size_t(1) << 20;

// Depth is capped; width is not, and costs no more than linear time (the library's own builders
// take minutes on the wide cases).
TEST(JsonDocument, NestingIsCappedAndWidthIsNot) {
  const std::string too_deep = "nesting deeper than 512 levels";
  struct Case {
    std::string name;
    std::string text;
    bool parses;
  };
  std::string wide = "[";
  for (int i = 0; i < 100000; ++i) wide += i ? ",{}" : "{}";
  wide += "]";
  std::string members = "{";
  for (int i = 0; i < 100000; ++i) members += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[]";
  members += "}";
  const Case cases[] = {
      {"arrays at the cap", nested(kMaxJsonDepth, "[", "]"), true},
      {"arrays past the cap", nested(kMaxJsonDepth + 1, "[", "]"), false},
      {"objects at the cap", nested(kMaxJsonDepth, R"({"a":)", "}", "1"), true},
      {"objects past the cap", nested(kMaxJsonDepth + 1, R"({"a":)", "}", "1"), false},
      {"mixed past the cap", nested(kMaxJsonDepth / 2 + 1, R"([{"":)", "}]", "0"), false},
      {"100k arrays, closed", nested(100000, "[", "]"), false},
      {"100k arrays, never closed", std::string(100000, '['), false},
      {"100k objects in one array", wide, true},
      {"100k members in one object", members, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_json_document(c.text);
    EXPECT_EQ(bool(parsed), c.parses);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), too_deep);
    }
  }
}

// Long member names on a deep path, with repeats at the bottom: a reader that keeps a whole
// pointer per level or per repeat needs memory quadratic in the text (hundreds of MiB here).
TEST(JsonDocument, MemoryStaysLinearWithLongNamesOnADeepPath) {
  const std::string name(2000, 'k');
  std::string inner;
  for (int i = 0; i < 2000; ++i) {
    const std::string repeated = "\"r" + std::to_string(i) + "\":0";
    inner += (i ? "," : "") + repeated + "," + repeated;
  }
  const std::string text = nested(500, "{\"" + name + "\":", "}", "{" + inner + "}");
  std::string bottom;
  for (int i = 0; i < 500; ++i) bottom += "/" + name;
  EXPECT_TRUE(succeeds_within(64 * kMiB, [&] {
    auto parsed = parse_json_document(text);
    return parsed && parsed->is_repeated(bottom + "/r0") &&
           parsed->is_repeated(bottom + "/r1999") && !parsed->is_repeated(bottom + "/r2000") &&
           !parsed->is_repeated(bottom);
  }));
}

// The other readers of outside JSON (the manifest, the bridge's envelope, the backend's login
// body) use the library's own parse: it and the destruction of what it built must not recurse
// per level.
TEST(JsonDocument, LibraryParseOfDeepInputIsIterative) {
  const std::string text = nested(100000, "[", "]");
  EXPECT_TRUE(succeeds_within(256 * kMiB, [&] {
    Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_array();
  }));
}

TEST(JsonDocument, RepeatedMembersAreNamedByPointer) {
  struct Case {
    std::string text;
    std::vector<std::string> repeated;
    std::vector<std::string> not_repeated;
  };
  const Case cases[] = {
      {R"({"a":1,"a":2,"b":3})", {"/a"}, {"/b", "", "/", "/a/a"}},
      {R"({"x":[0,{"b":1,"b":2},{"b":3}]})", {"/x/1/b"}, {"/x/2/b", "/x/0/b", "/x/b", "/b"}},
      {R"([[],{"t":{"a/b":{"~":1,"~":2}}}])", {"/1/t/a~1b/~0"}, {"/1/t/a/b/~", "/1/t/a~1b/~1"}},
      {R"({"a":{"c":1},"a":{"c":1,"c":2}})", {"/a", "/a/c"}, {"/c"}},
      {R"({"":{"":1,"":2}})", {"//"}, {"/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json_document(c.text);
    ASSERT_TRUE(parsed) << parsed.error();
    for (const auto& pointer : c.repeated) EXPECT_TRUE(parsed->is_repeated(pointer)) << pointer;
    for (const auto& pointer : c.not_repeated)
      EXPECT_FALSE(parsed->is_repeated(pointer)) << pointer;
  }
}

}  // namespace
}  // namespace cairnlight
