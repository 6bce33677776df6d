/*
 * Ties a build to a statement signed with one of the pinned keys, both when it is installed and
 * again before it starts. The archive is hashed as it downloads; the statement, its signature and
 * the index come from addresses derived from the archive's. The statement vouches for the archive
 * and the index, and the index for the single files, so each check relies on the one before it.
 * What was accepted is recorded in the install directory, where check_before_launch reads it back.
 * A check ends at its first mismatch with an error text.
 */
#include "update/build_trust.hpp"

#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <sys/stat.h>

#include "chunks/store.hpp"
#include "install/accepted_statement.hpp"
#include "install/install.hpp"
#include "install/staging.hpp"
#include "platform/dir.hpp"
#include "platform/error.hpp"
#include "platform/fd.hpp"
#include "platform/paths.hpp"
#include "platform/regular_file.hpp"
#include "platform/zip/archive.hpp"

namespace cairnlight::build_trust {

namespace {

using chunks::refusal;

constexpr std::string_view kNotSigned = "it is not signed: the host has no statement for it";
constexpr std::string_view kNoSignature = "its signature is missing";

// A small body read up to a cap: whether the host has it, and its bytes.
class CappedBody : public http::ResponseHandler {
 public:
  explicit CappedBody(std::size_t cap) : cap_(cap) {}
  std::expected<void, std::string> on_head(const http::ResponseHead& head) override {
    status_ = head.status;
    // A declared length over the cap marks the body at once, so on_chunk stops before storing a
    // byte. Without a declared length the count in on_chunk decides.
    if (auto length = head.content_length(); ok() && length && *length > cap_) over_cap_ = true;
    return {};
  }
  std::expected<http::BodyStep, std::string> on_chunk(std::span<const char> chunk) override {
    // One byte past the cap is enough to refuse it; an error body is not read at all.
    if (!ok() || over_cap_) return http::BodyStep::kStop;
    // Never below 1: bytes_ holds at most cap_ bytes here, since going over sets over_cap_ and
    // returns above. With a cap of 100, 90 bytes held and a chunk of 50, room is 11; the body
    // grows to 101 and is refused.
    const std::size_t room = cap_ + 1 - bytes_.size();
    bytes_.append(chunk.data(), std::min(room, chunk.size()));
    if (bytes_.size() > cap_) {
      over_cap_ = true;
      return http::BodyStep::kStop;
    }
    return http::BodyStep::kContinue;
  }

  bool ok() const { return status_ >= 200 && status_ <= 299; }
  int status() const { return status_; }
  bool over_cap() const { return over_cap_; }
  const std::string& bytes() const { return bytes_; }

 private:
  std::size_t cap_;
  int status_ = 0;
  bool over_cap_ = false;
  std::string bytes_;
};

// The statement's, the signature's or the index's bytes; `what` names it in the messages,
// `missing` is what a host without it means.
std::expected<std::string, std::string> fetch_capped(http::Session& session,
                                                     const http::Request& download, std::string url,
                                                     std::size_t cap, std::string_view what,
                                                     std::string_view missing) {
  http::Request request;
  request.url = std::move(url);
  // The archive's token and timeouts are reused, but not its other headers, so nothing meant for
  // the archive request alone goes along.
  request.bearer_token = download.bearer_token;
  request.timeouts = download.timeouts;
  CappedBody body(cap);
  auto end = session.exchange(request, body);
  const std::string name(what);
  if (!end) return std::unexpected(refusal("cannot fetch its " + name + ": " + end.error()));
  // These two statuses mean the host does not have the file, which gets the caller's own wording;
  // any other error status falls through to the general message.
  if (body.status() == 404 || body.status() == 410)
    return std::unexpected(refusal(std::string(missing) + " (the host answered " +
                                   std::to_string(body.status()) + ")"));
  if (!body.ok())
    return std::unexpected(refusal("cannot fetch its " + name + ": the host answered " +
                                   std::to_string(body.status())));
  if (body.over_cap())
    return std::unexpected(
        refusal("its " + name + " is larger than " + std::to_string(cap) + " bytes"));
  if (*end == http::BodyEnd::kBrokenOff)
    return std::unexpected(refusal("its " + name + " broke off"));
  return body.bytes();
}

}  // namespace

std::expected<PinnedKeys, std::string> pinned_keys(std::string_view setting) {
  auto keys = chunks::parse_public_keys(setting);
  // A setting that cannot be parsed is an error rather than an empty key set, which would look the
  // same as having no keys pinned.
  if (!keys) return std::unexpected("the launcher's pinned keys are damaged: " + keys.error());
  return PinnedKeys{std::move(*keys)};
}

// A queue and one thread that hash the download beside the transfer. The mutex guards the queue,
// its byte count and the ended flag. The hasher is outside it: only the thread touches it until
// end() has joined.
struct HashingHandler::Worker {
  static constexpr std::size_t kMaxWaiting = std::size_t(8) << 20;

