/*
 * Maps a file name to a media type through a fixed table of extensions sorted by byte order.
 * guess_media_type keeps only the text after the last '/' and then after the last '.'. It asks
 * lookup first with the extension as written, then with A-Z lower-cased, so the table's lower-case
 * keys also match names such as PHOTO.JPG. lookup returns a view into the constant table, and the
 * caller copies that view into an owned string.
 */
#include "corvix/support/media_type.h"

#include <algorithm>
#include <array>
#include <utility>

#include "corvix/support/text.h"

namespace corvix::support {
namespace {

// Sorted by extension for the binary search below.
constexpr std::array<std::pair<std::string_view, std::string_view>, 95> kTable{{
    {"3g2", "audio/3gpp2"},
    {"3gp", "audio/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"avi", "video/x-msvideo"},
    {"avif", "image/avif"},
    {"bat", "text/plain"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/plain"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"eml", "message/rfc822"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/octet-stream"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"h", "text/plain"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/vnd.microsoft.icon"},
    {"ics", "text/calendar"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"jsonl", "application/jsonl"},
    {"m4a", "audio/mp4"},
    {"md", "text/markdown"},
    {"mht", "message/rfc822"},
    {"mhtml", "message/rfc822"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"parquet", "application/vnd.apache.parquet"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"py", "text/x-python"},
    {"rar", "application/vnd.rar"},
    {"rtf", "application/rtf"},
    {"sh", "application/x-sh"},
    {"sql", "application/sql"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tgz", "application/gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vcf", "text/x-vcard"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/x-wav"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "text/xml"},
    {"yaml", "application/yaml"},
    {"yml", "application/yaml"},
    {"zip", "application/zip"},
    {"zst", "application/zstd"},
}};

// lower_bound returns the first entry not less than ext, which is the answer only when its key is
// equal: "jpg" lands on {"jpg", "image/jpeg"}, while "jp" lands on "jpe" and fails the equality
// test. The search is correct only while kTable stays sorted, so a new entry must go in its
// byte-order place: digits before letters, and "webm" before "webmanifest".
std::optional<std::string_view> lookup(std::string_view ext) {
  auto it = std::lower_bound(kTable.begin(), kTable.end(), ext,
                             [](const auto& entry, std::string_view key) { return entry.first < key; });
  // An empty extension never matches, because every key is non-empty.
  if (it == kTable.end() || it->first != ext) return std::nullopt;
  return it->second;
}

}  // namespace

std::optional<std::string> guess_media_type(std::string_view file_name) {
  // Only the last path component counts: for "dir.v2/README" the dot in the directory is cut off
  // here, so no extension is found.
  const auto slash = file_name.find_last_of('/');
  if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
  // The last dot picks the extension, so "archive.tar.gz" looks up "gz". A trailing dot, as in
  // "name.", gives an empty extension, which finds nothing.
  const auto dot = file_name.rfind('.');
  // A name that is only an extension (".json") is a hidden file, not a type.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = file_name.substr(dot + 1);
  if (auto type = lookup(ext)) return std::string(*type);
  // Retried only after the exact spelling misses, so "Image.PNG" finds "png" here.
  if (auto type = lookup(ascii_lower(ext))) return std::string(*type);
  return std::nullopt;
}

}  // namespace corvix::support
