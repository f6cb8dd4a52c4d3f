#include "common/encoding/base64enc.h"

#include <fstream>

namespace common {
namespace _enc {

namespace {
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

Base64::Base64(std::string input, mode m) : kind(m) {
  switch (m) {
    case B64_TEXT:
      plain_text = std::move(input);
      break;
    case B64_FILE:
      file_path = std::move(input);
      break;
    case B64_ENCODED:
      b64_text = std::move(input);
      break;
    default:
      break;
  }
}

unsigned char Base64::b64(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

std::string Base64::encode() {
  const unsigned char* src = nullptr;
  size_t len = 0;
  if (kind == B64_FILE) {
    file_data.clear();
    std::ifstream f(file_path, std::ios::binary | std::ios::ate);
    if (f) {
      std::streamoff size = f.tellg();
      if (size > 0) {
        file_data.resize(static_cast<size_t>(size));
        f.seekg(0);
        if (!f.read(reinterpret_cast<char*>(file_data.data()), size)) file_data.clear();
      }
    }
    src = file_data.data();
    len = file_data.size();
  } else if (kind == B64_TEXT) {
    src = reinterpret_cast<const unsigned char*>(plain_text.data());
    len = plain_text.size();
  }
  data_len = static_cast<long>(len);

  std::string out;
  out.reserve((len + 2) / 3 * 4);
  for (size_t i = 0; i < len; i += 3) {
    unsigned b0 = src[i];
    unsigned b1 = i + 1 < len ? src[i + 1] : 0;
    unsigned b2 = i + 2 < len ? src[i + 2] : 0;
    out += kAlphabet[b0 >> 2];
    out += kAlphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    out += i + 1 < len ? kAlphabet[((b1 & 0x0f) << 2) | (b2 >> 6)] : '=';
    out += i + 2 < len ? kAlphabet[b2 & 0x3f] : '=';
  }
  b64_text += out;
  return b64_text;
}

unsigned char* Base64::decode(std::string out_path) {
  // Only alphabet characters carry data. Pads and anything else (line breaks, stray bytes) are dropped
  // before grouping, so they can neither add a byte nor mix bits into one: "====" decodes to nothing.
  std::string t;
  t.reserve(b64_text.size());
  for (char c : b64_text)
    if (b64(c) != 255) t += c;
  // A last group of 2 or 3 characters gives 1 or 2 bytes, a lone character carries less than a byte and
  // gives none.
  const size_t m = t.size();
  const size_t tail = m % 4;
  const size_t out_len = m / 4 * 3 + (tail == 2 ? 1 : tail == 3 ? 2 : 0);

  unsigned char* buf = new unsigned char[out_len + 1];
  size_t w = 0;
  for (size_t i = 0; i < m && w < out_len; i += 4) {
    unsigned v[4] = {0, 0, 0, 0};
    for (size_t k = 0; k < 4 && i + k < m; ++k) v[k] = b64(t[i + k]);
    unsigned char bytes[3] = {
        static_cast<unsigned char>(((v[0] << 2) | (v[1] >> 4)) & 0xff),
        static_cast<unsigned char>(((v[1] << 4) | (v[2] >> 2)) & 0xff),
        static_cast<unsigned char>(((v[2] << 6) | v[3]) & 0xff),
    };
    for (size_t k = 0; k < 3 && w < out_len; ++k) buf[w++] = bytes[k];
  }
  buf[out_len] = '\0';
  data_len = static_cast<long>(out_len) + 1;
  data = buf;

  if (!out_path.empty()) {
    std::ofstream f(out_path, std::ios::binary | std::ios::trunc);
    if (f) f.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(out_len));
  }
  return buf;
}

}  // namespace _enc
}  // namespace common
