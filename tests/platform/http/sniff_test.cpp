/*
 * Runs DetectContentType over short byte strings and compares the media type it returns, charset
 * included, with the expected one. One test walks a table of signatures and near misses; a miss
 * falls back to plain text or, when the data holds binary control bytes, to
 * application/octet-stream. The other test puts a deciding byte on either side of offset 512 to
 * pin where inspection stops. The helpers build inputs that are awkward to write as literals.
 */
#include "platform/http/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

// The length comes from the list, so B({0, 0, 1, 0}) is four bytes, where a plain literal would
// end at its first zero. Taking int lets a list mix zeros, values above 0x7F and character
// constants.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// The DocType value "webm" starts at offset 24, and the matroska case relies on that when it
// replaces four characters there. Adding or removing a header byte before it means changing that
// offset too.
std::string Webm() {
  // EBML header: version elements, then DocType (0x42 0x82) of size 4.
  return B({0x1A, 0x45, 0xDF, 0xA3, 0x9F, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7, 0x81,
            0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42, 0x82, 0x84}) +
         "webm" + B({0x42, 0x87, 0x81, 0x04});
}

// Both arguments must be exactly four characters, or the size field of 24 (six parts of 4) no
// longer matches the box. The closing "isom" is also present in the "qt  " case, which must not be
// video/mp4, so that brand alone is no match.
std::string Mp4(std::string_view major, std::string_view compatible) {
  // An ftyp box of 24 bytes: size, "ftyp", major brand, minor version, two
  // compatible brands.
  return B({0, 0, 0, 24}) + "ftyp" + std::string(major) + B({0, 0, 2, 0}) +
         std::string(compatible) + "isom";
}