  std::mutex mutex;
  // Serves both directions: the thread waits on it for a piece or the end, and add() waits on it
  // for room.
  std::condition_variable changed;
  std::deque<std::vector<std::uint8_t>> waiting;
  std::size_t waiting_bytes = 0;
  bool ended = false;
  platform::Sha256 hasher;
  // Declared last because members are built in order: the thread starts running in the constructor
  // and uses all the members above at once.
  std::thread thread;

  Worker() : thread([this] { run(); }) {}
  ~Worker() { end(); }

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ended || !waiting.empty(); });
      // Woken with an empty queue means that the end was announced. While pieces remain the loop
      // goes on even after that, so the digest covers everything that was added.
      if (waiting.empty()) return;
      std::vector<std::uint8_t> piece = std::move(waiting.front());
      waiting.pop_front();
      waiting_bytes -= piece.size();
      // Hashing runs without the lock, so the download can queue further pieces meanwhile.
      lock.unlock();
      changed.notify_all();
      hasher.update(piece);
      lock.lock();
    }
  }
  void add(std::span<const char> chunk) {
    // The thread may hash the piece after this call has returned, so it gets a copy of its own.
    std::vector<std::uint8_t> piece(chunk.size());
    std::memcpy(piece.data(), chunk.data(), chunk.size());
    std::unique_lock lock(mutex);
    // Holds the download back when hashing falls behind. The test looks at what is waiting
    // already, not at the new piece, so the queue can pass the limit by one piece: with one byte
    // less than 8 MiB waiting, a 1 MiB piece is still let in.
    changed.wait(lock, [&] { return waiting_bytes < kMaxWaiting; });
    waiting_bytes += piece.size();
    waiting.push_back(std::move(piece));
    lock.unlock();
    changed.notify_all();
  }
  // Hashes what is waiting, then stops.
  void end() {
    {
      std::lock_guard lock(mutex);
      ended = true;
    }
    changed.notify_all();
    // finish() ends the worker and the destructor does so again; the second call finds nothing to
    // join.
    if (thread.joinable()) thread.join();
  }
};

HashingHandler::HashingHandler(http::ResponseHandler& inner)
    : inner_(inner), worker_(std::make_unique<Worker>()) {}
HashingHandler::~HashingHandler() = default;

std::expected<void, std::string> HashingHandler::on_head(const http::ResponseHead& head) {
  success_ = head.status >= 200 && head.status <= 299;
  return inner_.on_head(head);
}

std::expected<http::BodyStep, std::string> HashingHandler::on_chunk(std::span<const char> chunk) {
  // The body of an error answer is neither hashed nor counted, but the inner handler still gets
  // it.
  if (success_) {
    worker_->add(chunk);
    size_ += chunk.size();
  }
  return inner_.on_chunk(chunk);
}

platform::Sha256Digest HashingHandler::finish() {
  // Joining comes first: it drains the queue and leaves the hasher to this thread alone.
  worker_->end();
  return worker_->hasher.finish();
}

std::expected<chunks::SignedDigest, std::string> digest_of_file(const std::string& path) {
  auto opened = platform::open_regular_file(path);
  if (!opened) return std::unexpected(opened.error().text);
  platform::advise_sequential(opened->get());
  platform::Sha256 hasher;
  std::vector<char> buffer(1 << 20);
  std::uint64_t size = 0;
  for (;;) {
    // The bytes read so far are also the next offset. The size returned is therefore what was
    // hashed, not what the file system reported.
    auto n = platform::read_at(opened->get(), size, buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), *n});
    size += *n;
  }
  return chunks::SignedDigest{size, hasher.finish()};
}

