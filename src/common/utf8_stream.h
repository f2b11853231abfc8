#pragma once
// Decoding UTF-8 that arrives in pieces (a pipe, a response body).

#include <string_view>

namespace korvale {

// Decodes a byte stream as UTF-8 piece by piece, replacing each maximal
// ill-formed subsequence with U+FFFD exactly as `utf8_lossy` does on the
// whole stream, however the stream is split.
class Utf8StreamDecoder {
 public:
  // Decodes `bytes`, calling `emit(char32_t)` for every complete scalar value.
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit);
  // Ends the stream: an unfinished sequence becomes one U+FFFD.
  template <class Emit>
  void finish(Emit&& emit);

 private:
  char32_t code_point_ = 0;
  int bytes_needed_ = 0;
  int bytes_seen_ = 0;
  unsigned char lower_ = 0x80;
  unsigned char upper_ = 0xBF;
};

template <class Emit>
void Utf8StreamDecoder::feed(std::string_view bytes, Emit&& emit) {
  // The WHATWG UTF-8 decoder, which yields maximal-subpart replacement.
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (bytes_needed_ == 0) {
      ++i;
      if (b < 0x80) {
        emit(static_cast<char32_t>(b));
      } else if (b >= 0xC2 && b <= 0xDF) {
        bytes_needed_ = 1;
        code_point_ = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        if (b == 0xE0) lower_ = 0xA0;
        if (b == 0xED) upper_ = 0x9F;
        bytes_needed_ = 2;
        code_point_ = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        if (b == 0xF0) lower_ = 0x90;
        if (b == 0xF4) upper_ = 0x8F;
        bytes_needed_ = 3;
        code_point_ = b & 0x07;
      } else {
        emit(U'\uFFFD');
      }
      continue;
    }
    if (b < lower_ || b > upper_) {
      // The byte is not consumed: it may start the next sequence.
      code_point_ = 0;
      bytes_needed_ = bytes_seen_ = 0;
      lower_ = 0x80;
      upper_ = 0xBF;
      emit(U'\uFFFD');
      continue;
    }
    ++i;
    lower_ = 0x80;
    upper_ = 0xBF;
    code_point_ = (code_point_ << 6) | (b & 0x3F);
    if (++bytes_seen_ == bytes_needed_) {
      const char32_t c = code_point_;
      code_point_ = 0;
      bytes_needed_ = bytes_seen_ = 0;
      emit(c);
    }
  }
}

template <class Emit>
void Utf8StreamDecoder::finish(Emit&& emit) {
  if (bytes_needed_ != 0) {
    code_point_ = 0;
    bytes_needed_ = bytes_seen_ = 0;
    lower_ = 0x80;
    upper_ = 0xBF;
    emit(U'\uFFFD');
  }
}

}  // namespace korvale
