#include <string_view>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "test_support.hpp"

namespace cairnlight {
namespace {

using testing::read_text;
using testing::write_text;

// A file rewritten at a path that shares its data with another name (a hard link, planted or
// left behind) gets data of its own; the other name keeps what it had.
TEST(OpenForRewrite, AHardLinkedPathGetsAFreshFile) {
  testing::ScratchDir scratch;
  const auto other = scratch.path() / "other";
  const auto file = scratch.path() / "archive.zip";
  write_text(other, "keep me");
  std::filesystem::create_hard_link(other, file);

  auto fd = platform::open_for_rewrite(file);
  ASSERT_TRUE(fd) << fd.error().text;
  constexpr std::string_view kNew = "new";
  ASSERT_TRUE(platform::write_all(fd->get(), kNew));
  ASSERT_TRUE(fd->close());
  EXPECT_EQ(read_text(file), "new");
  EXPECT_EQ(read_text(other), "keep me");
  EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
}

}  // namespace
}  // namespace cairnlight