std::string describe(const InstalledStatement& statement) {
  return "key " + chunks::key_id_hex(statement.key) + ", sequence " +
         std::to_string(statement.sequence);
}

namespace {

std::optional<chunks::KeyId> key_id_from_hex(std::string_view hex) {
  chunks::KeyId id{};
  // The exact length keeps both digits of each pair within the text in the loop below.
  if (hex.size() != 2 * id.size()) return std::nullopt;
  for (std::size_t i = 0; i < id.size(); ++i) {
    unsigned value = 0;
    auto [end, error] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
    // from_chars stops at the first character that is no hex digit without reporting an error, so
    // "4g" would pass as 4; the end position catches it. "1f" gives 31.
    if (error != std::errc() || end != hex.data() + 2 * i + 2) return std::nullopt;
    id[i] = static_cast<std::uint8_t>(value);
  }
  return id;
}

bool holds_bytes(const std::filesystem::path& file, std::uint64_t size,
                 const platform::Sha256Digest& sha256) {
  // A file that cannot be opened or read counts as not holding the bytes.
  auto digest = digest_of_file(file.string());
  return digest && digest->size == size && digest->sha256 == sha256;
}

}  // namespace

std::optional<InstalledStatement> installed_statement(install::InstallDir& dir) {
  // The highest statement accepted so far, which is what a new one is measured against.
  auto row = install::highest_accepted_statement(dir);
  if (!row) return std::nullopt;
  return InstalledStatement{row->version, row->sequence,
                            key_id_from_hex(row->key_id).value_or(chunks::KeyId{})};
}

http::Request final_request(const http::Session& session, http::Request download) {
  // The other files' addresses are built from this URL, so after a redirect they are looked for
  // where the archive really came from. The token goes along only within the same origin; another
  // host must not receive it.
  if (const auto& redirect = session.last_redirect()) {
    download.url = redirect->url;
    if (!redirect->same_origin) download.bearer_token.reset();
  }
  download.headers.clear();
  return download;
}

std::expected<Accepted, std::string> fetch_and_accept(http::Session& session,
                                                      const http::Request& download,
                                                      const PinnedKeys& keys,
                                                      install::InstallDir& dir,
                                                      std::string_view version) {
  auto statement = fetch_capped(session, download, chunks::statement_url(download.url),
                                chunks::kMaxStatementSize, "statement", kNotSigned);
  if (!statement) return std::unexpected(statement.error());
  auto signature = fetch_capped(session, download, chunks::signature_url(download.url),
                                chunks::kMaxSignatureSize, "signature", kNoSignature);
  if (!signature) return std::unexpected(signature.error());
  // The sequence and version accepted earlier go into the expectation, so that accept_statement
  // can judge the new statement against them. On a first install there are none, and both stay
  // unset.
  const auto installed = installed_statement(dir);
  chunks::StatementExpectation expected{version, platform::kPlatformName, std::nullopt, {}};
  if (installed) {
    expected.installed_sequence = installed->sequence;
    expected.installed_version = installed->version;
  }
  auto accepted = chunks::accept_statement(keys.keys, *statement, *signature, expected);
  if (!accepted) return std::unexpected(accepted.error());
  // The raw bytes are kept beside the parsed result because the signature covers them; the launch
  // check needs them again.
  return Accepted{std::move(*accepted), std::move(*statement), std::move(*signature)};
}

std::expected<chunks::BuildIndex, std::string> fetch_signed_index(
    http::Session& session, const http::Request& download,
    const chunks::BuildStatement& statement) {
  if (!statement.index) return std::unexpected(refusal("its statement names no index"));
  // The signed size is the cap: not a byte more is read.
  if (statement.index->size > chunks::kMaxIndexSize)
    return std::unexpected(
        refusal("its index is larger than " + std::to_string(chunks::kMaxIndexSize) + " bytes"));
  auto bytes = fetch_capped(session, download, chunks::index_url(download.url),
                            static_cast<std::size_t>(statement.index->size), "index",
                            "its signed index is missing");
  if (!bytes) return std::unexpected(bytes.error());
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()),
                                          bytes->size());
  // The digest is compared before decoding, so the decoder only gets bytes that the signed
  // statement names.
  if (auto same = chunks::check_signed_digest(*statement.index, raw.size(), platform::sha256(raw),
                                              "the build's index");
      !same)
    return std::unexpected(same.error());
  auto index = chunks::decode_index(raw);
  if (!index) return std::unexpected(refusal(index.error()));
  // A correctly signed index could still describe another build, so its version has to match the
  // statement's.
  if (index->version != statement.version)
    return std::unexpected(refusal("its index is of version " + index->version));
  return std::move(*index);
}

