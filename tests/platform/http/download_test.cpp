// The streamed build download: the archive file, one progress event per chunk, and the ways a
// download can fail without touching what it must not.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

#include "api_client.hpp"
#include "platform/fault.hpp"
#include "raw_http_server.hpp"

namespace cairnlight {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RawHttpServer;
using testing::RecordedRequest;

// Front end that keeps each event as one line of text, in order of arrival, for comparison with
// progress().
class RecordingApp : public FrontEnd {
 public:
  void emit(std::string_view event, const Json& payload) const override {
    std::lock_guard lock(mutex_);
    // The name, one space, then the compact JSON; progress() has to build exactly this form.
    events_.push_back(std::string(event) + " " + payload.dump());
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Mutable because emit() is const in the interface yet has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> events_;
};

// Compared as text, so key order and the absence of spaces matter: progress(4, 12) is
// download-progress {"downloaded":4,"total":12}.
std::string progress(std::uint64_t downloaded, std::uint64_t total) {
  return "download-progress {\"downloaded\":" + std::to_string(downloaded) +
         ",\"total\":" + std::to_string(total) + "}";
}

// Gives each test a temporary directory of its own and an archive path in it that does not exist
// yet; tests that need an older archive write one first.
class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "http-download-XXXXXX").string();
    // mkdtemp replaces the X's in place, which is why the pattern is a writable string and dir_ is
    // taken from it afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    archive_ = dir_ / "quillrun-update.zip";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call starts a new server that lives until the download has returned. The archive and the
  // recorded events carry over between calls in one test.
  std::expected<void, std::string> download(const RawHttpServer::Script& script) {
    RawHttpServer server(script);
    url_ = server.base_url() + "/client/download?platform=linux";
    return api_client::download_build_to_file(app_, "tok", archive_, server.base_url());
  }
  // A missing file gives nullopt and an empty one gives "", so tests can tell "never created" from
  // "created but nothing written".
  std::optional<std::string> archive_content() const {
    std::ifstream in(archive_, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void write_archive(const std::string& content) const {
    std::ofstream(archive_, std::ios::binary) << content;
  }

  std::filesystem::path dir_;
  std::filesystem::path archive_;
  std::string url_;
  RecordingApp app_;
};

// The head, then each piece after a pause so that each reaches the client on its own.
RawHttpServer::Script in_pieces(std::string head, std::vector<std::string> pieces) {
  // Head and pieces are captured by value because the script runs after in_pieces has returned.
  return [head, pieces](RawConnection& c, const RecordedRequest&) {
    c.send(head);
    for (const std::string& piece : pieces) {
      // Without the pause, neighbouring pieces could arrive in one read and be reported as one
      // event, breaking the exact event lists below.
      c.pause(60ms);
      c.send(piece);
    }
  };
}

TEST_F(Download, OneEventPerChunkWithRunningSumAndDeclaredTotal) {
  auto done = download(
      in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", {"PK\x03\x04", "abcde", "xyz"}));
  ASSERT_TRUE(done) << done.error();
  // The sums follow the piece sizes: 4, then 4 + 5 = 9, then 9 + 3 = 12.
  EXPECT_EQ(app_.events(),
            (std::vector<std::string>{progress(4, 12), progress(9, 12), progress(12, 12)}));
  // The literal is split because a hex escape takes as many hex digits as follow: "\x04abcde"
  // would be read as one escape.
  EXPECT_EQ(archive_content(),
            "PK\x03\x04"
            "abcdexyz");
}

TEST_F(Download, ChunkedBodyHasTotalZero) {
  auto done = download(in_pieces("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                                 {"3\r\nabc\r\n", "2\r\nde\r\n", "0\r\n\r\n"}));
  ASSERT_TRUE(done) << done.error();
  // Only payload is counted, not chunk framing: "3\r\nabc\r\n" adds 3. The final zero-size chunk
  // gives no event, and the total stays 0 as no length was declared.
  EXPECT_EQ(app_.events(), (std::vector<std::string>{progress(3, 0), progress(5, 0)}));
  EXPECT_EQ(archive_content(), "abcde");
}

TEST_F(Download, EmptyBodyGivesNoEventAndAnEmptyArchive) {
  // Older content shows that even a successful response without a body truncates the file.
  write_archive("an older, longer archive");
  auto done = download(in_pieces("HTTP/1.1 204 No Content\r\n\r\n", {}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_TRUE(app_.events().empty());
  EXPECT_EQ(archive_content(), "");
}

TEST_F(Download, ErrorStatusCreatesNoArchiveAndLeavesAnOldOneAlone) {
  auto failed =
      download(in_pieces("HTTP/1.1 401 Nope\r\ncontent-length: 13\r\n\r\n", {"token expired"}));
  ASSERT_FALSE(failed);
  // The phrase after the code is the standard one for 401, not the "Nope" the server sent; the
  // response body follows the colon.
  EXPECT_EQ(failed.error(), "server returned 401 Unauthorized: token expired");
  EXPECT_FALSE(std::filesystem::exists(archive_));

  write_archive("earlier");
  failed = download(in_pieces("HTTP/1.1 500 Oops\r\ncontent-length: 0\r\n\r\n", {}));
  ASSERT_FALSE(failed);
  // With an empty error body the message still ends in the colon and a space.
  EXPECT_EQ(failed.error(), "server returned 500 Internal Server Error: ");
  EXPECT_EQ(archive_content(), "earlier");
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Download, CutOffLeavesThePartialFileAndTheNextDownloadStartsOver) {
  // The script ends after 10 of the 20 declared bytes. What arrived is already written and
  // reported by then, and both stay.
  auto failed =
      download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 20\r\n\r\n", {"0123456789"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "error decoding response body");
  EXPECT_EQ(archive_content(), "0123456789");
  EXPECT_EQ(app_.events(), (std::vector<std::string>{progress(10, 20)}));

  // Three bytes over a ten-byte leftover tell truncation from the alternatives: appending would
  // give "0123456789new", overwriting in place "new3456789".
  auto done = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", {"new"}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(archive_content(), "new");
}

// The declared length is offered to the room check before the archive file exists: refused, the
// file is neither created nor an older one touched; with no declared length it is not asked.
TEST_F(Download, RoomCheckComesBeforeTheArchiveFile) {
  std::vector<std::pair<std::filesystem::path, std::uint64_t>> asked;
  // Records each question and refuses more than 10 bytes, so a declared 12 fails and a declared 3
  // passes.
  const api_client::RoomCheck room = [&](const std::filesystem::path& dir, std::uint64_t bytes) {
    asked.emplace_back(dir, bytes);
    return bytes > 10 ? std::unexpected(std::string("not enough free space"))
                      : std::expected<void, std::string>();
  };
  const auto download_with_room = [&](const RawHttpServer::Script& script) {
    RawHttpServer server(script);
    return api_client::download_build_to_file(app_, "tok", archive_, server.base_url(), {}, room);
  };
  write_archive("earlier");
  auto refused = download_with_room(
      in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", {"PK\x03\x04", "abcdefgh"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "not enough free space");
  EXPECT_EQ(archive_content(), "earlier");
  EXPECT_TRUE(app_.events().empty());

  std::filesystem::remove(archive_);
  // Same refusal with no older file present, to show that the check runs before the archive would
  // be created.
  refused = download_with_room(
      in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", {"PK\x03\x04", "abcdefgh"}));
  EXPECT_FALSE(std::filesystem::exists(archive_));

  auto done =
      download_with_room(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", {"new"}));
  ASSERT_TRUE(done) << done.error();
  // The chunk size is hexadecimal, so "c" announces 12 bytes. That is above the limit of 10, and
  // the download succeeds only because the check is not asked without a declared length.
  done = download_with_room(in_pieces("HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n",
                                      {"c\r\nlonger chunk\r\n", "0\r\n\r\n"}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(archive_content(), "longer chunk");
  // Three questions for four downloads, the chunked one missing. The check is given the directory
  // that holds the archive, not the archive path.
  EXPECT_EQ(asked, (std::vector<std::pair<std::filesystem::path, std::uint64_t>>{
                       {dir_, 12}, {dir_, 12}, {dir_, 3}}));
}

// A disk that fills while the archive is written: whichever write fails, the message is the
// system's and no part of the archive keeps the disk full.
TEST_F(Download, AFailedWriteRemovesThePartialArchive) {
  bool after_a_chunk = false;  // a write failed once part of the archive was on disk
  // Round n makes the nth call that goes through the fault hook fail. The rounds end at the first
  // n that is beyond the calls a whole download makes, so each such call has failed once without
  // the test knowing their number.
  for (std::uint64_t n = 1;; ++n) {
    // Events pile up over the rounds, so progress within this round shows only as growth past this
    // count.
    const std::size_t events_before = app_.events().size();
    platform::fault::fail_call(n, ENOSPC);
    auto done = download(
        in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 12\r\n\r\n", {"PK\x03\x04", "abcde", "xyz"}));
    // The result is saved before clear(), which also keeps the fault from reaching the file checks
    // below.
    const bool triggered = platform::fault::triggered();
    platform::fault::clear();
    // The fault was never reached, so this download ran undisturbed and must have succeeded.
    if (!triggered) {
      ASSERT_TRUE(done) << done.error();
      break;
    }
    after_a_chunk |= app_.events().size() > events_before;
    ASSERT_FALSE(done) << n;
    EXPECT_EQ(done.error(), "No space left on device (os error 28)") << n;
    // Nothing of it stays (creating it may have failed after the file was made).
    EXPECT_EQ(archive_content().value_or(""), "") << n;
    // Each round starts without a file, so a leftover from one round cannot hide or cause a
    // failure in the next.
    std::filesystem::remove(archive_);
  }
  // Guards the test itself: if failures came only before the first chunk, the removal of a partly
  // written archive would never have been tried.
  EXPECT_TRUE(after_a_chunk);
}

TEST_F(Download, BackendDownCreatesNothing) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testing::closed_port());
  auto failed = api_client::download_build_to_file(app_, "tok", archive_, base);
  ASSERT_FALSE(failed);
  // The message carries the full request URL, including the path and query that the client adds to
  // the base.
  EXPECT_EQ(failed.error(),
            "error sending request for url (" + base + "/client/download?platform=linux)");
  EXPECT_FALSE(std::filesystem::exists(archive_));
}

TEST_F(Download, DeclaredDigestsAreCheckedWhileStreaming) {
  const std::string body = std::string("PK\x05\x06 build bytes");
  const std::string sha256 = "ywwBZQCte1GtEVIbud8zCXg1RhcSs9wwxYcsW9qnXtw=";
  const std::string sha512 =
      "mDKL4Tkv/rD8wPre9J3lGwlcSqdSVPhwCcOVohCMkYheuEK28LZtiJEglMX283n9j/gzBvP8AaWDsPO3SzKaXA==";
  // Only the first four characters differ from the true digest, so it still decodes to 32 bytes
  // and fails on its value, not on its form.
  const std::string wrong = "AAAAZQCte1GtEVIbud8zCXg1RhcSs9wwxYcsW9qnXtw=";
  struct Case {
    std::string headers;
    std::optional<std::string> message;
  };
  // One bad digest is enough to fail: in the case with two headers the sha-256 matches, but the
  // sha-512 value holds 32 bytes instead of 64, and the message names sha-512.
  const std::vector<Case> cases = {
      {"content-digest: sha-256=:" + sha256 + ":\r\n", std::nullopt},
      {"repr-digest: sha-512=:" + sha512 + ":\r\n", std::nullopt},
      {"content-digest: sha-512=:" + sha512 + ":, sha-256=:" + sha256 + ":\r\n", std::nullopt},
      {"content-digest: md5=:AAAA:\r\n", std::nullopt},
      {"content-digest: sha-256=:" + wrong + ":\r\n",
       "downloaded build does not match its sha-256 digest"},
      {"content-digest: sha-256=:" + sha256 + ":\r\nrepr-digest: sha-512=:" + sha256 + ":\r\n",
       "downloaded build does not match its sha-512 digest"},
      // A supported digest that cannot be decoded fails as a mismatch; an unknown one is ignored.
      {"content-digest: sha-256=:" + sha256.substr(1) + ":\r\n",
       "downloaded build does not match its sha-256 digest"},
      {"content-digest: sha-256=:" + sha256 + "AAAA:\r\n",
       "downloaded build does not match its sha-256 digest"},
      {"content-digest: sha-256=:" + sha256.substr(0, 20) + "*:\r\n",
       "downloaded build does not match its sha-256 digest"},
      {"content-digest: md5=:AA*A:, sha-256=:" + sha256 + ":\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    // The body is sent in two pieces, split after five bytes, so the digest has to be carried
    // across chunks.
    auto result = download(in_pieces("HTTP/1.1 200 OK\r\n" + c.headers + "content-length: " +
                                         std::to_string(body.size()) + "\r\n\r\n",
                                     {body.substr(0, 5), body.substr(5)}));
    if (c.message) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.message);
    } else {
      EXPECT_TRUE(result) << result.error();
    }
    // Holds for the failing cases too: a mismatch is known only after the last byte, and the whole
    // body is left in the file. The caller must go by the result, not by the file's presence.
    EXPECT_EQ(archive_content(), body);
  }
}

TEST_F(Download, ALinkOrAForeignFileAtTheArchivePathIsNotWrittenThrough) {
  const std::filesystem::path target = dir_ / "precious";
  write_archive("");
  std::filesystem::remove(archive_);
  std::ofstream(target) << "keep me";
  std::filesystem::create_symlink(target, archive_);
  // One message serves both the link and the foreign file, so the two cases share this expected
  // text.
  const std::string refusal = "refusing to write the download to " + archive_.string() +
                              ": it is not a regular file owned by this user";

  auto failed = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n", {"evil"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), refusal);
  std::ifstream in(target);
  // The link's target is owned by this user and writable, so permissions alone would not have
  // stopped the write.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep me");

  // Someone else's file (only root can plant one here to try it).
  std::filesystem::remove(archive_);
  // Giving a file to another user needs privileges. Root could also write to that file whatever
  // its mode, so the refusal here has to come from the ownership check.
  if (::geteuid() == 0) {
    write_archive("theirs");
    ASSERT_EQ(::chown(archive_.c_str(), 65534, 65534), 0);
    failed = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n", {"evil"}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), refusal);
    EXPECT_EQ(archive_content(), "theirs");
    std::filesystem::remove(archive_);
  }

  ASSERT_EQ(::mkfifo(archive_.c_str(), 0600), 0);
  failed = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n", {"evil"}));
  ASSERT_FALSE(failed);  // a FIFO nobody reads must not hang the download
  // This is ENXIO, which a non-blocking open for writing returns when a FIFO has no reader; a
  // blocking open would wait instead.
  EXPECT_EQ(failed.error(), "No such device or address (os error 6)");

  std::filesystem::remove(archive_);
  std::filesystem::create_directory(archive_);
  failed = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 4\r\n\r\n", {"evil"}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Is a directory (os error 21)");
  // The event list covers all the attempts above: none got as far as reporting a chunk.
  EXPECT_TRUE(app_.events().empty());
}

TEST_F(Download, NewArchiveHasMode0666LessTheUmask) {
  // The umask belongs to the whole process. It is set to a known value for the download and
  // restored before the first ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(022);
  auto done = download(in_pieces("HTTP/1.1 200 OK\r\ncontent-length: 1\r\n\r\n", {"x"}));
  ::umask(old_mask);
  ASSERT_TRUE(done) << done.error();
  struct stat info;
  ASSERT_EQ(::stat(archive_.c_str(), &info), 0);
  // Masking with 0777 drops the file type bits; 0666 without the bits of 022 is 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace cairnlight