TEST(DetectContentTypeTest, Signatures) {
  struct Case {
    const char* name;
    // A row given as a bare literal stops at its first zero byte: "OTTO\x00" is stored as four
    // bytes. Rows that need their zeros pass an explicit length or use B. The aiff literal is
    // split because an A right after \x10 would be read as another hex digit.
    std::string data;
    const char* want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"plain text", "Hello, world\n", "text/plain; charset=utf-8"},
      {"json is text", "{\"a\":1}", "text/plain; charset=utf-8"},
      {"utf-8 text", "gr\xc3\xbc\xc3\x9f", "text/plain; charset=utf-8"},
      {"escape is text", "\x1b[0m", "text/plain; charset=utf-8"},
      {"binary", B({1, 2, 3}), "application/octet-stream"},
      {"nul", std::string("a\0b", 3), "application/octet-stream"},
      {"vertical tab", "a\vb", "application/octet-stream"},

      {"doctype", "<!DOCTYPE HTML><html>", "text/html; charset=utf-8"},
      {"doctype lower", "<!doctype html>", "text/html; charset=utf-8"},
      {"html after whitespace", " \t\r\n\x0c<HTML>", "text/html; charset=utf-8"},
      {"head", "<head ", "text/html; charset=utf-8"},
      {"script", "<script>x</script>", "text/html; charset=utf-8"},
      {"iframe", "<iframe>", "text/html; charset=utf-8"},
      {"h1", "<h1>Title</h1>", "text/html; charset=utf-8"},
      {"div", "<div>", "text/html; charset=utf-8"},
      {"font", "<FONT>", "text/html; charset=utf-8"},
      {"table", "<table>", "text/html; charset=utf-8"},
      {"a", "<a href>", "text/html; charset=utf-8"},
      {"style", "<style>", "text/html; charset=utf-8"},
      {"title", "<title>", "text/html; charset=utf-8"},
      {"b", "<b>", "text/html; charset=utf-8"},
      {"body", "<body>", "text/html; charset=utf-8"},
      {"br", "<BR>", "text/html; charset=utf-8"},
      {"p", "<p>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      // A tag must end with a space or ">".
      {"tag without end", "<html", "text/plain; charset=utf-8"},
      {"other tag", "<htmlx>", "text/plain; charset=utf-8"},
      {"bold-ish", "<bx>", "text/plain; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after whitespace", "\n<?xml", "text/xml; charset=utf-8"},
      {"xml is case-sensitive", "<?XML", "text/plain; charset=utf-8"},

      {"pdf", "%PDF-1.7", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", B({0xFE, 0xFF, 0, 'a'}), "text/plain; charset=utf-16be"},
      {"utf-16le bom", B({0xFF, 0xFE, 'a', 0}), "text/plain; charset=utf-16le"},
      {"utf-8 bom", B({0xEF, 0xBB, 0xBF}) + "hi", "text/plain; charset=utf-8"},

      {"ico", B({0, 0, 1, 0, 1, 0}), "image/x-icon"},
      {"cur", B({0, 0, 2, 0, 1, 0}), "image/x-icon"},
      {"bmp", "BM\x3e\0\0\0", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00", "image/gif"},
      {"webp", std::string("RIFF\x24\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"png", B({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "image/png"},
      {"jpeg", B({0xFF, 0xD8, 0xFF, 0xE0}), "image/jpeg"},

      {"aiff",
       std::string("FORM\0\0\0\x10"
                   "AIFFCOMM",
                   16),
       "audio/aiff"},
      {"mp3 with id3", "ID3\x03\x00", "audio/mpeg"},
      {"ogg", std::string("OggS\0\x02", 6), "application/ogg"},
      {"ogg needs the zero", "OggS\x01", "application/octet-stream"},
      {"midi", std::string("MThd\0\0\0\x06\0\x01", 10), "audio/midi"},
      {"avi", std::string("RIFF\0\0\0\0AVI LIST", 16), "video/avi"},
      {"wave", std::string("RIFF\x24\0\0\0WAVEfmt ", 16), "audio/wave"},
      {"riff of another kind", std::string("RIFF\x24\0\0\0XXXX", 12), "application/octet-stream"},
      {"mp4 major brand", Mp4("mp42", "mp41"), "video/mp4"},
      {"mp4 compatible brand", Mp4("isom", "mp41"), "video/mp4"},
      {"ftyp of another kind", Mp4("qt  ", "qt  "), "application/octet-stream"},
      {"ftyp box larger than data", B({0, 0, 0x10, 0}) + "ftypmp42" + B({0, 0, 0, 0}),
       "application/octet-stream"},
      {"webm", Webm(), "video/webm"},
      {"matroska", std::string(Webm()).replace(24, 4, "mkvx"), "application/octet-stream"},

      {"eot", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
      {"ttf", B({0, 1, 0, 0, 0, 0x10}), "font/ttf"},
      {"otf", "OTTO\x00", "font/otf"},
      {"ttc", "ttcf", "font/collection"},
      {"woff", "wOFF", "font/woff"},
      {"woff2", "wOF2", "font/woff2"},

      {"gzip", B({0x1F, 0x8B, 0x08, 0}), "application/x-gzip"},
      {"zip", B({'P', 'K', 3, 4, 20}), "application/zip"},
      {"rar", B({'R', 'a', 'r', '!', 0x1A, 0x07, 0x00}), "application/x-rar-compressed"},
      {"rar5", B({'R', 'a', 'r', '!', 0x1A, 0x07, 0x01, 0x00}), "application/x-rar-compressed"},
      {"wasm", B({0, 'a', 's', 'm', 1, 0, 0, 0}), "application/wasm"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentTypeTest, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The control byte is at offset 512, the 513th byte, so it does not make the data binary.
  EXPECT_EQ(DetectContentType(text + '\x01'), "text/plain; charset=utf-8");
  // One letter fewer moves it to offset 511, the last one inspected.
  EXPECT_EQ(DetectContentType(std::string(511, 'a') + '\x01'), "application/octet-stream");
  // A tag that would need its terminating byte at offset 512 is not seen.
  EXPECT_EQ(DetectContentType(std::string(507, ' ') + "<html>"), "text/plain; charset=utf-8");
  // With 506 spaces the tag fills offsets 506 to 511, so its ">" is still seen.
  EXPECT_EQ(DetectContentType(std::string(506, ' ') + "<html>"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace platform::http