std::expected<void, std::string> check_files_against_index(
    std::span<const install::ArchiveFile> files, const chunks::BuildIndex& index) {
  // The keys are views into the index's own names, so the map must not outlive the index.
  std::unordered_map<std::string_view, const chunks::IndexFile*> described;
  described.reserve(index.files.size());
  for (const chunks::IndexFile& file : index.files) described.emplace(file.name, &file);
  for (const install::ArchiveFile& file : files) {
    auto it = described.find(file.name);
    if (it == described.end())
      return std::unexpected(
          refusal("the archive holds " + file.name + ", which its signed index does not name"));
    if (it->second->size != file.size || it->second->crc32 != file.crc32)
      return std::unexpected(
          refusal("the archive's " + file.name + " is not the one its signed index names"));
  }
  if (files.size() != index.files.size())
    return std::unexpected(refusal("the archive lacks files its signed index names"));
  return {};
}

std::unordered_map<std::string, install::FileHashes> hashes_of(const chunks::BuildIndex& index) {
  std::unordered_map<std::string, install::FileHashes> hashes;
  hashes.reserve(index.files.size());
  for (const chunks::IndexFile& file : index.files)
    hashes.emplace(file.name, install::FileHashes{file.sha256, file.chunks});
  return hashes;
}

std::expected<void, std::string> check_staged_files(
    const std::filesystem::path& staging, std::span<const install::ArchiveFile> files,
    const std::unordered_map<std::string, install::FileHashes>& hashes) {
  platform::UniqueFd dir = platform::open_directory(staging);
  // With no files to check, a staging directory that cannot be opened is no error.
  if (!dir && !files.empty()) return std::unexpected(platform::last_system_error_text());
  std::vector<char> buffer(1 << 20);
  for (const install::ArchiveFile& file : files) {
    // A file without a signed hash is refused, not skipped. An empty map thus refuses the first
    // file, so this check needs a build whose statement names an index.
    auto signed_hashes = hashes.find(file.name);
    if (signed_hashes == hashes.end())
      return std::unexpected(refusal(file.name + " is not in its signed index"));
    const std::string name = install::staged_name(file);
    platform::UniqueFd staged = platform::open_child_for_reading(dir.get(), name.c_str());
    if (!staged) return std::unexpected(platform::last_system_error_text());
    platform::Sha256 hasher;
    std::uint64_t size = 0;
    for (;;) {
      // Reads back what was staged on disk, so a fault in unpacking or writing shows up here as
      // well as one in the download.
      auto n = platform::read_at(staged.get(), size, buffer);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      hasher.update({reinterpret_cast<const std::uint8_t*>(buffer.data()), *n});
      size += *n;
    }
    if (size != file.size || hasher.finish() != signed_hashes->second.sha256) {
      // Never committed: the next update fetches it anew.
      platform::discard_child(dir.get(), name.c_str());
      return std::unexpected(refusal(file.name + " differs from its signed SHA-256"));
    }
  }
  return {};
}

std::expected<SignedBuild, std::string> accept_whole_archive(
    http::Session& session, const http::Request& download, const PinnedKeys& keys,
    install::InstallDir& dir, std::string_view version, const chunks::SignedDigest& archive) {
  auto accepted = fetch_and_accept(session, download, keys, dir, version);
  if (!accepted) return std::unexpected(accepted.error());
  // The statement is accepted before its archive digest is used; until then that digest is just
  // text from the host.
  if (auto same = chunks::check_signed_digest(accepted->statement_of().archive, archive.size,
                                              archive.sha256, "the archive");
      !same)
    return std::unexpected(same.error());
  SignedBuild build{std::move(*accepted), {}};
  // An index is optional, and without one the hashes stay empty. If the statement names one,
  // failing to fetch or match it refuses the build even though the archive itself matched.
  if (build.accepted.statement_of().index) {
    auto index = fetch_signed_index(session, download, build.accepted.statement_of());
    if (!index) return std::unexpected(index.error());
    build.hashes = hashes_of(*index);
  }
  return build;
}

