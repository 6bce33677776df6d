/*
 * Turns a build's index into compressed JSON and back, and cuts bytes into hashed chunk lists.
 * Encoding writes the JSON text by hand and compresses it in one call; decoding goes the other
 * way, from the size cap through zstd and the JSON parser to the root members and then each file
 * entry. Decoding is the strict side and stops at the first rule broken, returning a message
 * instead of a partial index. Encoding checks just UTF-8 and the size caps, so contained names and
 * chunk lengths that add up are the caller's duty.
 */
#include "chunks/index.hpp"

#include <unordered_set>

#include <zstd.h>

#include "chunks/chunker.hpp"
#include "platform/json.hpp"
#include "zstd_frame.hpp"

namespace cairnlight::chunks {

namespace {

// The index is fetched before anything else of an update, so it is worth a slower level: hex
// hashes compress to about half.
constexpr int kIndexLevel = 9;

// Matches "C:" and "C:/x" as well as "c:file", which Windows resolves against a drive's current
// directory. The colon counts only in second place, so "ab:c" is no drive prefix.
bool is_drive_prefix(std::string_view name) {
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// A name as the unpack writes it: relative, each component a real name ("." and ".." already
// resolved, no empty one), so it names a file inside the install and nothing else. This is the
// form the install manifest keeps, which the launcher compares against.
bool is_kept_name(std::string_view name) {
  // A NUL would end the name early in a system call that takes C strings, so the path checked here
  // would not be the path opened.
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  // A leading '/' needs no test of its own: the loop below sees it as an empty first component.
  if (name.starts_with('\\') || is_drive_prefix(name)) return false;
  std::size_t start = 0;
  // Takes one component per turn: "data/pak0.pk3" gives "data", then "pak0.pk3", and succeeds
  // there because no slash follows. "a//b" and "a/" both yield an empty component and fail, which
  // is what keeps directory names out.
  while (true) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Dumping the name as a JSON string adds the quotes and escapes control characters, so a line
// break in a name cannot split the error message.
std::string quoted_name(std::string_view name) {
  auto text = dump_compact(Json(std::string(name)));
  return text ? *text : "(a name that is not UTF-8)";
}

using Failure = std::unexpected<std::string>;

// Returns the unexpected wrapper, not a full result, so the same call converts to whichever
// std::expected type the calling function returns.
Failure fail(std::string what) {
  return Failure("the build's index is damaged: " + std::move(what));
}

// `max` is inclusive, and `in` serves only the message. The type is tested before the value is
// converted, so -1 or 1.5 is refused, not turned into some other unsigned number.
std::expected<std::uint64_t, std::string> unsigned_member(const Json& object, const char* key,
                                                          std::uint64_t max, std::string_view in) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > max)
    return fail(std::string(in) + " has no valid \"" + key + "\"");
  return it->get<std::uint64_t>();
}

// A value of another type and a string that is no digest both fall through to the one message. The
// type test has to come first, since get_ref throws on a value that is not a string.
std::expected<platform::Sha256Digest, std::string> hash_value(const Json& value,
                                                              std::string_view in) {
  if (value.is_string())
    if (auto digest = platform::sha256_from_hex(value.get_ref<const std::string&>()))
      return *digest;
  return fail(std::string(in) + " has a hash that is not 64 lower-case hex digits");
}

// Reads one entry in order: shape, repeated keys, name, numbers, hash, chunks. Until the name has
// passed, messages call the entry by its position; afterwards they quote the name.
std::expected<IndexFile, std::string> read_file(const Json& entry, std::size_t position,
                                                const JsonDocument& document) {
  const std::string at = "file " + std::to_string(position);
  if (!entry.is_object()) return fail(at + " is not an object");
  const std::string pointer = "/files/" + std::to_string(position);
  // A parsed JSON object holds one value per key, so a repeated key cannot be seen in `entry`
  // itself; the document is asked by pointer instead, with "/files/2" as the base for the entry at
  // position 2.
  for (const char* key : {"name", "size", "crc32", "sha256", "chunks"})
    if (document.is_repeated(member_pointer(pointer, key)))
      return fail(at + " has \"" + key + "\" twice");
  IndexFile file;
  const auto name = entry.find("name");
  if (name == entry.end() || !name->is_string()) return fail(at + " has no name");
  file.name = name->get<std::string>();
  if (!is_kept_name(file.name))
    return fail("it names a file outside the install: " + quoted_name(file.name));
  const std::string in = "file " + quoted_name(file.name);
  auto size = unsigned_member(entry, "size", UINT64_MAX, in);
  if (!size) return std::unexpected(size.error());
  file.size = *size;
  auto crc = unsigned_member(entry, "crc32", UINT32_MAX, in);
  if (!crc) return std::unexpected(crc.error());
  file.crc32 = static_cast<std::uint32_t>(*crc);
  const auto sha = entry.find("sha256");
  if (sha == entry.end()) return fail(in + " has no \"sha256\"");
  auto digest = hash_value(*sha, in);
  if (!digest) return std::unexpected(digest.error());
  file.sha256 = *digest;

  const auto chunks = entry.find("chunks");
  if (chunks == entry.end() || !chunks->is_array()) return fail(in + " has no chunk list");
  // The chunker cuts nothing shorter than kMinChunk but a file's last chunk: a file has at most
  // one chunk per kMinChunk bytes (and one more), so an index cannot list more chunks than the
  // bytes it describes could have.
  const std::uint64_t most = file.size == 0 ? 0 : (file.size - 1) / kMinChunk + 1;
  // Dividing size - 1 rounds up without the overflow that adding to a size near UINT64_MAX would
  // bring, and zero is split off because size - 1 would wrap. Were kMinChunk 1000, a size of 1000
  // would allow one chunk and 1001 two.
  if (chunks->size() > most)
    return fail(in + " has " + std::to_string(chunks->size()) + " chunks for " +
                std::to_string(file.size) + " bytes");
  file.chunks.reserve(chunks->size());
  std::uint64_t total = 0;
  for (const Json& chunk : *chunks) {
    if (!chunk.is_array() || chunk.size() != 2) return fail(in + " has a chunk that is not a pair");
    auto hash = hash_value(chunk[0], in);
    if (!hash) return std::unexpected(hash.error());
    // A zero length must be caught here: it adds nothing to the total, so the sum check after the
    // loop would not notice it.
    if (!chunk[1].is_number_unsigned() || chunk[1].get<std::uint64_t>() == 0 ||
        chunk[1].get<std::uint64_t>() > kMaxChunk)
      return fail(in + " has a chunk length outside 1 to " + std::to_string(kMaxChunk));
    const auto length = static_cast<std::uint32_t>(chunk[1].get<std::uint64_t>());
    // The list so far plus one is this chunk's place in the order. With three chunks listed, the
    // first two compare 1 and 2 against 3 and must reach kMinChunk; the third compares 3 and is
    // exempt.
    if (length < kMinChunk && file.chunks.size() + 1 < chunks->size())
      return fail(in + " has a chunk shorter than " + std::to_string(kMinChunk) +
                  " bytes before its last");
    total += length;  // cannot overflow: the chunk count is bounded by the decoded size
    file.chunks.push_back({*hash, length});
  }
  // An exact sum lets chunks be laid end to end, each starting where the lengths before it add up
  // to. An empty file passes with an empty list, as both sides are 0.
  if (total != file.size)
    return fail(in + " has chunks of " + std::to_string(total) + " bytes for a size of " +
                std::to_string(file.size));
  return file;
}

}  // namespace

// Strings that may need escaping go through dump_compact, which also finds text that is not UTF-8;
// numbers and hex digits need no escaping and are appended as they are.
std::expected<std::vector<std::uint8_t>, std::string> encode_index(const BuildIndex& index) {
  auto version = dump_compact(Json(index.version));
  if (!version) return std::unexpected("the build's version is not UTF-8");
  std::string text =
      "{\"format\":" + std::to_string(kIndexFormat) + ",\"version\":" + *version + ",\"files\":[";
  bool first_file = true;
  for (const IndexFile& file : index.files) {
    auto name = dump_compact(Json(file.name));
    if (!name) return std::unexpected("a file name of the build is not UTF-8");
    if (!first_file) text += ',';
    first_file = false;
    // The dumped name already carries its quotes, while the hashes get theirs here.
    text += "{\"name\":" + *name + ",\"size\":" + std::to_string(file.size) +
            ",\"crc32\":" + std::to_string(file.crc32) + ",\"sha256\":\"" +
            platform::to_hex(file.sha256) + "\",\"chunks\":[";
    bool first_chunk = true;
    for (const ChunkRef& chunk : file.chunks) {
      if (!first_chunk) text += ',';
      first_chunk = false;
      text += "[\"" + platform::to_hex(chunk.hash) + "\"," + std::to_string(chunk.size) + ']';
    }
    text += "]}";
  }
  text += "]}";
  // The same two caps apply as in decode_index, so an index too large to be read back is never
  // returned.
  if (text.size() > kMaxDecodedIndexSize)
    return std::unexpected("the build's index would be larger than " +
                           std::to_string(kMaxDecodedIndexSize >> 20) + " MiB");

  // ZSTD_compressBound gives the worst case for this input, so compression cannot run out of room;
  // the buffer is cut to the real length afterwards.
  std::vector<std::uint8_t> out(ZSTD_compressBound(text.size()));
  const std::size_t written =
      ZSTD_compress(out.data(), out.size(), text.data(), text.size(), kIndexLevel);
  if (ZSTD_isError(written)) return std::unexpected(std::string(ZSTD_getErrorName(written)));
  out.resize(written);
  if (out.size() > kMaxIndexSize)
    return std::unexpected("the build's index would be larger than " +
                           std::to_string(kMaxIndexSize >> 20) + " MiB");
  return out;
}

std::expected<BuildIndex, std::string> decode_index(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxIndexSize)
    return std::unexpected("the build's index is larger than " +
                           std::to_string(kMaxIndexSize >> 20) + " MiB");
  // A few compressed bytes can expand enormously, so the cap on the input alone would not bound
  // the memory used here.
  auto text = internal::decompress_capped(bytes, kMaxDecodedIndexSize);
  if (!text) {
    switch (text.error()) {
      case internal::FrameError::kNotZstd:
        return fail("it is not zstd data");
      case internal::FrameError::kTooLarge:
        return std::unexpected("the build's index is larger than " +
                               std::to_string(kMaxDecodedIndexSize >> 20) + " MiB decoded");
      case internal::FrameError::kDamaged:
        break;
    }
    return fail("its zstd data does not decode");
  }
  auto document = parse_json_document(
      std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
  if (!document) return fail(document.error());
  // The decoded text can be hundreds of MiB and is not read again, so it is released before the
  // index is built beside the parsed document. clear() alone would keep the capacity.
  text->clear();
  text->shrink_to_fit();

  const Json& root = document->value;
  if (!root.is_object()) return fail("it is not an object");
  for (const char* key : {"format", "version", "files"})
    if (document->is_repeated(member_pointer("", key)))
      return fail(std::string("it has \"") + key + "\" twice");
  const auto format = root.find("format");
  // The type test matters: a JSON 1.0 compares equal to the integer 1 but is refused here.
  if (format == root.end() || !format->is_number_integer() || *format != kIndexFormat)
    return std::unexpected("the build's index is not of format " + std::to_string(kIndexFormat));
  const auto version = root.find("version");
  if (version == root.end() || !version->is_string()) return fail("it has no version");
  const auto files = root.find("files");
  if (files == root.end() || !files->is_array()) return fail("it has no file list");

  BuildIndex index;
  index.version = version->get<std::string>();
  index.files.reserve(files->size());
  // Holds views into the names in index.files, not copies. A short string keeps its characters
  // inside the string object, so growing the vector would leave such views dangling; that is why
  // the names go in after the loop that fills the list.
  std::unordered_set<std::string_view> names;
  names.reserve(files->size());
  for (std::size_t position = 0; position < files->size(); ++position) {
    auto file = read_file((*files)[position], position, *document);
    if (!file) return std::unexpected(file.error());
    index.files.push_back(std::move(*file));
  }
  // Names are checked once the list no longer moves.
  for (const IndexFile& file : index.files)
    if (!names.insert(file.name).second)
      return fail("it names " + quoted_name(file.name) + " twice");
  return index;
}

// The lengths are taken as consecutive from offset 0, so lengths 5 and 3 hash bytes 0 to 4 and
// then 5 to 7. The list keeps that order, which is the order the chunks are joined in again.
std::vector<ChunkRef> chunk_refs(std::span<const std::uint8_t> bytes) {
  std::vector<ChunkRef> refs;
  std::size_t offset = 0;
  for (const std::size_t length : chunk_lengths(bytes)) {
    refs.push_back(
        {platform::sha256(bytes.subspan(offset, length)), static_cast<std::uint32_t>(length)});
    offset += length;
  }
  return refs;
}

}  // namespace cairnlight::chunks
