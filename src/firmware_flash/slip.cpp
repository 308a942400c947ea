#include "firmware_flash/slip.hpp"

namespace zelvo::firmware_flash::slip {

Bytes encode(ByteView packet) {
  Bytes out;
  out.reserve(packet.size() + packet.size() / 16 + 2);
  out.push_back(kEnd);
  for (std::uint8_t b : packet) {
    if (b == kEnd) {
      out.push_back(kEsc);
      out.push_back(kEscEnd);
    } else if (b == kEsc) {
      out.push_back(kEsc);
      out.push_back(kEscEsc);
    } else {
      out.push_back(b);
    }
  }
  out.push_back(kEnd);
  return out;
}

std::optional<Bytes> Decoder::feed(std::uint8_t byte) {
  if (byte == kEnd) {
    if (in_frame_ && !packet_.empty()) {
      Bytes done = std::move(packet_);
      packet_.clear();
      escaped_ = false;
      // The bootloader opens and closes every packet with its own END, so what
      // follows a closing END is outside any frame until the next END.
      in_frame_ = false;
      return done;
    }
    in_frame_ = true;
    escaped_ = false;
    return std::nullopt;
  }
  if (!in_frame_) return std::nullopt;
  if (escaped_) {
    escaped_ = false;
    if (byte == kEscEnd) {
      packet_.push_back(kEnd);
    } else if (byte == kEscEsc) {
      packet_.push_back(kEsc);
    } else {
      // Not a valid escape: the frame is damaged; drop it and wait for END.
      packet_.clear();
      in_frame_ = false;
    }
    return std::nullopt;
  }
  if (byte == kEsc) {
    escaped_ = true;
  } else {
    packet_.push_back(byte);
  }
  return std::nullopt;
}

void Decoder::reset() {
  in_frame_ = false;
  escaped_ = false;
  packet_.clear();
}

}  // namespace zelvo::firmware_flash::slip