std::expected<void, std::string> add_signed_hashes(
    install::InstallDir& dir, const std::string& version,
    const std::unordered_map<std::string, install::FileHashes>& hashes) {
  // The version is not recorded yet: the manifest just written names it.
  auto manifest = dir.stored_manifest();
  // No manifest, or one for another version, is left alone and counts as success: these hashes
  // belong to this version's files only.
  if (!manifest || manifest->version != version) return {};
  for (install::ManifestEntry& entry : manifest->entries)
    if (auto it = hashes.find(entry.entry.name); it != hashes.end()) entry.hashes = it->second;
  return dir.write_manifest(*manifest);
}

std::expected<void, std::string> record(install::InstallDir& dir, const Accepted& accepted) {
  // Stores the signed bytes as well as the parsed fields, so that check_before_launch can verify
  // the signature again. With no version installed yet, the accepted one takes its place in the
  // last argument.
  return install::record_accepted_statement(
      dir,
      {accepted.statement_of().version, accepted.statement_of().sequence,
       chunks::key_id_hex(accepted.accepted.key), accepted.statement, accepted.signature},
      dir.version().value_or(accepted.statement_of().version));
}

std::optional<std::string> signer_of(install::InstallDir& dir, std::string_view setting) {
  const auto& version = dir.version();
  auto row = version ? install::accepted_statement(dir, *version) : std::nullopt;
  if (row) {
    auto key = key_id_from_hex(row->key_id);
    return describe({row->version, row->sequence, key.value_or(chunks::KeyId{})});
  }
  auto keys = pinned_keys(setting);
  // Damaged keys count as pinned here, so the missing statement is still reported. Nothing is
  // returned when no build is installed or no keys are pinned.
  if (version && (!keys || keys->any()))
    return "no accepted statement: this launcher starts only signed builds";
  return std::nullopt;
}

std::expected<void, std::string> check_before_launch(install::InstallDir& dir,
                                                     const PinnedKeys& keys) {
  const std::string refused = "refusing to start the game: ";
  const auto& version = dir.version();
  if (!version) return {};  // nothing installed: the launch says what is missing
  auto row = install::accepted_statement(dir, *version);
  if (!row)
    return std::unexpected(refused + "the installed build " + *version +
                           " has no signed statement this launcher accepted; update or repair "
                           "the install");
  // The recorded statement is verified again with the keys passed in, so an earlier acceptance is
  // not enough by itself. No installed sequence is given, because this is the installed build's
  // own statement and not an update to it.
  auto checked = chunks::accept_statement(keys.keys, row->statement, row->signature,
                                          {*version, platform::kPlatformName, std::nullopt, {}});
  if (!checked) return std::unexpected(refused + checked.error());
  // The executable is the file the install wrote and recorded: its identity unchanged since.
  const std::filesystem::path exe = dir.game() / install::kGameExecutableName;
  auto now = platform::stat_path(exe);
  if (!now) return {};  // the launch reports it missing
  auto manifest = dir.manifest();
  auto entry = manifest ? manifest->find(install::kGameExecutableName) : std::nullopt;
  // Seconds and nanoseconds are joined into one number to compare with the manifest: 5 s and 20 ns
  // give 5,000,000,020.
  const std::int64_t mtime_ns =
      std::int64_t(now->st_mtim.tv_sec) * 1'000'000'000 + now->st_mtim.tv_nsec;
  // Size, inode and modification time together stand for "unchanged", which spares hashing the
  // executable at each launch. If one differs, the signed hash decides, and an entry without
  // hashes is refused.
  const bool same_file = entry && entry->file_size == static_cast<std::uint64_t>(now->st_size) &&
                         entry->inode == static_cast<std::uint64_t>(now->st_ino) &&
                         entry->mtime_ns == mtime_ns;
  // A file touched or copied back keeps its signed bytes: those are read before it is refused.
  if (!same_file &&
      !(entry && entry->hashes && holds_bytes(exe, entry->file_size, entry->hashes->sha256)))
    return std::unexpected(refused + std::string(install::kGameExecutableName) +
                           " is not the file this launcher installed and checked; repair the "
                           "install");
  return {};
}

}  // namespace cairnlight::build_trust
