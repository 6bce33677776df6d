/*
 * Checks the code behind the launcher window without opening one: the compressed page files, the
 * rules that decide which addresses are the page's own or leave for the system, and the path of
 * events to the page. Most tests before the subscriptions are tables of input and expected answer.
 * The event tests play both sides of the queue: they push events and actions under a page number,
 * then call take() until it reports Idle, as a consumer must. Threads matter there, because an
 * action is ordered only against events pushed by its own thread.
 */
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "window/embedded_files.hpp"
#include "window/event_queue.hpp"
#include "window/page_origin.hpp"
#include "window/subscriptions.hpp"

namespace cairnlight::window {
namespace {

std::string read_fixture(const std::string& relative) {
  // Binary mode keeps the bytes exact for the comparison. The paths begin with a slash, so they
  // are appended to the directory as they are. A file that cannot be opened reads as an empty
  // string.
  std::ifstream in(std::string(FIXTURE_UI) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// embedded_ui_files() here is the table generated from tests/shell/fixture-ui.
TEST(EmbeddedFiles, EveryFileInflatesToItsSourceAndTheTableIsSorted) {
  auto files = embedded_ui_files();
  ASSERT_EQ(files.size(), 4u);
  // The projection orders entries by path alone; contents and sizes play no part.
  EXPECT_TRUE(std::ranges::is_sorted(files, {}, &EmbeddedFile::path));
  for (const auto& file : files) {
    SCOPED_TRACE(std::string(file.path));
    auto data = inflate(file);
    // Stops here on failure, since the next line dereferences the result.
    ASSERT_TRUE(data) << data.error();
    EXPECT_EQ(*data, read_fixture(std::string(file.path)));
  }
}

TEST(EmbeddedFiles, LookupMatchesExactPathsOnly) {
  struct Case {
    const char* path;
    const char* found;  // nullptr: not served
  };
  // Only "/" and the empty path are mapped to the index page; case, a missing leading slash, a
  // doubled or trailing slash and ".." all count as different paths. The misses also fall on both
  // sides of the table: "/INDEX.html" sorts before its first entry, "/zzz" after its last.
  const Case cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/assets/app-1a2B.js", "/assets/app-1a2B.js"},
      {"/assets/empty.css", "/assets/empty.css"},
      {"/favicon.svg", "/favicon.svg"},
      {"/INDEX.html", nullptr},
      {"index.html", nullptr},
      {"/assets", nullptr},
      {"/assets/", nullptr},
      {"/assets/../index.html", nullptr},
      {"//index.html", nullptr},
      {"/index.html/", nullptr},
      {"/logo.svg", nullptr},
      {"/zzz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const EmbeddedFile* file = find_embedded_file(embedded_ui_files(), c.path);
    if (!c.found) {
      EXPECT_EQ(file, nullptr);
    } else {
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->path, c.found);
    }
  }
  EXPECT_EQ(find_embedded_file({}, "/index.html"), nullptr);
}

TEST(EmbeddedFiles, DamagedDataIsAnErrorNotGarbage) {
  const EmbeddedFile& good = *find_embedded_file(embedded_ui_files(), "/index.html");
  // A private copy, so that the shared table keeps its good bytes. It must outlive the inflate()
  // calls below, because `damaged` only points into it.
  std::vector<unsigned char> bytes(good.compressed, good.compressed + good.compressed_size);
  // Flipping the last byte leaves the length right, so only a check of the content can notice it.
  bytes.back() ^= 0xff;
  EmbeddedFile truncated = good;
  truncated.compressed_size -= 1;
  EmbeddedFile damaged = good;
  damaged.compressed = bytes.data();
  EmbeddedFile wrong_size = good;
  // Here the compressed data is intact and only the declared size is one too large, so inflate()
  // has to compare what it produced with what was promised.
  wrong_size.size += 1;
  for (const auto* file : {&truncated, &damaged, &wrong_size}) EXPECT_FALSE(inflate(*file));
}

TEST(MimeTypes, TextualTypesCarryTheirCharset) {
  // The type comes from the last extension of the last path component, in either case: ".js.map"
  // is not script, and the dot in "/a.b/README" belongs to a directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/assets/index-CtuzvC9-.js", "text/javascript; charset=utf-8"},
      {"/assets/index-C3KQ6quJ.css", "text/css; charset=utf-8"},
      {"/favicon.svg", "image/svg+xml; charset=utf-8"},
      {"/LOGO.SVG", "image/svg+xml; charset=utf-8"},
      {"/icon.png", "image/png"},
      {"/a.b/README", "application/octet-stream"},
      {"/archive.js.map", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_type_for(path), type) << path;
}

TEST(PageOrigin, OnlyOurSchemeAndHostAreOurs) {
  // After the origin the address must end or go on with "/", "?" or "#". A bare prefix test would
  // accept "apple", "app.evil.example", "app:8080" and "app@evil".
  const std::pair<const char*, bool> cases[] = {
      {"cairnlight://app/index.html", true},
      {"cairnlight://app/", true},
      {"cairnlight://app", true},
      {"cairnlight://app/?x=1", true},
      {"cairnlight://app#top", true},
      {"cairnlight://apple/index.html", false},
      {"cairnlight://app.evil.example/", false},
      {"cairnlight://app:8080/", false},
      {"cairnlight://app@evil/", false},
      {"cairnlight://other/index.html", false},
      {"https://app/index.html", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [uri, ours] : cases) EXPECT_EQ(is_same_origin(uri, kAppOrigin), ours) << uri;
  // The development server's origin follows the same rule, port included.
  EXPECT_TRUE(is_same_origin("http://127.0.0.1:1420/", "http://127.0.0.1:1420"));
  // As text, port 14200 begins with 1420, so the port needs the same boundary check as the host.
  EXPECT_FALSE(is_same_origin("http://127.0.0.1:14200/", "http://127.0.0.1:1420"));
  // An empty origin would be a prefix of everything; it has to match nothing.
  EXPECT_FALSE(is_same_origin("anything", ""));
}

TEST(LinkInterception, NewBrowsingContextsWithExternalSchemesGoToTheSystem) {
  struct Case {
    bool new_window;
    bool link_clicked;
    bool modifier;
    const char* uri;
    bool intercepted;
  };
  // Two conditions must both hold: the navigation opens a new window or is a click with a
  // modifier, and the scheme is http, https, mailto or tel, in any case. "httpsx:" and "https"
  // without a colon show that the whole scheme is compared, colon included.
  const Case cases[] = {
      // target="_blank" or window.open
      {true, true, false, "https://example.com/", true},
      {true, false, false, "http://example.com/", true},
      {true, true, false, "HTTPS://example.com/", true},
      {true, true, false, "mailto:someone@example.com", true},
      {true, true, false, "tel:+15550100", true},
      {true, true, false, "ftp://example.com/", false},
      {true, true, false, "file:///etc/passwd", false},
      {true, true, false, "javascript:alert(1)", false},
      {true, true, false, "cairnlight://app/index.html", false},
      {true, true, false, "httpsx://example.com/", false},
      {true, true, false, "https", false},
      // Control or Shift held on a plain link
      {false, true, true, "https://example.com/", true},
      {false, true, true, "data:text/html,x", false},
      // a plain click, or a scripted navigation with a modifier, stays with the web view
      {false, true, false, "https://example.com/", false},
      {false, false, true, "https://example.com/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_intercepted_link(c.new_window, c.link_clicked, c.modifier, c.uri), c.intercepted)
        << c.uri << " new_window=" << c.new_window << " clicked=" << c.link_clicked
        << " modifier=" << c.modifier;
  }
}

// Empties the queue and returns the events in order of delivery. Actions are run but leave no
// trace in the result, so tests about the order of answers keep a log of their own. Sizes are
// appended to `batch_sizes`, not replaced.
std::vector<std::string> drain_events(EventQueue& queue, std::uint64_t generation,
                                      std::vector<std::size_t>* batch_sizes = nullptr) {
  std::vector<std::string> seen;
  for (;;) {
    auto next = queue.take(generation);
    if (std::holds_alternative<EventQueue::Idle>(next)) return seen;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
      continue;
    }
    auto& batch = std::get<EventQueue::Batch>(next);
    // An empty batch would be a pointless delivery; Idle is the way to say that nothing is left.
    EXPECT_FALSE(batch.entries.empty());
    if (batch_sizes) batch_sizes->push_back(batch.entries.size());
    for (auto& entry : batch.entries) seen.push_back(entry);
  }
}

// An event reaches the page while at least one subscription listens to it: a subscription that
// moves to another event, or ends, must stop counting for the old one, and a new page starts
// with none.
TEST(Subscriptions, AnEventIsHeardWhileSomeSubscriptionListens) {
  Subscriptions subscriptions;
  subscriptions.reset(7);
  EXPECT_FALSE(subscriptions.heard("download-progress"));
  subscriptions.listen(1, "download-progress");
  subscriptions.listen(2, "download-progress");
  // heard() gives more than yes or no: while someone listens it returns the number passed to the
  // last reset().
  EXPECT_EQ(subscriptions.heard("download-progress"), 7u);
  subscriptions.unlisten(1);
  EXPECT_TRUE(subscriptions.heard("download-progress"));
  subscriptions.listen(2, "other");  // id 2 moves: no longer counted for the first event
  EXPECT_FALSE(subscriptions.heard("download-progress"));
  EXPECT_TRUE(subscriptions.heard("other"));
  subscriptions.unlisten(99);  // unknown ids change nothing
  subscriptions.unlisten(2);
  // Ending the same subscription twice must be harmless, like ending an unknown one.
  subscriptions.unlisten(2);
  EXPECT_FALSE(subscriptions.heard("other"));
  subscriptions.listen(3, "other");
  subscriptions.reset(8);
  EXPECT_FALSE(subscriptions.heard("other"));
  subscriptions.listen(3, "other");
  EXPECT_EQ(subscriptions.heard("other"), 8u);
}

TEST(EventQueue, BatchesAreBoundedAndKeepEveryEventInOrder) {
  // At most 3 entries and 1000 bytes a batch; the 8 short events reach only the first bound,
  // giving 3, 3 and 2.
  EventQueue queue(3, 1000);
  for (int i = 0; i < 8; ++i) queue.push_event(1, "e" + std::to_string(i));
  std::vector<std::size_t> sizes;
  auto seen = drain_events(queue, 1, &sizes);
  EXPECT_EQ(seen, (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5", "e6", "e7"}));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 2}));

  // The byte bound splits too, but an entry larger than the bound still travels alone.
  EventQueue bytes(100, 10);
  for (const char* entry : {"aaaa", "bbbb", "cccc", "dddddddddddddddd", "e"})
    bytes.push_event(1, entry);
  // "aaaa" and "bbbb" make 8 bytes and "cccc" would make 12, over the bound of 10, so it starts a
  // new batch. The 16-byte entry fits with neither neighbour, which leaves "e" on its own.
  sizes.clear();
  seen = drain_events(bytes, 1, &sizes);
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 1, 1}));
}

TEST(EventQueue, AnAnswerWaitsForTheEventsEmittedBeforeIt) {
  EventQueue queue(100, 1000);
  std::vector<std::string> log;
  queue.push_event(1, "progress 1");
  queue.push_event(1, "progress 2");
  // All four pushes come from one thread and would fit in one batch, so the action alone splits
  // them.
  queue.push_action([&] { log.push_back("answer"); });
  queue.push_event(1, "late event");
  for (;;) {
    auto next = queue.take(1);
    if (std::holds_alternative<EventQueue::Idle>(next)) break;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
    } else {
      for (auto& e : std::get<EventQueue::Batch>(next).entries) log.push_back(e);
    }
  }
  EXPECT_EQ(log, (std::vector<std::string>{"progress 1", "progress 2", "answer", "late event"}));
}

// Replays what the main loop does and records the order in which things reach the page.
std::vector<std::string> replay(EventQueue& queue, std::uint64_t generation = 1) {
  std::vector<std::string> log;
  for (;;) {
    auto next = queue.take(generation);
    if (std::holds_alternative<EventQueue::Idle>(next)) return log;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
    } else {
      for (auto& e : std::get<EventQueue::Batch>(next).entries) log.push_back(e);
      log.push_back("|");  // batch boundary
    }
  }
}

TEST(EventQueue, AnAnswerWaitsOnlyForItsOwnThreadsEvents) {
  EventQueue queue(100, 1000);
  std::vector<std::string> answers;
  std::thread download([&] {
    queue.push_event(1, "a1");
    queue.push_event(1, "a2");
    // Joining at once fixes the order of the pushes, while the flood still counts as another
    // thread's.
    std::thread([&] {
      for (int i = 0; i < 3; ++i) queue.push_event(1, "flood");
      queue.push_action([&] { answers.push_back("flood done"); });
    }).join();
    queue.push_action([&] { answers.push_back("download done"); });
    queue.push_event(1, "a3");
  });
  download.join();
  std::vector<std::string> log;
  for (;;) {
    auto next = queue.take(1);
    if (std::holds_alternative<EventQueue::Idle>(next)) break;
    if (auto* action = std::get_if<EventQueue::Action>(&next)) {
      (*action)();
      // Actions run on this thread, inside the loop, so the text just added to `answers` can be
      // copied to its place among the events without a lock.
      log.push_back(answers.back());
    } else {
      for (auto& e : std::get<EventQueue::Batch>(next).entries) log.push_back(e);
    }
  }
  // Position of the first match; a missing entry yields log.size().
  auto at = [&](const std::string& what) { return std::ranges::find(log, what) - log.begin(); };
  ASSERT_EQ(log.size(), 8u);
  // The download's answer comes after its own a1, a2 and before its later a3.
  EXPECT_GT(at("download done"), at("a2"));
  EXPECT_LT(at("download done"), at("a3"));
  // The flood's answer waited for the flood only.
  auto last_flood =
      std::ranges::find(log.rbegin(), log.rend(), std::string("flood")).base() - log.begin() - 1;
  // base() of a reverse iterator points one past the element found, hence the 1 subtracted for the
  // last "flood".
  EXPECT_GT(at("flood done"), last_flood);
}

TEST(EventQueue, AnUnrelatedAnswerOvertakesABacklog) {
  EventQueue queue(2, 1000);
  std::thread([&] {
    for (int i = 0; i < 6; ++i) queue.push_event(1, "e" + std::to_string(i));
  }).join();
  std::vector<std::string> answered;
  // From a thread started after the emitter ended: it may get the emitter's std::thread::id.
  std::thread([&] { queue.push_action([&] { answered.push_back("ping"); }); }).join();
  // Six events were pushed earlier, yet the action comes first, as its own thread emitted none.
  // Telling threads apart by std::thread::id alone could tie it to the ended emitter.
  auto first = queue.take(1);
  ASSERT_TRUE(std::holds_alternative<EventQueue::Action>(first));
  std::get<EventQueue::Action>(first)();
  EXPECT_EQ(answered, std::vector<std::string>{"ping"});
  // Overtaking must not disturb the backlog: all six events follow, two to a batch.
  EXPECT_EQ(replay(queue),
            (std::vector<std::string>{"e0", "e1", "|", "e2", "e3", "|", "e4", "e5", "|"}));
}

TEST(EventQueue, EventsOfAReplacedPageAreDropped) {
  EventQueue queue(100, 1000);
  queue.push_event(1, "old page");
  queue.push_event(2, "new page");
  queue.push_event(1, "old page again");
  // Taking for page 2 discards page 1's events on both sides of the one that is kept.
  EXPECT_EQ(drain_events(queue, 2), (std::vector<std::string>{"new page"}));
}

TEST(EventQueue, AsksForOneWakeUpUntilDrained) {
  EventQueue queue(2, 1000);
  // A push returns true when the consumer has to be woken, and false while an earlier wake-up is
  // still being served.
  EXPECT_TRUE(queue.push_event(1, "a"));
  EXPECT_FALSE(queue.push_event(1, "b"));
  EXPECT_FALSE(queue.push_action([] {}));
  // This batch takes both events, so the queue is empty, but the consumer has not yet been told
  // Idle. That answer, not emptiness, ends the wake-up.
  EXPECT_TRUE(std::holds_alternative<EventQueue::Batch>(queue.take(1)));
  // Still awake while the consumer works through the queue.
  EXPECT_FALSE(queue.push_event(1, "c"));
  drain_events(queue, 1);
  EXPECT_TRUE(queue.push_event(1, "d"));
}

TEST(EventQueue, ConcurrentProducersLoseNothingAndKeepTheirOwnOrder) {
  // Must stay at 10 or below: the check at the end reads the producer from a single digit.
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  EventQueue queue(2000, 256 * 1024);
  // The consumer drains only when asked, as the main loop does: a lost wake-up strands events.
  std::atomic<int> wakeups = 0;
  std::atomic<int> finished = 0;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i)
        if (queue.push_event(1, std::to_string(p) + ":" + std::to_string(i))) ++wakeups;
      // Raised after the producer's last push, so its wake-ups are all counted by then.
      ++finished;
    });
  }
  std::vector<std::string> seen;
  int handled = 0;
  // `finished` is read before `wakeups`: once all producers are seen to be done, the wake-up count
  // is final and the loop cannot leave one unhandled.
  while (finished.load() < kProducers || handled < wakeups.load()) {
    if (handled < wakeups.load()) {
      ++handled;
      auto more = drain_events(queue, 1);
      seen.insert(seen.end(), more.begin(), more.end());
    } else {
      std::this_thread::yield();
    }
  }
  // Joined before the assertion below, which returns on failure; destroying a joinable std::thread
  // would end the process.
  for (auto& t : producers) t.join();
  ASSERT_EQ(seen.size(), std::size_t(kProducers * kEach));
  // The next number expected from each producer. Producers may interleave freely, but a gap,
  // repeat or swap within one breaks its count.
  std::vector<int> next(kProducers, 0);
  for (const auto& entry : seen) {
    int p = entry[0] - '0';
    ASSERT_EQ(entry.substr(2), std::to_string(next[p])) << "producer " << p;
    ++next[p];
  }
}

}  // namespace
}  // namespace cairnlight::window
