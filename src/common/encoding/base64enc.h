// Base64 (RFC 4648 standard alphabet, "=" padding, no line breaks) of a text or a whole file, and decoding
// of Base64 text to bytes, optionally into a file. One object is made for one piece of input: the
// constructor takes the input and its kind, then encode() or decode() is called.
// Thread-safety: an object is used by one thread at a time; separate objects are independent.
#pragma once

#include <string>
#include <vector>

namespace common {
namespace _enc {

class Base64 {
 public:
  // The kind of constructor input; any other value stores no input.
  enum mode { B64_TEXT = 1, B64_FILE = 2, B64_ENCODED = 4 };

  // Stores `input` as plain text (B64_TEXT), as the path of the file to encode (B64_FILE) or as Base64
  // text to decode (B64_ENCODED).
  Base64(std::string input, mode m);
  ~Base64() {}

  // The alphabet value of c: 'A'..'Z' 0..25, 'a'..'z' 26..51, '0'..'9' 52..61, '+' 62, '/' 63; any other
  // character (the pad '=' included) 255.
  static unsigned char b64(char c);

  // The Base64 text of the plain text (B64_TEXT) or of the file's contents (B64_FILE; a file that cannot
  // be read gives no data). The result is appended to the object's Base64 text, which is returned: a
  // second call returns both encodings, and B64_ENCODED input comes back unchanged.
  std::string encode();

  // Decodes the object's Base64 text into a new[] buffer of the decoded bytes followed by one NUL byte;
  // the caller owns it and releases it with delete[]. Only alphabet characters carry data: the pad "=" and
  // every other character outside the alphabet are skipped wherever they stand, and the rest is decoded in
  // groups of four; a last group of 2 or 3 characters gives 1 or 2 bytes, a lone last character none.
  // Only the text is read and only the buffer written.
  // With a non-empty `out_path` the decoded bytes (without the NUL) also replace that file's contents (a
  // file that cannot be written is skipped). dataLength() is then the decoded byte count + 1.
  unsigned char* decode(std::string out_path);

  // Bytes of the data being encoded, or decoded bytes + 1 after decode(); 0 at construction.
  long dataLength() const { return data_len; }

 private:
  long data_len = 0;
  std::string file_path;
  std::string plain_text;
  std::string b64_text;
  unsigned char* data = nullptr;  // the last decode() result (owned by its caller)
  mode kind;
  std::vector<unsigned char> file_data;  // the file's contents while encoding (owned here)
};

}  // namespace _enc
}  // namespace common
